// The main of every desktop test program: a private X server for the
// program's tests, then the tests. Listing the tests, and the child of a
// death test (which inherits the parent's display), needs no server of its
// own.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "support/Desktop.h"
#include "support/DisplaySession.h"

namespace {

// Every test starts with the desktop backend installed, so widgets can be
// made before the first helper call.
class DesktopEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { vercano::gtktest::Desktop(); }
};

bool NeedsNoDisplay(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--gtest_list_tests") || arg.starts_with("--gtest_internal_run_death_test")) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool noDisplay = NeedsNoDisplay(argc, argv);  // before gtest takes its flags out
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests run again as a new process: GTK cannot be forked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<vercano::gtktest::DisplaySession> display;
  if (!noDisplay) {
    if (!vercano::gtktest::DisplaySession::ServerInstalled()) {
      std::fprintf(stderr, "Xvfb is not installed (Debian package xvfb): the desktop tests cannot run\n");
      return 77;
    }
    try {
      display = std::make_unique<vercano::gtktest::DisplaySession>();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "no display for the desktop tests: %s\n", error.what());
      return 1;
    }
  }
  ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);  // gtest owns it
  return RUN_ALL_TESTS();
}
