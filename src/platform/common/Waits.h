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

// Gives the pages of a worker's stack below the caller's frame back to
// the system (they read as zero when touched again); nothing on other
// threads.
void ReleaseUnusedStack();

// Gives the allocator's free memory back unless that was done since
// waitBegan. Trims are spaced (each walks every arena under its lock): when
// one ran too lately, nothing is done and the time from which this call may
// trim is returned; otherwise nothing.
std::optional<std::chrono::steady_clock::time_point> TrimAllocatorSince(
    std::chrono::steady_clock::time_point waitBegan);
// The calling thread, woken before the trim it had put off was due, leaves
// it to the next thread that goes idle.
void ForgoPutOffTrim();

// A flag one thread waits for and any thread sets, kept set until the wait
// it ends (or the next one) takes it. The system's own primitive on each
// system: on Windows an auto-reset event, since the C++ condition variable
// of the MinGW run-time can let a notify go by unseen when it follows a
// timed wait that ran out.
class WakeEvent {
 public:
  WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  ~WakeEvent();

  void Set();
  // Returns once set (taking the flag) or at the deadline (none: never).
  void WaitUntil(const std::optional<std::chrono::steady_clock::time_point>& deadline);

 private:
#if defined(_WIN32)
  void* event_;  // the system's handle
#else
  std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;
#endif
};

// A thread's own wake-up. Each thread that waits has exactly one, so a
// wake reaches only the thread it is meant for. A parker is never
// freed: a setter may still hold a pointer to one whose thread has
// since moved on (or ended, its parker then serving another thread); the
// worst such a late Unpark does is one extra wake-up, which every wait
// absorbs by testing its condition again.
class Parker {
 public:
  // How long a wait lasts before its thread counts as idle.
  static constexpr std::chrono::milliseconds kIdleAfter{100};

  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Blocks the calling thread, which must own this parker, until ready()
  // holds or the deadline (none: no deadline) has passed. A setter changes
  // what ready tests and then calls Unpark; the wake stays set until the
  // owner's next look, so it cannot slip in between a test and the block.
  template <typename Ready>
  void ParkUntil(const Deadline& deadline, Ready ready) {
    const auto began = std::chrono::steady_clock::now();
    const auto idle = began + kIdleAfter;
    bool stackReleased = false;
    // A trim put off by the spacing is made once it is due, if the wait
    // lasts that long: the last thread to go idle still gives back what its
    // cycle freed. Only one thread at a time is handed that trim.
    std::optional<std::chrono::steady_clock::time_point> trimFrom;
    while (!ready()) {
      const auto now = std::chrono::steady_clock::now();
      if (deadline && now >= *deadline) break;
      // A wait that lasts gives the thread's unused stack pages back: an
      // idle worker keeps only the stack it still uses, not what its
      // deepest work once touched.
      if (!stackReleased && now >= idle) {
        ReleaseUnusedStack();
        stackReleased = true;
        trimFrom = TrimAllocatorSince(began);
      } else if (trimFrom && now >= *trimFrom) {
        trimFrom = TrimAllocatorSince(began);
      }
      if (trimFrom && deadline && *deadline <= *trimFrom) {
        ForgoPutOffTrim();
        trimFrom.reset();
      }
      Deadline until = deadline;
      const Deadline next = stackReleased ? trimFrom : Deadline{idle};
      if (next && (!until || *until > *next)) until = next;
      woken_.WaitUntil(until);
    }
    if (trimFrom) ForgoPutOffTrim();
  }

  // Wakes the owner if it is parked, or ends its next wait at once; any
  // thread. Call after the change that makes ready() true.
  void Unpark() { woken_.Set(); }

 private:
  WakeEvent woken_;
};

// The calling thread's parker, taken from the registry on first use and
// given back when the thread ends.
Parker& ThisThreadParker();

// Gives the calling thread's parker back before the thread ends, where the
// system's thread-local clean-up cannot be trusted to (Windows); a later
// wait of the thread takes a parker again. Elsewhere it does nothing.
void ReleaseThisThreadsParker();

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
