// Windows paths and file names: directories end at '\' and at a drive's
// ':' too, and names are UTF-8 text that reaches the file system as the
// same characters.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TempDir.h"
#include "vercano/platform/SysUtils.h"
#include "vercano/platform/System.h"
#include "vercano/platform/Windows.h"

namespace {

namespace p = vercano::platform;
using vercano::testsupport::TempDir;

TEST(WindowsPathsTest, ExtractFilePathEndsAtEveryDelimiter) {
  struct Case {
    const char* path;
    const char* directory;
  };
  const Case cases[] = {
      {"C:\\banners\\page.html", "C:\\banners\\"},
      {"C:/banners/page.html", "C:/banners/"},
      {"C:\\banners/mixed\\page.html", "C:\\banners/mixed\\"},
      {"C:page.html", "C:"},
      {"\\\\server\\share\\page.html", "\\\\server\\share\\"},
      {"page.html", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p::ExtractFilePath(c.path), c.directory) << c.path;
  }
}

// The name's characters as the file system keeps them.
std::filesystem::path Utf8Path(const std::filesystem::path& dir, const std::string& name) {
  return dir / std::filesystem::path(std::u8string(name.begin(), name.end()));
}

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

TEST(WindowsFileNamesTest, Utf8NamesReachTheFileSystemAsTheirCharacters) {
  TempDir dir;
  const std::string name = "a\xC3\xB1o \xE2\x82\xAC";  // "año €"
  const std::filesystem::path folder = Utf8Path(dir.Path(), name);

  EXPECT_NE(p::CreateDirectoryA(Utf8(folder).c_str(), nullptr), 0);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(p::DirectoryExists(Utf8(folder)));

  const std::filesystem::path file = Utf8Path(folder, "p\xC3\xA1gina.html");
  p::TTextFile text;
  text.Assign(Utf8(file));
  text.Rewrite();
  text.Write("hola");
  text.Close();
  EXPECT_EQ(vercano::testsupport::ReadWholeFile(file), "hola");

  EXPECT_TRUE(p::DeleteFile(Utf8(file)));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(WindowsWideTextTest, WideTextIsUtf16WithPairsPastTheBasicPlane) {
  static_assert(sizeof(wchar_t) == 2);
  const std::string narrow = "\xe2\x82\xac \xf0\x9f\x98\x80";  // "€ 😀"
  const p::WideString wide = p::StringToWide(narrow);
  EXPECT_EQ(wide, (p::WideString{0x20AC, L' ', 0xD83D, 0xDE00}));
  EXPECT_EQ(p::WideToString(wide), narrow);
  // Halves of a pair alone are no character; escaped bytes come back.
  EXPECT_EQ(p::WideToString(p::WideString{0xD83D, L'x'}), "\xef\xbf\xbdx");
  EXPECT_EQ(p::WideToString(p::StringToWide("\xff\xf0\x9f")), "\xff\xf0\x9f");
}

}  // namespace
