// The demo's terminal: raw mode with mouse reporting for as long as a
// session object lives, the banner picture drawn as terminal art, and the
// whole screen composed from what the host knows.
#pragma once

#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

#include "vercano/platform/Graphics.h"

namespace vercano::demo {

struct TerminalSize {
  int columns = 80;
  int rows = 24;
};
// The size of the terminal on fd, or 80 x 24 when it cannot tell.
TerminalSize QueryTerminalSize(int fd);

// Puts the terminal in raw mode on the alternate screen, cursor hidden,
// with button presses reported (SGR 1006). Restore (also run by the
// destructor) puts everything back; it may run more than once.
class TerminalSession {
 public:
  TerminalSession(int inputFd, int outputFd);
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  ~TerminalSession();
  void Restore();
  bool Active() const { return active_; }
  // Writes bytes whole (retrying short writes); false when the terminal is
  // gone.
  bool Write(std::string_view bytes) const;

 private:
  int inputFd_;
  int outputFd_;
  bool active_ = false;
  termios saved_{};  // the terminal's state before raw mode
};

enum class ColourDepth { TrueColour, Colours256, Colours16 };
// From COLORTERM and TERM.
ColourDepth DetectColourDepth();
// True when the locale's character set is UTF-8 (then block symbols are
// used; otherwise plain ASCII art).
bool LocaleIsUtf8();

// The picture as rows of terminal art (with colour escapes), at most
// maxColumns wide and maxRows high, keeping its shape. Empty for an empty
// picture.
std::vector<std::string> PictureArt(const platform::TPicture& picture, int maxColumns, int maxRows,
                                    ColourDepth depth, bool utf8);

// What the screen shows.
struct ScreenModel {
  // The status lines name the window messages, counters and the server's
  // requests instead of speaking plainly.
  bool verbose = false;
  std::string source;  // where the banners come from
  int intervalMs = 0;

  // The CGI banner thread's last hand-off.
  int handoffs = 0;
  bool downloaded = false;   // its Descargado flag
  bool cgiEnded = false;     // the thread has ended
  bool cgiReady = false;     // the thread waits for its go-ahead: a press counts
  std::string link;
  std::string alternate;
  int pictureWidth = 0;
  int pictureHeight = 0;
  std::vector<std::string> art;
  std::string imageFile;

  // The web banner's last load.
  int loads = 0;
  bool webReady = false;     // the same for the banner page thread
  std::string pageFile;
  std::string page;  // the stored page file as the browser shows it

  std::string lastRequest;  // the server's last log line, if in-process (shown when verbose)
  std::string lastInput;    // what the user did last, as the host words it
  std::string message;      // a message box or an error
};

// The whole screen: cursor home, then each line cleared to its end, every
// text cut to the width. Bytes that a terminal would take as control
// codes or as the start of a character are shown as '?'.
std::string ComposeScreen(const ScreenModel& model, TerminalSize size);

// The visible text of a banner page: tags dropped, each image as
// [image: ALT], blanks squeezed.
std::string PageText(std::string_view html);

// text with control bytes and bytes of 0x80 and above replaced by '?', and
// the password of any address in it written as "***".
std::string Printable(std::string_view text);

}  // namespace vercano::demo
