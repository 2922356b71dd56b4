// The package's built-in records and its icon as Windows resources of
// libVercano.dll: what FindResource and LoadResource give matches what the
// package hands out itself, and the icon group is one Windows can load.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "vercano/Vercano.h"

namespace {

constexpr WORD kSpanishModernSort = 0x0C0A;

HMODULE PackageModule() {
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&Initialize), &module);
  return module;
}

// The bytes of one resource in one language; empty when it is missing.
std::vector<unsigned char> ResourceBytes(HMODULE module, LPCSTR type, LPCSTR name, WORD language) {
  HRSRC found = FindResourceExA(module, type, name, language);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, found);
  const auto* bytes = static_cast<const unsigned char*>(LockResource(loaded));
  if (bytes == nullptr) return {};
  return {bytes, bytes + SizeofResource(module, found)};
}

std::uint16_t U16(std::span<const unsigned char> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t U32(std::span<const unsigned char> bytes, std::size_t at) {
  return U16(bytes, at) | static_cast<std::uint32_t>(U16(bytes, at + 2)) << 16;
}

TEST(PackageWindowsResources, EveryRecordIsAResourceOfItsNameInItsLanguage) {
  const HMODULE module = PackageModule();
  ASSERT_NE(module, nullptr);
  for (const char* name : {"PACKAGEINFO", "VERSION", "MAINICON"}) {
    SCOPED_TRACE(name);
    const std::span<const unsigned char> record = vercano::PackageResource(name);
    ASSERT_GE(record.size(), vercano::ResourceHeaderSize);
    const WORD language = U16(record, 6);  // the record's header says its language
    const std::vector<unsigned char> resource = ResourceBytes(module, RT_RCDATA, name, language);
    ASSERT_FALSE(resource.empty()) << "no resource in language " << language;
    EXPECT_EQ(resource, std::vector<unsigned char>(record.begin(), record.end()));
  }
}

// The icon group's one image against the built-in record's pixels: the
// same colours and the same transparent pixels, in a bitmap of the form
// Windows' icons have (rows bottom first, twice the height: colours, mask).
TEST(PackageWindowsResources, TheIconGroupHoldsTheRecordsImage) {
  const HMODULE module = PackageModule();
  ASSERT_NE(module, nullptr);
  const std::vector<unsigned char> group =
      ResourceBytes(module, RT_GROUP_ICON, "MAINICON", kSpanishModernSort);
  ASSERT_EQ(group.size(), 6u + 14u) << "one image";
  EXPECT_EQ(U16(group, 2), 1u) << "an icon, not a cursor";
  ASSERT_EQ(U16(group, 4), 1u);
  EXPECT_EQ(group[6], 32u);
  EXPECT_EQ(group[7], 32u);
  EXPECT_EQ(group[8], 16u) << "colours";
  EXPECT_EQ(U16(group, 12), 4u) << "bits per pixel";
  const WORD imageId = U16(group, 18);
  const std::vector<unsigned char> image =
      ResourceBytes(module, RT_ICON, MAKEINTRESOURCEA(imageId), kSpanishModernSort);
  ASSERT_EQ(image.size(), U32(group, 14));
  ASSERT_GE(image.size(), 40u + 64u + 32u * 16u + 32u * 4u);
  EXPECT_EQ(U32(image, 4), 32u);
  EXPECT_EQ(U32(image, 8), 64u);
  EXPECT_EQ(U16(image, 14), 4u);

  // The record: header, count, one entry of 10 bytes, then palette, pixel
  // rows (top first) and mask rows.
  const std::span<const unsigned char> record = vercano::PackageResource("MAINICON");
  const std::size_t recordImage = vercano::ResourceHeaderSize + 2 + 10;
  const std::span<const unsigned char> recordPalette = record.subspan(recordImage, 64);
  const std::span<const unsigned char> recordPixels = record.subspan(recordImage + 64, 32 * 16);
  const std::span<const unsigned char> recordMask = record.subspan(recordImage + 64 + 32 * 16, 32 * 4);
  const std::span<const unsigned char> palette(image.data() + 40, 64);
  const std::span<const unsigned char> pixels(image.data() + 40 + 64, 32 * 16);
  const std::span<const unsigned char> mask(image.data() + 40 + 64 + 32 * 16, 32 * 4);
  for (std::size_t colour = 0; colour < 16; ++colour) {
    SCOPED_TRACE(colour);
    EXPECT_EQ(palette[colour * 4 + 0], recordPalette[colour * 4 + 2]) << "blue";
    EXPECT_EQ(palette[colour * 4 + 1], recordPalette[colour * 4 + 1]) << "green";
    EXPECT_EQ(palette[colour * 4 + 2], recordPalette[colour * 4 + 0]) << "red";
  }
  int differing = 0;
  for (std::size_t y = 0; y < 32; ++y) {
    const std::size_t bottomFirst = 31 - y;
    differing += std::memcmp(&pixels[bottomFirst * 16], &recordPixels[y * 16], 16) != 0;
    differing += std::memcmp(&mask[bottomFirst * 4], &recordMask[y * 4], 4) != 0;
  }
  EXPECT_EQ(differing, 0) << "rows of the icon that differ from the record's";

  HICON icon = CreateIconFromResourceEx(const_cast<PBYTE>(image.data()), static_cast<DWORD>(image.size()),
                                        TRUE, 0x00030000, 32, 32, LR_DEFAULTCOLOR);
  EXPECT_NE(icon, nullptr) << "Windows does not take the image as an icon";
  if (icon != nullptr) DestroyIcon(icon);
}

}  // namespace
