// Small images made in code, for tests and benchmarks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

namespace images_detail {

inline std::string LittleEndian(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
  return out;
}

}  // namespace images_detail

// A BMP of 1 bit a pixel (stripes of black and white), bottom-up: a large
// image in a small file. With withPixels false, its headers alone.
inline std::string OneBitBmp(std::uint32_t width, std::uint32_t height, bool withPixels = true) {
  using images_detail::LittleEndian;
  const std::uint32_t rowBytes = (width + 31) / 32 * 4;
  const std::uint32_t offset = 14 + 40 + 8;
  const std::uint32_t dataBytes = rowBytes * height;
  std::string bmp = "BM" + LittleEndian(offset + dataBytes, 4) + LittleEndian(0, 4) +
                    LittleEndian(offset, 4);
  bmp += LittleEndian(40, 4) + LittleEndian(width, 4) + LittleEndian(height, 4) +
         LittleEndian(1, 2) + LittleEndian(1, 2) + LittleEndian(0, 4) + LittleEndian(dataBytes, 4) +
         LittleEndian(2835, 4) + LittleEndian(2835, 4) + LittleEndian(2, 4) + LittleEndian(0, 4);
  bmp += std::string("\0\0\0\0\xFF\xFF\xFF\0", 8);  // black, white
  if (withPixels) bmp += std::string(dataBytes, '\x55');
  return bmp;
}

// A 1 x 1 grey TIFF, in either byte order.
inline std::string Tiff(bool bigEndian = false) {
  const auto number = [bigEndian](std::uint32_t value, int bytes) {
    std::string out = images_detail::LittleEndian(value, bytes);
    if (bigEndian) out = std::string(out.rbegin(), out.rend());
    return out;
  };
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t value;
  };
  constexpr std::uint32_t kEntries = 9;
  constexpr std::uint32_t kPixelAt = 8 + 2 + 12 * kEntries + 4;
  // Width, length, bits a sample, no compression, grey, strip offset,
  // samples a pixel, rows a strip, strip bytes.
  const Entry ifd[kEntries] = {{256, 3, 1}, {257, 3, 1},        {258, 3, 8},
                               {259, 3, 1}, {262, 3, 1},        {273, 4, kPixelAt},
                               {277, 3, 1}, {278, 3, 1},        {279, 4, 1}};
  std::string tiff = std::string(bigEndian ? "MM" : "II") + number(42, 2) + number(8, 4);
  tiff += number(kEntries, 2);
  for (const Entry& e : ifd) {
    tiff += number(e.tag, 2) + number(e.type, 2) + number(1, 4);
    tiff += e.type == 3 ? number(e.value, 2) + number(0, 2) : number(e.value, 4);
  }
  return tiff + number(0, 4) + "\x80";
}

// A 4 x 3 SVG and a 2 x 1 XPM: images in text.
inline std::string Svg() {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"3\">"
         "<rect width=\"4\" height=\"3\" fill=\"#0a0d1a\"/></svg>\n";
}

inline std::string Xpm() {
  return "/* XPM */\nstatic char *banner[] = {\n\"2 1 2 1\",\n\"a c #FF0000\",\n"
         "\"b c #0000FF\",\n\"ab\"};\n";
}

}  // namespace vercano::testsupport
