// Decoders of the package's resources (layouts in vercano/Vercano.h) and
// their text form for the designer host.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "elf_file.h"

namespace vercano::pkg {

// A resource's header fields and its body. Raises PackageFileError when the
// header is wrong or the body is cut short.
struct ResourceView {
  std::uint16_t language = 0;
  std::span<const unsigned char> body;
};
ResourceView DecodeResource(std::string_view name, std::span<const unsigned char> bytes);

struct PackageInfo {
  struct Unit {
    std::uint8_t marks = 0;
    std::string name;
  };
  std::uint32_t flags = 0;
  std::vector<std::string> required;
  std::vector<Unit> contains;
};

struct VersionRecord {
  std::array<std::uint16_t, 4> fileVersion{};
  std::array<std::uint16_t, 4> productVersion{};
  std::uint32_t fileFlags = 0;
  std::uint32_t fileOs = 0;
  std::uint32_t fileType = 0;
  std::uint32_t fileSubtype = 0;
  std::uint16_t language = 0;
  std::uint16_t codePage = 0;
  std::string stringTable;
  std::vector<std::pair<std::string, std::string>> strings;
};

struct IconImage {
  std::uint8_t width = 0;
  std::uint8_t height = 0;
  std::uint8_t colours = 0;
  std::uint8_t bitsPerPixel = 0;
  std::uint16_t id = 0;
  std::vector<std::array<std::uint8_t, 3>> palette;
  // Palette index per pixel, row by row, top row first.
  std::vector<std::uint8_t> pixels;
  // True per transparent pixel, same order.
  std::vector<bool> transparent;
};

struct IconGroup {
  std::uint16_t language = 0;
  std::vector<IconImage> images;
};

// Each raises PackageFileError on a body that does not follow its layout
// (cut short, counts past the end, trailing bytes).
PackageInfo DecodePackageInfo(const ResourceView& resource);
VersionRecord DecodeVersion(const ResourceView& resource);
IconGroup DecodeIcon(const ResourceView& resource);

// The text the designer host prints.
std::string DescribePackageInfo(const PackageInfo& info);
std::string DescribeVersion(const VersionRecord& version);
std::string DescribeIcon(const IconGroup& icon);

// One pixel of an image as text: '.' when transparent, else its palette
// index as a hex digit.
std::string IconArt(const IconImage& image);

}  // namespace vercano::pkg
