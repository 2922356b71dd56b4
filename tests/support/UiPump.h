// Runs the application's queue on the test's main thread (the UI thread)
// until a condition holds or a deadline passes.
#pragma once

#include <chrono>
#include <functional>

namespace vercano::testsupport {

inline constexpr std::chrono::milliseconds kPumpDeadline{10000};

// Handles queued messages and calls until done() is true; false when the
// deadline passed first. done() is tested between items and at least
// every few milliseconds, so it may also watch state set by a worker.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds deadline = kPumpDeadline);

// Handles what is queued now (and what arrives within a short wait).
void PumpPending();

}  // namespace vercano::testsupport
