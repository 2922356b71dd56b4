// The designer host's install check: load a package, initialize it, let
// its units register their components, show the palette, finalize and
// unload it, and find what it left behind.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vercano/platform/Forms.h"
#include "vercano/platform/Package.h"

namespace vercano::pkg {

// What a package could leave behind in this process.
struct ProcessState {
  int threads = 0;
  // Open descriptors and what they name ("socket:[123]", "/dev/null").
  std::map<int, std::string> descriptors;
  platform::TMessageEvent hook;
  std::size_t watchers = 0;  // hooks among the application's message watchers
  // (page, class) pairs on the palette.
  std::vector<std::pair<std::string, std::string>> palette;
  std::array<int, platform::PlatformUnitCount> unitCounts{};
};

ProcessState CaptureProcessState();

// One line per thing present in after and not in before.
std::vector<std::string> Leftovers(const ProcessState& before, const ProcessState& after);

inline constexpr std::chrono::seconds kDefaultInstallTimeout{30};

// Runs the install check on the library at path in a child process,
// printing the palette to standard output and failures, one line each, to
// standard error. Returns 0 when the package installed and left nothing
// behind, 1 when something failed, crashed, was left or did not finish
// within the timeout (the child and every process it started are then
// killed, and the line names the step that hung), 2 when the file is
// missing, not a package, or crashes the loader.
int InstallPackage(const std::string& path, std::chrono::seconds timeout = kDefaultInstallTimeout);

}  // namespace vercano::pkg
