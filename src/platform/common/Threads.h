// Internal to the framework layer: the life of a thread. It starts and
// joins the workers, keeps the parker each thread blocks on (Sleep,
// TWakeSignal, Synchronize), and holds the shutdown latch that ends every
// wait of a worker once the application ends. It sits below Classes and
// Forms and includes neither. Its system part: starting and joining a
// system thread (posix/Threads.cpp, on Windows too) and giving an idle
// thread's memory back (each system's IdleMemory.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vercano::platform {
class TThread;
}

namespace vercano::platform::detail {

// --- The shutdown latch ------------------------------------------------------

// Closes the latch for good; true for the one call that closed it.
bool CloseShutdownLatch();

// Whether the application has begun to shut down.
bool ShutdownStarted();

// Ends a worker's wait in the shutdown exception once the latch is
// closed; on any other thread it does nothing.
void ThrowIfShutDownOnWorker();

// --- The worker on this thread -------------------------------------------------

// The thread object whose body runs on the calling thread, or null.
TThread* CurrentWorker();

// Marks the calling thread as running worker's body (null: no longer).
void SetCurrentWorker(TThread* worker);

inline bool OnWorker() { return CurrentWorker() != nullptr; }

// --- Parkers -------------------------------------------------------------------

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

#if !defined(_WIN32)
  // From now on every Set also adds one to the eventfd fd (-1: none any
  // more), for an owner that waits in the system's poll, not here. Once
  // this returns, no Set writes to the previous one.
  void AlsoSignal(int fd);
  // Takes the flag without waiting: whether a Set came since the last look.
  bool TakeIfSet();
#endif

 private:
#if defined(_WIN32)
  void* event_;  // the system's handle
#else
  std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;
  int alsoSignal_ = -1;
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

  // The same for a wait within work in progress (a transfer, a transfer
  // handle to come back): it gives nothing back however long it lasts. The
  // pages it would give back are touched again as soon as the work goes
  // on, and each release interrupts every processor that runs one of the
  // process's threads; with thousands of threads whose transfers each wait
  // longer than kIdleAfter, that cost more than the transfers.
  template <typename Ready>
  void ParkWhileBusy(const Deadline& deadline, Ready ready) {
    while (!ready()) {
      if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
      woken_.WaitUntil(deadline);
    }
  }

  // Wakes the owner if it is parked, or ends its next wait at once; any
  // thread. Call after the change that makes ready() true.
  void Unpark() { woken_.Set(); }

#if !defined(_WIN32)
  // While the owner waits in the system's poll instead of here (driving
  // transfers itself), its wakes also signal that poll's eventfd, and it
  // takes them with TakeWake.
  void AlsoSignal(int eventFd) { woken_.AlsoSignal(eventFd); }
  bool TakeWake() { return woken_.TakeIfSet(); }
#endif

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

// Wakes every parker and every shutdown wake once. The application's
// shutdown calls it after it has closed the latch, which every wait tests:
// a thread that takes a parker after this walk sees the latch closed.
void UnparkAll();

// Wakes a wait that blocks on something other than its thread's parker (a
// system event) when the application shuts down: while one lives, the
// shutdown's walk calls its wake, which must not block. Made before the
// wait tests the shutdown latch, so a shutdown is either seen there or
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

// Parks the calling thread until ready() holds, the deadline passes or the
// application shuts down; on a worker, the shutdown raises
// EApplicationShutdown.
template <typename Ready>
void ParkUntilOrShutdown(const Parker::Deadline& deadline, Ready ready) {
  ThisThreadParker().ParkUntil(deadline, [&] { return ready() || ShutdownStarted(); });
  ThrowIfShutDownOnWorker();
}

// --- Starting and joining ----------------------------------------------------

// The stack of a worker thread, instead of the system's default of
// 8 MiB. The deepest work a worker does (a fetch, the CGI cycle's steps,
// decoding an image: 64 KiB of it is the image library's own read buffer)
// reaches about 70 KiB, also under the address sanitizer, since the deep
// frames are the system libraries'; this leaves more than three times
// that. The system keeps a thread's static thread-local storage at the top
// of its stack, a few KiB here but most of a MiB under the thread
// sanitizer, which gets that much more.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kWorkerStackSize = std::size_t{1280} << 10;
#else
inline constexpr std::size_t kWorkerStackSize = std::size_t{256} << 10;
#endif

// A joinable system thread with a stack of the size set at its start
// (posix/Threads.cpp, on Windows too).
class SystemThread {
 public:
  // Starts body on a new thread; raises std::system_error when the system
  // refuses one.
  SystemThread(std::function<void()> body, std::size_t stackSize);
  SystemThread(SystemThread&& other) noexcept;
  SystemThread& operator=(SystemThread&& other) noexcept;
  SystemThread(const SystemThread&) = delete;
  SystemThread& operator=(const SystemThread&) = delete;
  // A thread still joinable here is detached: it ends on its own.
  ~SystemThread();

  // Waits for the thread's end, its thread-local clean-up included.
  void Join();

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// The worker threads whose body has started and not finished, and the
// ended ones not yet joined. A worker's system thread is kept joinable:
// one whose body has finished is joined later (at the next start, and at
// the application's shutdown), so its thread-local clean-up has run
// before the process goes on to exit.
class WorkerThreads {
 public:
  // Starts body on a new thread with a worker's stack and counts it as
  // live; raises std::system_error when the system refuses a thread.
  void Start(std::function<void()> body);
  // The last call of a worker's body. finishedFlag (may be null) is set
  // under the same lock, so a wait that sees it knows the worker no longer
  // touches its object.
  void Finished(std::atomic<bool>* finishedFlag);
  // Whether finishedFlag is set, read under that lock.
  bool HasFinished(const std::atomic<bool>& finishedFlag) const;
  // Blocks until finishedFlag is set.
  void AwaitFinished(const std::atomic<bool>& finishedFlag);
  // Waits up to grace until at most `remaining` workers are live.
  void AwaitLiveAtMost(int remaining, std::chrono::milliseconds grace);
  // Joins the threads whose body has finished, but the caller's own.
  void JoinFinished();
  // Workers whose body has started and not finished.
  int LiveCount() const;

 private:
  using Serial = std::uint64_t;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  int live_ = 0;
  Serial lastSerial_ = 0;
  std::unordered_map<Serial, SystemThread> running_;
  std::vector<std::pair<Serial, SystemThread>> finished_;
};

// The process's workers.
WorkerThreads& Workers();

}  // namespace vercano::platform::detail
