/*
 * Turns the program's arguments into a DemoOptions by running getopt_long over a copy of them.
 * Each value is checked as it is read, and the first bad one ends the parse with a UsageError, so
 * the caller gets either a complete set or an exception. Help and version only set flags here.
 * getopt_long reports through the process-wide optarg and optind, so two parses must not run at
 * the same time.
 */
#include "options.h"

#include <getopt.h>

#include <charconv>
#include <string_view>
#include <system_error>

#include "command_line.h"

namespace vercano::demo {
namespace {

// from_chars skips no blanks, accepts no plus sign and reports overflow as an error. Comparing
// stop with end refuses trailing text: "12x" stops at the x and is rejected, though 12 was read.
int ParseCount(const std::string& option, const std::string& text, int least) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < least) {
    throw UsageError(option + " needs a whole number of at least " + std::to_string(least) +
                     ", not \"" + text + "\"");
  }
  return value;
}

bool IsWebAddress(std::string_view text) {
  return (text.starts_with("http://") && text.size() > 7) ||
         (text.starts_with("https://") && text.size() > 8);
}

}  // namespace

DemoOptions ParseDemoOptions(const std::vector<std::string>& args) {
  // Starting at 1000 keeps these codes clear of the character codes getopt_long also returns: 'v',
  // 'h', 'V', '?' and ':'.
  enum : int { kCycles = 1000, kPage, kCgi, kInterval, kDir, kGui };
  static const option kOptions[] = {{"cycles", required_argument, nullptr, kCycles},
                                    {"page", required_argument, nullptr, kPage},
                                    {"cgi", required_argument, nullptr, kCgi},
                                    {"interval", required_argument, nullptr, kInterval},
                                    {"dir", required_argument, nullptr, kDir},
                                    {"gui", no_argument, nullptr, kGui},
                                    {"verbose", no_argument, nullptr, 'v'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  // getopt_long takes a C argument vector; it may reorder it, not the text.
  std::vector<std::string> copies = args;
  std::string program = "vercano-demo";
  std::vector<char*> argv{program.data()};
  // argv points into the strings of copies, so copies must stay unchanged until the parse ends.
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size()) - 1;

  DemoOptions options;
  tools::StartOptionParse();
  // The leading colon stops getopt_long printing its own messages and makes a missing value come
  // back as ':' rather than '?'. Both end in the default case.
  for (int found; (found = getopt_long(argc, argv.data(), ":vhV", kOptions, nullptr)) != -1;) {
    // optarg is null for options without a value, and a std::string must not be built from null.
    const std::string value = optarg != nullptr ? optarg : "";
    switch (found) {
      case kCycles:
        options.cycles = ParseCount("--cycles", value, 1);
        break;
      case kInterval:
        options.interval = ParseCount("--interval", value, 0);
        break;
      case kPage:
        if (!IsWebAddress(value)) throw UsageError("--page needs an http:// or https:// address");
        options.page = value;
        break;
      case kCgi:
        if (!IsWebAddress(value)) throw UsageError("--cgi needs an http:// or https:// address template");
        options.cgi = value;
        break;
      case kDir:
        if (value.empty()) throw UsageError("--dir needs a directory");
        options.dir = value;
        break;
      case kGui:
        options.gui = true;
        break;
      case 'v':
        options.verbose = true;
        break;
      case 'h':
        options.help = true;
        break;
      case 'V':
        options.version = true;
        break;
      default:
        throw UsageError(tools::OptionFault(found, argv.data(), kOptions));
    }
  }
  if (optind < argc) throw UsageError("unexpected argument \"" + std::string(argv[static_cast<std::size_t>(optind)]) + "\"");
  return options;
}

}  // namespace vercano::demo
