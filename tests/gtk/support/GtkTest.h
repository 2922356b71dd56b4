// What the desktop test programs declare alike: the framework layer's
// short name, the shared fixtures and the banner's size. A test file puts
// its tests in vercano::gtktest and finds these and the desktop helpers
// there without naming them one by one.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/Desktop.h"
#include "support/Event.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

namespace vercano::gtktest {

namespace p = vercano::platform;
using testsupport::LoopbackServer;
using testsupport::ReadWholeFile;
using testsupport::Reply;
using testsupport::TempDir;

// A banner's size: the one every test window gives its view.
inline constexpr int kBannerWidth = 468;
inline constexpr int kBannerHeight = 60;

// Ends the test program with exit status 3 when a loop that must end
// hangs instead, so the test fails with what it waited for rather than
// holding the run up.
class Watchdog {
 public:
  explicit Watchdog(const char* waitingFor = "the loop did not return in time",
                    std::chrono::seconds limit = std::chrono::seconds(20)) {
    thread_ = std::thread([this, waitingFor, limit] {
      if (!done_.Wait(limit)) {
        std::fprintf(stderr, "watchdog: %s\n", waitingFor);
        std::_Exit(3);
      }
    });
  }
  ~Watchdog() {
    done_.Set();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  testsupport::Event done_;
  std::thread thread_;
};

}  // namespace vercano::gtktest
