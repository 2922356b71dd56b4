// vercano-pkg: a designer host for packages.
//   vercano-pkg info LIB      package information, version record and icon,
//                             read from the file without loading it
//   vercano-pkg install LIB   load, initialize, register, show the palette,
//                             finalize, unload, and check nothing was left,
//                             within a deadline (--timeout SECONDS)
// Exit codes: 0 done, 1 the install failed or left something behind, 2 the
// library is missing or not a package, or the command line is wrong.
#include <getopt.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "command_line.h"
#include "elf_file.h"
#include "install.h"
#include "records.h"
#include "vercano/Vercano.h"

namespace {

using vercano::pkg::ElfFile;
using vercano::pkg::PackageFileError;

// Turns an absent resource into the error that ShowInfo reports with exit code 2. The result views
// the bytes held by file, so file must outlive it.
std::span<const unsigned char> RequireResource(const ElfFile& file, const std::string& path,
                                               std::string_view name) {
  const auto section =
      file.Section(std::string(vercano::ResourceSectionPrefix) + std::string(name));
  if (!section) throw PackageFileError(path + " is not a package (no " + std::string(name) + ")");
  return *section;
}

// Collects the whole description before printing, so a record that fails to decode leaves standard
// output empty instead of half written.
int ShowInfo(const std::string& path) {
  std::string text;
  try {
    // Stays in scope until all three records are decoded, because the spans passed to the decoders
    // point into it.
    const ElfFile file = ElfFile::Read(path);
    using namespace vercano::pkg;
    const auto info = DecodePackageInfo(
        DecodeResource(vercano::PackageInfoResourceName,
                       RequireResource(file, path, vercano::PackageInfoResourceName)));
    // The version record and the icon are as mandatory as the package information: lacking either
    // one ends in exit code 2.
    const auto version = DecodeVersion(DecodeResource(
        vercano::VersionResourceName, RequireResource(file, path, vercano::VersionResourceName)));
    const auto icon = DecodeIcon(DecodeResource(
        vercano::IconResourceName, RequireResource(file, path, vercano::IconResourceName)));
    text = "Package file " + path + "\n" + DescribePackageInfo(info) + DescribeVersion(version) +
           DescribeIcon(icon);
  } catch (const PackageFileError& e) {
    std::cerr << "vercano-pkg: " << e.what() << "\n";
    return 2;
  }
  std::cout << text;
  return 0;
}

// Printed after a command line fault. The help text opens with the same line, so change both
// together.
constexpr const char* kUsage = "Usage: vercano-pkg info LIB | vercano-pkg install [--timeout SECONDS] LIB\n";
// The default of 30 seconds is written out here and must follow kDefaultInstallTimeout; the limits
// of ParseTimeout appear only in the error message in main.
constexpr const char* kHelp =
    "Usage: vercano-pkg info LIB | vercano-pkg install [--timeout SECONDS] LIB\n"
    "Shows and tries out a component package library as a designer would.\n"
    "\n"
    "Commands:\n"
    "  info LIB       show the package's records, its version record and its\n"
    "                 icon, read from the file without loading it\n"
    "  install LIB    load the package in a child process, initialize it, let\n"
    "                 its units register their components, show the palette,\n"
    "                 finalize and unload it, and report any thread, file,\n"
    "                 socket, message hook, palette class or process it left\n"
    "                 behind\n"
    "\n"
    "Options:\n"
    "  --timeout=SECONDS  how long install may take (default 30); past it the\n"
    "                     check and every process it started are killed, and\n"
    "                     one line names the step that hung\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  the install failed, crashed in the package's code, left something\n"
    "     behind or did not finish in time\n"
    "  2  the file is missing, not a package or crashes the loader, or the\n"
    "     command line is wrong\n";

// Returns the exit code, so that main can report a fault and leave in one statement.
int Usage(const std::string& fault) {
  std::cerr << "vercano-pkg: " << fault << "\n" << kUsage;
  return 2;
}

// A whole number of seconds from 1 to a day.
std::optional<std::chrono::seconds> ParseTimeout(std::string_view text) {
  // Five characters are enough for 86400 and keep value at 99999 or less, so the sum below cannot
  // overflow. Leading zeros count: "00060" is 60 seconds, "000060" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  long value = 0;
  for (char c : text) {
    // Refuses signs, spaces, fractions and units, so "-1", "1.5" and "5s" all fail.
    if (c < '0' || c > '9') return std::nullopt;
    // "90" gives 9 after the first digit, then 9 * 10 + 0 = 90.
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 86'400) return std::nullopt;
  return std::chrono::seconds(value);
}

}  // namespace

int main(int argc, char** argv) {
  // The last field is what getopt_long returns for the long name. 't' is missing from the short
  // option string below, so the timeout has no short form.
  static const option kOptions[] = {{"timeout", required_argument, nullptr, 't'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  std::chrono::seconds timeout = vercano::pkg::kDefaultInstallTimeout;
  vercano::tools::StartOptionParse();
  // The leading colon silences getopt's own messages and makes a missing argument come back as ':'
  // instead of '?'. Both reach the default case, where the fault is worded.
  for (int found; (found = getopt_long(argc, argv, ":hV", kOptions, nullptr)) != -1;) {
    switch (found) {
      case 't': {
        // optarg is set here, because the option is declared with required_argument. If the option
        // is repeated, the last value wins.
        const auto parsed = ParseTimeout(optarg);
        if (!parsed) return Usage("bad timeout " + std::string(optarg) + " (whole seconds, 1 to 86400)");
        timeout = *parsed;
        break;
      }
      // Help and version leave at once, so no command or library is needed and later arguments are
      // not looked at. A fault in an earlier option is still reported first.
      case 'h':
        std::cout << kHelp;
        return 0;
      case 'V':
        std::cout << vercano::tools::VersionText("vercano-pkg");
        return 0;
      default:
        return Usage(vercano::tools::OptionFault(found, argv, kOptions));
    }
  }
  // After the loop optind is the index of the first argument that is not an option; exactly the
  // command and the library must remain.
  if (argc - optind != 2) return Usage(argc - optind < 2 ? "a command and a library are needed" : "too many arguments");
  const std::string_view command = argv[optind];
  const std::string path = argv[optind + 1];
  // A timeout given with info is still checked for its format but has no effect.
  if (command == "info") return ShowInfo(path);
  // The result of the check, 0, 1 or 2, becomes the exit status unchanged.
  if (command == "install") return vercano::pkg::InstallPackage(path, timeout);
  return Usage("unknown command " + std::string(command));
}
