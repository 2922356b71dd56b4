// The demo's command line.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vercano::demo {

struct DemoOptions {
  // Rotate by itself this many times and print one line per banner; unset:
  // draw on the terminal (or 3 cycles when not on one).
  std::optional<int> cycles;
  // Banner page address and CGI template; unset: the in-process server's.
  std::optional<std::string> page;
  std::optional<std::string> cgi;
  int interval = 1500;  // pause after each banner, milliseconds
  // Directory for the page file and the image file; unset: a temporary
  // directory removed at the end.
  std::optional<std::string> dir;
  bool gui = false;
  // The status lines with the window messages, counters and the server's
  // requests, as a developer wants them.
  bool verbose = false;
  bool help = false;
  bool version = false;
};

// Bad command line; what() says what is wrong.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kDemoUsage =
    "Usage: vercano-demo [--cycles N] [--page URL] [--cgi TEMPLATE] [--interval MS] [--dir DIR] [--gui] "
    "[--verbose]";

inline constexpr const char* kDemoHelp =
    "Shows rotating advertising banners the way a host application of the\n"
    "package does: a web banner (a banner page shown by a browser control) and\n"
    "a CGI banner (a picture with its link). With no options it starts the\n"
    "banner server in-process on a free loopback port and draws both banners on\n"
    "the terminal: any key or left click brings the next banners, q or Ctrl-C\n"
    "ends it. Off a terminal, or with --cycles, it rotates by itself and prints\n"
    "one line per banner.\n"
    "\n"
    "Options:\n"
    "  --cycles=N         rotate by itself N times, one line per banner (default\n"
    "                     off a terminal: 3)\n"
    "  --page=URL         banner page address (default: the in-process server's)\n"
    "  --cgi=TEMPLATE     banner CGI address with $remote_addr (default: the\n"
    "                     in-process server's)\n"
    "  --interval=MS      pause after each banner (default 1500)\n"
    "  --dir=DIR          where the page and image files go (default: a private\n"
    "                     directory, removed at the end)\n"
    "  --gui              show the banners in a window\n"
    "  -v, --verbose      show the window messages, hand-off counts and server\n"
    "                     requests (on the terminal, or in the window's status)\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  every banner came, or the user quit\n"
    "  1  a banner did not come within 10 s, or another failure (one line says\n"
    "     which and why)\n"
    "  2  a bad command line\n"
    "  3  --gui found no display to open (is DISPLAY set?)\n";

// Parses the arguments after the program name, as getopt_long does
// (--opt VALUE and --opt=VALUE). Raises UsageError.
DemoOptions ParseDemoOptions(const std::vector<std::string>& args);

}  // namespace vercano::demo
