// Path and file routines, text-file output, upper-casing and the narrow/
// wide conversion.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/TempDir.h"
#include "vercano/platform/SysUtils.h"
#include "vercano/platform/System.h"
#include "vercano/platform/Windows.h"

namespace {

namespace p = vercano::platform;
using vercano::testsupport::TempDir;

struct PathCase {
  const char* path;
  const char* directory;
};

TEST(ExtractFilePathTest, KeepsEverythingUpToTheLastSlash) {
  const PathCase cases[] = {
      {"/tmp/banner/page.html", "/tmp/banner/"},
      {"/page.html", "/"},
      {"/", "/"},
      {"relative/dir/file", "relative/dir/"},
      {"file.html", ""},
      {"", ""},
      {"dir/", "dir/"},
      {"a//b", "a//"},
      {"C:\\banners\\page.html", ""},   // a backslash is an ordinary character
      {"/tmp/odd\\name/x\\y", "/tmp/odd\\name/"},
      {"C:page.html", ""},             // so is a colon
  };
  for (const auto& c : cases) EXPECT_EQ(p::ExtractFilePath(c.path), c.directory) << c.path;
}

TEST(FileRoutinesTest, DirectoryExistsOnlyForDirectories) {
  TempDir dir;
  const auto file = dir.Write("file.txt", "x");
  EXPECT_TRUE(p::DirectoryExists(dir.Path().string()));
  EXPECT_TRUE(p::DirectoryExists(dir.Path().string() + "/"));
  EXPECT_FALSE(p::DirectoryExists(file.string()));
  EXPECT_FALSE(p::DirectoryExists(dir.File("missing").string()));
  EXPECT_FALSE(p::DirectoryExists(""));
}

TEST(FileRoutinesTest, DeleteFileRemovesFilesOnly) {
  TempDir dir;
  const auto file = dir.Write("old.html", "old");
  EXPECT_TRUE(p::DeleteFile(file.string()));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(p::DeleteFile(file.string()));
  EXPECT_FALSE(p::DeleteFile(dir.Path().string()));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path()));
  EXPECT_FALSE(p::DeleteFile(""));
}

TEST(FileRoutinesTest, CreateDirectoryMakesOneLevel) {
  TempDir dir;
  const std::string made = dir.File("made").string();
  EXPECT_NE(p::CreateDirectoryA(made.c_str(), nullptr), 0);
  EXPECT_TRUE(std::filesystem::is_directory(made));
  EXPECT_EQ(p::CreateDirectoryA(made.c_str(), nullptr), 0);  // already there
  const std::string deep = dir.File("a/b").string();
  EXPECT_EQ(p::CreateDirectoryA(deep.c_str(), nullptr), 0);  // parent missing
  EXPECT_FALSE(std::filesystem::exists(deep));
  int attributes = 0;
  const std::string refused = dir.File("refused").string();
  EXPECT_EQ(p::CreateDirectoryA(refused.c_str(), &attributes), 0);
  EXPECT_FALSE(std::filesystem::exists(refused));
}

TEST(TextFileTest, WritesBytesUnchangedAndEndsLinesWithCRLF) {
  TempDir dir;
  const auto path = dir.File("page.html");
  const std::string body("<HTML>\n\xe9\xff\x80 tab\t", 14);
  const std::string withNul("a\0b", 3);
  p::TTextFile file;
  file.Assign(path.string());
  file.Rewrite();
  EXPECT_TRUE(file.IsOpen());
  file.Write(body);
  file.Write(withNul);
  file.WriteLine();
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(dir.Read("page.html"), body + withNul + "\r\n");
}

TEST(TextFileTest, RewriteEmptiesAnExistingFile) {
  TempDir dir;
  const auto path = dir.Write("page.html", std::string(4096, 'o'));
  p::TTextFile file;
  file.Assign(path.string());
  file.Rewrite();
  file.Write("new");
  file.Close();
  EXPECT_EQ(dir.Read("page.html"), "new");
}

TEST(TextFileTest, AFileLeftOpenIsClosedWithItsContent) {
  TempDir dir;
  const auto path = dir.File("left-open.txt");
  {
    p::TTextFile file;
    file.Assign(path.string());
    file.Rewrite();
    file.Write("kept");
  }
  EXPECT_EQ(dir.Read("left-open.txt"), "kept");
}

// Raises the input/output error with its errno, or fails the test.
template <typename Step>
int ErrorCodeOf(Step step) {
  try {
    step();
  } catch (const p::EInOutError& error) {
    EXPECT_FALSE(error.Message().empty());
    return error.ErrorCode;
  }
  ADD_FAILURE() << "no EInOutError raised";
  return 0;
}

TEST(TextFileTest, RewriteReportsWhyItCannotCreate) {
  TempDir dir;
  const auto regular = dir.Write("regular", "x");
  struct Case {
    std::string path;
    int errorCode;
  } cases[] = {
      {dir.File("missing-dir/page.html").string(), ENOENT},
      {(regular / "page.html").string(), ENOTDIR},  // fails even for root
      {dir.Path().string(), EISDIR},
      {"", ENOENT},
  };
  for (const auto& c : cases) {
    p::TTextFile file;
    file.Assign(c.path);
    EXPECT_EQ(ErrorCodeOf([&] { file.Rewrite(); }), c.errorCode) << c.path;
    EXPECT_FALSE(file.IsOpen());
  }
}

TEST(TextFileTest, RewriteOfAReadOnlyFileFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permission bits are not enforced";
  TempDir dir;
  const auto path = dir.Write("readonly.html", "old");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  p::TTextFile file;
  file.Assign(path.string());
  EXPECT_EQ(ErrorCodeOf([&] { file.Rewrite(); }), EACCES);
  EXPECT_EQ(dir.Read("readonly.html"), "old");
}

TEST(TextFileTest, StepsOnAFileNotOpenFail) {
  p::TTextFile file;
  file.Assign("/nonexistent/never-opened");
  EXPECT_EQ(ErrorCodeOf([&] { file.Write("x"); }), EBADF);
  EXPECT_EQ(ErrorCodeOf([&] { file.WriteLine(); }), EBADF);
  EXPECT_EQ(ErrorCodeOf([&] { file.Close(); }), EBADF);
}

TEST(TextFileTest, AFullDeviceIsReportedWhenTheDataCannotBeWritten) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  p::TTextFile file;
  file.Assign("/dev/full");
  file.Rewrite();
  // Buffered data fails at the latest when it is flushed on close.
  const int code = ErrorCodeOf([&] {
    file.Write(std::string(100, 'x'));
    file.WriteLine();
    file.Close();
  });
  EXPECT_EQ(code, ENOSPC);
}

// Upper-casing of code page 1252 bytes.
TEST(HidePasswordsTest, WritesEveryPasswordAsStarsAndKeepsTheRest) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"http://user:secret@host/banner", "http://user:***@host/banner"},
      {"https://user:secret@host:8443/cgi?ip=1.2.3.4#top", "https://user:***@host:8443/cgi?ip=1.2.3.4#top"},
      {"http://user:secret@host", "http://user:***@host"},
      {"http://us%40er:p%3As@host/", "http://us%40er:***@host/"},
      // The user information ends at the authority's last '@'.
      {"http://user:pa@ss@host/", "http://user:***@host/"},
      {"http://user:secret@host/path@with:at", "http://user:***@host/path@with:at"},
      // No password: nothing to hide.
      {"http://user@host/", "http://user@host/"},
      {"http://user:@host/", "http://user:@host/"},
      {"http://host:8080/a@b", "http://host:8080/a@b"},
      {"http://host/?next=http://u:p@other/", "http://host/?next=http://u:***@other/"},
      // Addresses inside a text, as causes and log lines hold them.
      {"connection refused: http://u:pw@127.0.0.1:1/x", "connection refused: http://u:***@127.0.0.1:1/x"},
      {"from http://a:1@h1/ to HTTP://b:2@h2/ and \"ftp://c:3@h3\"",
       "from http://a:***@h1/ to HTTP://b:***@h2/ and \"ftp://c:***@h3\""},
      {"http://a:1@h1 then a@b", "http://a:***@h1 then a@b"},
      {"no address at all: a:b@c", "no address at all: a:b@c"},
      {"", ""},
      {"://", "://"},
      {"://u:p@", "://u:***@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(p::HidePasswords(c.text), c.shown);
  }
}

TEST(AnsiUpperCaseTest, MapsEveryByteAsCodePage1252Does) {
  // Small letters and their capitals outside ASCII.
  std::array<unsigned char, 256> expected{};
  for (int c = 0; c < 256; ++c) expected[c] = static_cast<unsigned char>(c);
  for (int c = 'a'; c <= 'z'; ++c) expected[c] = static_cast<unsigned char>(c - 'a' + 'A');
  const std::pair<unsigned char, unsigned char> pairs[] = {
      {0x9A, 0x8A}, {0x9C, 0x8C}, {0x9E, 0x8E}, {0xFF, 0x9F}, {0xE0, 0xC0}, {0xE1, 0xC1},
      {0xE2, 0xC2}, {0xE3, 0xC3}, {0xE4, 0xC4}, {0xE5, 0xC5}, {0xE6, 0xC6}, {0xE7, 0xC7},
      {0xE8, 0xC8}, {0xE9, 0xC9}, {0xEA, 0xCA}, {0xEB, 0xCB}, {0xEC, 0xCC}, {0xED, 0xCD},
      {0xEE, 0xCE}, {0xEF, 0xCF}, {0xF0, 0xD0}, {0xF1, 0xD1}, {0xF2, 0xD2}, {0xF3, 0xD3},
      {0xF4, 0xD4}, {0xF5, 0xD5}, {0xF6, 0xD6}, {0xF8, 0xD8}, {0xF9, 0xD9}, {0xFA, 0xDA},
      {0xFB, 0xDB}, {0xFC, 0xDC}, {0xFD, 0xDD}, {0xFE, 0xDE},
  };
  for (const auto& [small, capital] : pairs) expected[small] = capital;
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(p::AnsiUpperChar(static_cast<unsigned char>(c)), expected[c]) << "byte " << c;
}

TEST(AnsiUpperCaseTest, KeepsLengthAndPositions) {
  using namespace std::string_literals;
  const std::string text = "src=\"http://x/\xe1rbol\xf7\xb5\xdf\"\0end"s;
  const std::string upper = p::AnsiUpperCase(text);
  ASSERT_EQ(upper.size(), text.size());
  EXPECT_EQ(upper, "SRC=\"HTTP://X/\xc1RBOL\xf7\xb5\xdf\"\0END"s);
  EXPECT_EQ(p::AnsiUpperCase(""), "");
}

// Narrow (UTF-8) and wide text.
TEST(WideTextTest, DecodesUtf8) {
  EXPECT_EQ(p::StringToWide("/tmp/p\xc3\xa1gina.html"), L"/tmp/p\u00e1gina.html");
  EXPECT_EQ(p::StringToWide("\xe2\x82\xac \xf0\x9f\x98\x80"), L"\u20ac \U0001F600");
  EXPECT_EQ(p::WideToString(L"\u00e1\u20ac\U0001F600"), "\xc3\xa1\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(WideTextTest, InvalidBytesTravelAsEscapes) {
  struct Case {
    std::string narrow;
    std::wstring wide;
  } cases[] = {
      {"\xe1rbol", L"\xdce1rbol"},                   // a code page 1252 byte
      {"\xc3", L"\xdcc3"},                            // cut short
      {"\xc0\xaf", L"\xdcc0\xdcaf"},                  // overlong
      {"\xed\xa0\x80", L"\xdced\xdca0\xdc80"},        // an encoded surrogate
      {"\xf4\x90\x80\x80", L"\xdcf4\xdc90\xdc80\xdc80"},  // past U+10FFFF
      {"\x80x", L"\xdc80x"},                          // a lone continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p::StringToWide(c.narrow), c.wide);
    EXPECT_EQ(p::WideToString(c.wide), c.narrow);
  }
}

TEST(WideTextTest, AnyByteStringSurvivesTheRoundTrip) {
  std::mt19937 random(1234);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 5000; ++round) {
    std::string narrow(static_cast<std::size_t>(length(random)), '\0');
    for (char& c : narrow) c = static_cast<char>(byte(random));
    ASSERT_EQ(p::WideToString(p::StringToWide(narrow)), narrow);
  }
}

TEST(WideTextTest, WideTextWithNoCharacterBecomesTheReplacementMark) {
  EXPECT_EQ(p::WideToString(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xef\xbf\xbd");
  EXPECT_EQ(p::WideToString(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xef\xbf\xbd");
}

}  // namespace
