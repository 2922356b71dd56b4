#include "support/UiPump.h"

#include <algorithm>

#include "vercano/platform/Forms.h"

namespace vercano::testsupport {

using platform::Application;

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    Application->ProcessMessages();
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return done();
    // A short slice: done() may turn true without anything being queued.
    Application->Backend().WaitForWork(std::min(end, now + std::chrono::milliseconds(5)));
  }
}

void PumpPending() {
  Application->ProcessMessages();
  Application->Backend().WaitForWork(std::chrono::steady_clock::now() +
                                     std::chrono::milliseconds(1));
  Application->ProcessMessages();
}

}  // namespace vercano::testsupport
