// The demo's screen: the page text it shows, the composed screen (what it
// holds, cut to the terminal, harmless bytes only) and the picture drawn
// as terminal art.
#include <ostream>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "banner_server.h"
#include "demo/screen.h"
#include "vercano/platform/Graphics.h"

namespace vercano::demo {
namespace {

// The screen without its escape sequences, split into lines.
std::vector<std::string> VisibleLines(std::string_view screen) {
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < screen.size(); ++i) {
    const char c = screen[i];
    if (c == '\x1b' && i + 1 < screen.size() && screen[i + 1] == '[') {
      i += 2;
      while (i < screen.size() && !(screen[i] >= 0x40 && screen[i] <= 0x7E)) ++i;
      continue;
    }
    if (c == '\r') continue;
    if (c == '\n') {
      lines.emplace_back();
      continue;
    }
    lines.back() += c;
  }
  return lines;
}

bool Contains(const std::vector<std::string>& lines, std::string_view part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

struct TextCase {
  const char* name;
  const char* html;
  const char* text;
  // Named in test listings by its case name, not by its bytes.
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class PageTextOf : public testing::TestWithParam<TextCase> {};

TEST_P(PageTextOf, IsWhatAReaderSees) { EXPECT_EQ(PageText(GetParam().html), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PageTextOf,
    testing::Values(
        TextCase{"BannerTag", R"(<A HREF="http://l/"><IMG SRC="http://s/i.png" ALT="Hola y adios"></A>)",
                 "[image: Hola y adios]"},
        TextCase{"LowerCaseTag", R"(<a href="x"><img src="y" alt="Chico"></a>)", "[image: Chico]"},
        TextCase{"ImageWithoutAlt", R"(<IMG SRC="y">)", "[image: ]"},
        TextCase{"TextAroundTags", "Hola <B>mundo</B>!", "Hola mundo!"},
        TextCase{"BlanksSqueezed", "  uno\r\n\t dos  ", "uno dos"},
        TextCase{"TextAndImage", R"(Oferta: <IMG SRC="y" ALT="Pan">hoy)", "Oferta: [image: Pan] hoy"},
        TextCase{"UnclosedTag", "antes <A HREF=", "antes"}),
    [](const testing::TestParamInfo<TextCase>& param) { return std::string(param.param.name); });

ScreenModel Model() {
  ScreenModel model;
  model.source = "the in-process server at http://127.0.0.1:4000";
  model.intervalMs = 1500;
  model.handoffs = 2;
  model.downloaded = true;
  model.cgiReady = true;
  model.link = "http://www.example.com/cafe";
  model.alternate = "Cafe del Volcan";
  model.pictureWidth = 468;
  model.pictureHeight = 60;
  model.imageFile = "/tmp/d/banner-image";
  model.loads = 3;
  model.pageFile = "/tmp/d/banner.html";
  model.page = "<HTML><BODY leftmargin=\"0\" topmargin=\"0\" marginwidth=\"0\" marginheight=\"0\" SCROLL=\"NO\">"
               "<A HREF=\"http://l/\"><IMG SRC=\"http://s/x.png\" ALT=\"Libreria\"></A></BODY></HTML>\r\n";
  model.lastInput = "WM_KEYDOWN key 0x20";
  return model;
}

TEST(ComposeScreen, ShowsBothBannersAndTheInput) {
  const auto lines = VisibleLines(ComposeScreen(Model(), TerminalSize{100, 40}));
  EXPECT_TRUE(Contains(lines, "http://www.example.com/cafe"));
  EXPECT_TRUE(Contains(lines, "Cafe del Volcan"));
  EXPECT_TRUE(Contains(lines, "468x60 from /tmp/d/banner-image"));
  EXPECT_TRUE(Contains(lines, "/tmp/d/banner.html"));
  // The page as shown: its body, not the template around it.
  EXPECT_TRUE(Contains(lines, "<A HREF=\"http://l/\">"));
  EXPECT_FALSE(Contains(lines, "leftmargin"));
  EXPECT_TRUE(Contains(lines, "[image: Libreria]"));
  EXPECT_TRUE(Contains(lines, "WM_KEYDOWN key 0x20"));
}

// The status lines in plain words, or with the package's names and
// counters for a developer.
struct WordsCase {
  const char* name;
  bool verbose;
  bool ready;
  std::vector<std::string> shown;
  std::vector<std::string> hidden;
  friend void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }
};

class StatusWords : public testing::TestWithParam<WordsCase> {};

TEST_P(StatusWords, FollowTheVerboseFlag) {
  const WordsCase& c = GetParam();
  ScreenModel model = Model();
  model.verbose = c.verbose;
  model.cgiReady = model.webReady = c.ready;
  model.downloaded = c.ready;
  model.lastRequest = "2024-01-31T12:34:56.789Z GET /banner query=\"\" agent=\"x\" 200";
  const auto lines = VisibleLines(ComposeScreen(model, TerminalSize{120, 40}));
  for (const std::string& text : c.shown) EXPECT_TRUE(Contains(lines, text)) << text;
  for (const std::string& text : c.hidden) EXPECT_FALSE(Contains(lines, text)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusWords,
    testing::Values(
        WordsCase{"PlainReady", false, true,
                  {"Picture banner   banner 2   next banner: press a key or click",
                   "Web page banner   page 3   next banner: press a key or click"},
                  {"hand-off", "THilo", "VercanoWeb", "load 3", "request", "GET /banner"}},
        WordsCase{"PlainWaiting", false, false,
                  {"banner 2   picture not downloaded   next banner in a moment", "page 3   next banner in a moment"},
                  {"   pause"}},
        WordsCase{"VerboseReady", true, true,
                  {"CGI banner (THilo)   hand-off 2   downloaded   ready: press a key or click",
                   "Web banner (VercanoWeb)   load 3   ready: press a key or click",
                   "request    2024-01-31T12:34:56.789Z GET /banner"},
                  {"next banner: press"}},
        WordsCase{"VerboseWaiting", true, false, {"hand-off 2   not downloaded   pause", "load 3   pause"}, {}}),
    [](const testing::TestParamInfo<WordsCase>& param) { return std::string(param.param.name); });

TEST(ComposeScreen, FitsTheTerminal) {
  ScreenModel model = Model();
  model.link = "http://www.example.com/" + std::string(300, 'x');
  model.page = std::string(1000, 'p');
  for (const TerminalSize size : {TerminalSize{40, 30}, TerminalSize{80, 10}, TerminalSize{120, 5}}) {
    const auto lines = VisibleLines(ComposeScreen(model, size));
    EXPECT_LE(static_cast<int>(lines.size()), size.rows) << size.columns << "x" << size.rows;
    for (const std::string& line : lines) {
      EXPECT_LE(static_cast<int>(line.size()), size.columns) << line;
    }
  }
  // A text cut to fit says so.
  const auto lines = VisibleLines(ComposeScreen(model, TerminalSize{40, 30}));
  EXPECT_TRUE(Contains(lines, "  link       http://www.example.com/x..."));
}

TEST(ComposeScreen, ServerTextCannotDriveTheTerminal) {
  ScreenModel model = Model();
  model.alternate = "evil\x1b[2J\x07\xe9";
  model.link = "http://x/\r\nfake line";
  const std::string screen = ComposeScreen(model, TerminalSize{100, 40});
  EXPECT_EQ(screen.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(screen.find('\x07'), std::string::npos);
  EXPECT_EQ(screen.find('\xe9'), std::string::npos);
  EXPECT_TRUE(Contains(VisibleLines(screen), "evil?[2J??"));
  EXPECT_TRUE(Contains(VisibleLines(screen), "http://x/??fake line"));
}

TEST(ComposeScreen, ShowsNoPassword) {
  ScreenModel model = Model();
  model.source = "http://user:secret@127.0.0.1:4000/banner";
  model.link = "http://ads:theirs@www.example.com/cafe";
  model.page = "<A HREF=\"http://l/\"><IMG SRC=\"http://img:pw@s/x.png\" ALT=\"Libreria\"></A>";
  model.message = "attempt 1 failed: connection refused: http://user:secret@127.0.0.1:4000/banner";
  const std::string screen = ComposeScreen(model, TerminalSize{200, 40});
  for (const char* password : {"secret", "theirs", ":pw@"}) {
    EXPECT_EQ(screen.find(password), std::string::npos) << password << " in\n" << screen;
  }
  const auto lines = VisibleLines(screen);
  EXPECT_TRUE(Contains(lines, "banners from http://user:***@127.0.0.1:4000/banner"));
  EXPECT_TRUE(Contains(lines, "  link       http://ads:***@www.example.com/cafe"));
  EXPECT_TRUE(Contains(lines, "http://img:***@s/x.png"));
}

TEST(ComposeScreen, SaysWhenNothingHasArrived) {
  ScreenModel model;
  model.source = "http://h/banner";
  const auto lines = VisibleLines(ComposeScreen(model, TerminalSize{100, 40}));
  EXPECT_TRUE(Contains(lines, "waiting for the first banner"));
  EXPECT_TRUE(Contains(lines, "waiting for the first page"));
  EXPECT_TRUE(Contains(lines, "(no picture yet)"));
}

class Art : public testing::Test {
 protected:
  static std::unique_ptr<platform::TPicture> Load(const char* name) {
    auto picture = std::make_unique<platform::TPicture>();
    picture->LoadFromFile((tools::DefaultBannerDirectory() / name).string());
    return picture;
  }
};

TEST_F(Art, KeepsWithinItsBoxInEveryMode) {
  const auto picture = Load("cafe.png");
  for (const ColourDepth depth : {ColourDepth::TrueColour, ColourDepth::Colours256, ColourDepth::Colours16}) {
    for (const bool utf8 : {true, false}) {
      const auto rows = PictureArt(*picture, 60, 8, depth, utf8);
      ASSERT_FALSE(rows.empty());
      EXPECT_LE(rows.size(), 8u);
      for (const std::string& row : rows) {
        const auto visible = VisibleLines(row);
        ASSERT_EQ(visible.size(), 1u);
        // Each cell is one character: one byte in ASCII, up to three in UTF-8.
        std::size_t cells = 0;
        for (unsigned char c : visible[0]) {
          if ((c & 0xC0) != 0x80) ++cells;
          if (!utf8) {
            EXPECT_LT(c, 0x80);
          }
        }
        EXPECT_GT(cells, 0u);
        EXPECT_LE(cells, 60u);
      }
    }
  }
}

TEST_F(Art, KeepsTheBannersShape) {
  const auto rows = PictureArt(*Load("libros.gif"), 78, 20, ColourDepth::Colours256, true);
  // 468 x 60 on cells twice as high as wide: about 78 x 5.
  ASSERT_GE(rows.size(), 3u);
  EXPECT_LE(rows.size(), 7u);
}

TEST_F(Art, DiffersBetweenBanners) {
  EXPECT_NE(PictureArt(*Load("cafe.png"), 60, 8, ColourDepth::TrueColour, true),
            PictureArt(*Load("viajes.jpg"), 60, 8, ColourDepth::TrueColour, true));
}

TEST_F(Art, NothingForAnEmptyPicture) {
  EXPECT_TRUE(PictureArt(platform::TPicture{}, 60, 8, ColourDepth::TrueColour, true).empty());
}

}  // namespace
}  // namespace vercano::demo
