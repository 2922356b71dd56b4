// The package's version as a Windows resource: what GetFileVersionInfo
// reads from libVercano.dll matches the package's own version.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vercano/Vercano.h"
#include "vercano/Version.h"

namespace {

// Finds the module by the address of one of the package's functions, so no file name is assumed.
// The reference count stays unchanged, so there is nothing to free; a failed lookup gives an empty
// string.
std::string PackageFile() {
  HMODULE module = nullptr;
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCSTR>(&Initialize), &module) == 0) {
    return {};
  }
  char name[MAX_PATH] = {};
  GetModuleFileNameA(module, name, MAX_PATH);
  return name;
}

TEST(PackageWindowsVersionTest, TheDllCarriesThePackagesVersionRecord) {
  const std::string file = PackageFile();
  ASSERT_FALSE(file.empty());
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &ignored);
  ASSERT_GT(size, 0u) << file;
  std::vector<char> info(size);
  ASSERT_NE(GetFileVersionInfoA(file.c_str(), 0, size, info.data()), 0);

  // VerQueryValueA hands back pointers into info, so the buffer must outlive fixed and text.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_NE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length), 0);
  // Major sits in the high word, minor in the low: 2.5 would be 0x00020005.
  EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(VERCANO_VERSION_MAJOR << 16 | VERCANO_VERSION_MINOR));
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(VERCANO_VERSION_PATCH << 16));
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));

  char* text = nullptr;
  // The block's key is language 0C0A, then code page 04E4 (1252), both in hex.
  ASSERT_NE(VerQueryValueA(info.data(), "\\StringFileInfo\\0C0A04E4\\FileVersion",
                           reinterpret_cast<void**>(&text), &length),
            0);
  EXPECT_EQ(std::string(text), VERCANO_VERSION ".0");
}

}  // namespace
