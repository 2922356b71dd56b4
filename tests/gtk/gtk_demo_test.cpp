// vercano-demo --gui, the built program on the test's display: it rotates
// both banners by itself and exits 0 with --cycles, ends cleanly when its
// window is closed, and says so when there is no display.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/GtkTest.h"
#include "support/Desktop.h"
#include "support/TempDir.h"

namespace vercano::gtktest {
namespace {

using namespace std::chrono_literals;

#ifdef VERCANO_DEMO_PROGRAM
constexpr const char* kDemo = VERCANO_DEMO_PROGRAM;
#else
constexpr const char* kDemo = nullptr;
#endif

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

std::string Field(const std::string& line, const std::string& name) {
  const std::size_t start = line.find(" " + name + "=");
  if (start == std::string::npos) return {};
  const std::size_t value = start + name.size() + 2;
  return line.substr(value, line.find(' ', value) - value);
}

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VERCANO_SKIP_UNDER_THREAD_SANITIZER();
    if (kDemo == nullptr) GTEST_SKIP() << "vercano-demo is not built";
  }
  TempDir dir_;
};

TEST_F(DemoTest, RotatesBothBannersByItselfAndExitsZero) {
  const auto output = dir_.File("output.txt");
  ChildProgram demo({kDemo, "--gui", "--cycles", "3", "--interval", "200"}, output.string());
  ASSERT_TRUE(demo.Started());
  const auto status = demo.Wait(60s);
  const std::string text = ReadWholeFile(output);
  ASSERT_TRUE(status.has_value()) << "still running:\n" << text;
  EXPECT_EQ(*status, 0) << text;

  const auto web = LinesStartingWith(text, "web ");
  const auto cgi = LinesStartingWith(text, "cgi ");
  ASSERT_EQ(web.size(), 3u) << text;
  ASSERT_EQ(cgi.size(), 3u) << text;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(web[static_cast<std::size_t>(i)].rfind("web " + std::to_string(i + 1) + "/3 ", 0), 0u) << text;
    EXPECT_EQ(cgi[static_cast<std::size_t>(i)].rfind("cgi " + std::to_string(i + 1) + "/3 ", 0), 0u) << text;
  }
  // Rotating: each banner differs from the one before.
  EXPECT_NE(Field(web[0], "link"), Field(web[1], "link")) << text;
  EXPECT_NE(Field(web[1], "link"), Field(web[2], "link")) << text;
  EXPECT_NE(Field(cgi[0], "link"), Field(cgi[1], "link")) << text;
  EXPECT_NE(Field(cgi[0], "picture"), "0x0") << text;
  EXPECT_NE(text.find("done: 3 web banner(s) and 3 CGI banner(s)"), std::string::npos) << text;
}

TEST_F(DemoTest, ClosingTheWindowEndsTheProgramCleanly) {
  const auto output = dir_.File("output.txt");
  ChildProgram demo({kDemo, "--gui", "--interval", "200"}, output.string());
  ASSERT_TRUE(demo.Started());
  const auto found = dir_.File("window.txt");
  ChildProgram search({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Vercano demo$"}, found.string());
  ASSERT_EQ(search.Wait(), std::optional<int>(0)) << ReadWholeFile(output);
  const unsigned long xid = std::stoul(ReadWholeFile(found));
  RequestClose(xid);
  const auto status = demo.Wait(30s);
  const std::string text = ReadWholeFile(output);
  ASSERT_TRUE(status.has_value()) << "still running after its window was closed:\n" << text;
  EXPECT_EQ(*status, 0) << text;
  EXPECT_EQ(text.find("stopped by signal"), std::string::npos) << text;
}

TEST_F(DemoTest, WithoutADisplayItSaysSoAndFails) {
  const auto output = dir_.File("output.txt");
  ChildProgram demo({"env", "-u", "DISPLAY", kDemo, "--gui", "--cycles", "1"}, output.string());
  ASSERT_TRUE(demo.Started());
  // Its own status, as --help gives it, and one line that says so.
  EXPECT_EQ(demo.Wait(30s), std::optional<int>(3));
  const std::string text = ReadWholeFile(output);
  EXPECT_EQ(text.rfind("vercano-demo: no display: ", 0), 0u) << text;
  EXPECT_NE(text.find("cannot open the display"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace vercano::gtktest
