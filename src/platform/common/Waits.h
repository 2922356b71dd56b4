// Internal to the framework layer: the one place every wait of a thread
// blocks (Sleep, TWakeSignal), and the registry that the application's
// shutdown walks to release them all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace vercano::platform::detail {

// A thread's own lock and condition. Each thread that waits has exactly
// one, so a wake reaches only the thread it is meant for. A parker is
// never freed: a setter may still hold a pointer to one whose thread has
// since moved on (or ended, its parker then serving another thread); the
// worst such a late Unpark does is one extra wake-up, which every wait
// absorbs by testing its condition again.
// Gives the pages of a worker's stack below the caller's frame back to
// the system (they read as zero when touched again), and the allocator's
// free memory unless that was given back since waitBegan; nothing on other
// threads.
void ReleaseUnusedStack(std::chrono::steady_clock::time_point waitBegan);

class Parker {
 public:
  // How long a wait lasts before its thread counts as idle.
  static constexpr std::chrono::milliseconds kIdleAfter{100};

  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Blocks the calling thread, which must own this parker, until ready()
  // holds or the deadline (none: no deadline) has passed. ready is tested
  // under the parker's lock, so a setter that changes what it tests and
  // then calls Unpark cannot slip in between the test and the block.
  template <typename Ready>
  void ParkUntil(const Deadline& deadline, Ready ready) {
    std::unique_lock guard(lock_);
    // A wait that lasts gives the thread's unused stack pages back: an
    // idle worker keeps only the stack it still uses, not what its deepest
    // work once touched.
    const auto began = std::chrono::steady_clock::now();
    const auto idle = began + kIdleAfter;
    if (!deadline || *deadline > idle) {
      if (woken_.wait_until(guard, idle, ready)) return;
      guard.unlock();
      ReleaseUnusedStack(began);
      guard.lock();
    }
    if (deadline) {
      woken_.wait_until(guard, *deadline, ready);
    } else {
      woken_.wait(guard, ready);
    }
  }

  // Wakes the owner if it is parked; any thread. Call after the change
  // that makes ready() true.
  void Unpark() {
    { std::lock_guard guard(lock_); }
    woken_.notify_one();
  }

 private:
  std::mutex lock_;
  std::condition_variable woken_;
};

// The calling thread's parker, taken from the registry on first use and
// given back when the thread ends.
Parker& ThisThreadParker();

// Wakes every parker once. The application's shutdown calls it after it
// has set its shutting-down flag, which every wait tests: a thread that
// takes a parker after this walk sees the flag.
void UnparkAll();

// Wakes a wait that blocks on something other than its thread's parker (a
// system event) when the application shuts down: while one lives, the
// shutdown's walk calls its wake, which must not block. Made before the
// wait tests the shutting-down flag, so a shutdown is either seen there or
// wakes the wait.
class ShutdownWake {
 public:
  explicit ShutdownWake(std::function<void()> wake);
  ~ShutdownWake();
  ShutdownWake(const ShutdownWake&) = delete;
  ShutdownWake& operator=(const ShutdownWake&) = delete;

 private:
  std::function<void()> wake_;
};

// Deadline for a wait of ms milliseconds; INFINITE means none.
Parker::Deadline DeadlineAfter(unsigned ms);

// Ends a worker's wait in the shutdown exception once the application
// shuts down; on the UI thread it does nothing.
void ThrowIfShutDownOnWorker();

}  // namespace vercano::platform::detail
