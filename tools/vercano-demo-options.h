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
  bool help = false;
};

// Bad command line; what() says what is wrong.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kDemoUsage =
    "usage: vercano-demo [--cycles N] [--page URL] [--cgi TEMPLATE] [--interval MS] [--dir DIR] [--gui]";

// Parses the arguments after the program name. Raises UsageError.
DemoOptions ParseDemoOptions(const std::vector<std::string>& args);

}  // namespace vercano::demo
