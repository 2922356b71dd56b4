// Small images made in code, for tests and benchmarks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace vercano::testsupport {

// A 1x1 GIF whose only pixel has colour (r, g, b), optionally padded with a
// comment of `pad` bytes of 0x1A (for a body of a given size). With colour
// (10, 13, 26) its bytes hold 0, 10, 13 and 26.
inline std::string Gif(unsigned char r, unsigned char g, unsigned char b, std::size_t pad = 0) {
  std::string gif = "GIF89a";
  gif += std::string{1, 0, 1, 0, '\x80', 0, 0};
  gif += std::string{static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), 0, 0, 0};
  if (pad > 0) {
    gif += "\x21\xFE";
    for (std::size_t left = pad; left > 0;) {
      const std::size_t block = std::min<std::size_t>(255, left);
      gif += static_cast<char>(block);
      gif += std::string(block, '\x1A');
      left -= block;
    }
    gif += '\0';
  }
  gif += std::string{0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0};
  gif += std::string{2, 2, 0x44, 1, 0};
  gif += ';';
  return gif;
}

}  // namespace vercano::testsupport
