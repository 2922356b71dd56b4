/*
 * Turns the demo's arguments into a DemoOptions in one pass from left to right, raising UsageError
 * at the first argument it cannot use. Values are checked before they are stored, and a repeated
 * option overwrites the earlier one.
 */
#include "vercano-demo-options.h"

#include <charconv>
#include <string_view>
#include <system_error>

namespace vercano::demo {
namespace {

int ParseCount(const std::string& option, const std::string& text, int least) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars takes no leading blank or '+' and reports overflow as an error. The stop test
  // refuses "12x", which would otherwise pass as 12; "-5" parses and fails against least.
  if (text.empty() || error != std::errc() || stop != end || value < least) {
    throw UsageError(option + " needs a whole number of at least " + std::to_string(least) +
                     ", not \"" + text + "\"");
  }
  return value;
}

bool IsWebAddress(std::string_view text) {
  // The sizes 7 and 8 are the lengths of the prefixes: something must follow them.
  return (text.starts_with("http://") && text.size() > 7) ||
         (text.starts_with("https://") && text.size() > 8);
}

}  // namespace

DemoOptions ParseDemoOptions(const std::vector<std::string>& args) {
  DemoOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--gui") {
      options.gui = true;
      continue;
    }
    if (arg != "--cycles" && arg != "--page" && arg != "--cgi" && arg != "--interval" && arg != "--dir") {
      throw UsageError("unknown argument \"" + arg + "\"");
    }
    if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
    // Taken whatever it looks like: in "--page --gui" the value is "--gui", which then fails as an
    // address.
    const std::string& value = args[++i];
    if (arg == "--cycles") {
      options.cycles = ParseCount(arg, value, 1);
    } else if (arg == "--interval") {
      options.interval = ParseCount(arg, value, 0);
    } else if (arg == "--page") {
      if (!IsWebAddress(value)) throw UsageError("--page needs an http:// or https:// address");
      options.page = value;
    } else if (arg == "--cgi") {
      if (!IsWebAddress(value)) throw UsageError("--cgi needs an http:// or https:// address template");
      options.cgi = value;
    } else {
      if (value.empty()) throw UsageError("--dir needs a directory");
      options.dir = value;
    }
  }
  return options;
}

}  // namespace vercano::demo
