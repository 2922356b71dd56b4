// What the demo's window tells a person: the banners shown and each
// failure on a line of its own; the inner counts only with --verbose. And
// the help names the window's own exit status for a missing display.
#include <gtest/gtest.h>

#include <string>

#include "demo/gui_status.h"
#include "demo/options.h"

namespace {

using vercano::demo::GuiStatus;
using vercano::demo::GuiStatusText;

// Renders a status with GuiStatusText and searches the resulting text for substrings, then does
// the same with the hint and help constants. Busy supplies a status whose four counts all differ,
// so a number found beside a label can only come from its own field. The tests use it as it is or
// add failures first.
GuiStatus Busy() {
  GuiStatus status;
  status.webShown = 2;
  status.pagesStored = 3;
  status.cgiShown = 1;
  status.clicksForwarded = 4;
  status.lastInput = "key space";
  status.lastRequest = "12:00:00 /banner ip= agent=\"Quelvaro\"";
  return status;
}

TEST(DemoGuiStatus, InnerCountsOnlyWhenVerbose) {
  const struct {
    bool verbose;
    bool shows;
  } rows[] = {{false, false}, {true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.verbose ? "verbose" : "plain");
    const std::string text = GuiStatusText(Busy(), row.verbose);
    EXPECT_NE(text.find("web banners shown: 2"), std::string::npos) << text;
    EXPECT_NE(text.find("CGI banners shown: 1"), std::string::npos) << text;
    for (const char* inner : {"clicks passed on by the banner hook", "server: ", "last input: ", "pages stored"}) {
      // Comparing the search result with row.shows makes one check demand each label when verbose
      // and its absence when plain.
      EXPECT_EQ(text.find(inner) != std::string::npos, row.shows) << inner << "\n" << text;
    }
    // lastRequest contains agent=, yet that part must stay out of the text in both modes.
    EXPECT_EQ(text.find("agent="), std::string::npos) << text;
  }
}

TEST(DemoGuiStatus, EachFailureOnALineOfItsOwnWithItsCause) {
  GuiStatus status = Busy();
  status.pageFailure = "attempt 3 failed: connection refused";
  status.cgiEnded = "CGI: cannot open http://x/";
  const std::string text = GuiStatusText(status, false);
  // The leading newline in the searched text proves that the failure starts a line, here without
  // verbose.
  EXPECT_NE(text.find("\nbanner page: attempt 3 failed: connection refused"), std::string::npos) << text;
  EXPECT_NE(text.find("\nthe CGI banner thread has ended: CGI: cannot open http://x/"), std::string::npos) << text;
}

TEST(DemoGuiStatus, TheHintAndTheHelpSayWhatAPersonNeeds) {
  EXPECT_NE(std::string(vercano::demo::kNextBannerHint).find("press any key or click"), std::string::npos);
  const std::string help = vercano::demo::kDemoHelp;
  // Building the number from kNoDisplayExit makes the test fail if the constant changes and the
  // help does not.
  EXPECT_NE(help.find("  " + std::to_string(vercano::demo::kNoDisplayExit) + "  --gui found no display"),
            std::string::npos)
      << help;
}

}  // namespace
