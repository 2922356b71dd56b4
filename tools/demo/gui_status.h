// What the demo's window says under its banners.
#pragma once

#include <string>

namespace vercano::demo {

// The hint the window shows a person: how the next banners come.
inline constexpr const char* kNextBannerHint =
    "Next banner: press any key or click anywhere in this window, once the pause after the last one is over.";

// The window's exit status when --gui finds no display to open.
inline constexpr int kNoDisplayExit = 3;

// Texts from a server arrive here already Printable.
struct GuiStatus {
  int webShown = 0;
  int pagesStored = 0;
  int cgiShown = 0;
  int clicksForwarded = 0;
  std::string cgiEnded;       // why the CGI thread ended; empty while it runs
  std::string pageFailure;    // the banner page's last failed attempt; empty once a page came
  std::string cgiFailure;     // the CGI thread's last failed cycle; empty once a banner came
  std::string lastInput;      // "key space", "click at 3,4"
  std::string lastRequest;    // the server's last log line
};

// The status lines: what a person needs (banners shown, a failure each on
// its own line); with verbose also the inner counts, the last input and
// the server's last request.
std::string GuiStatusText(const GuiStatus& status, bool verbose);

}  // namespace vercano::demo
