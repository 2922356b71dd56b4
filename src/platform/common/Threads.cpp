// The shutdown latch, the parkers of the threads that wait and the
// registry that holds them, and the live workers.
#include "Threads.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "NeverDestroyed.h"
#include "vercano/platform/System.h"
#include "vercano/platform/Windows.h"

namespace vercano::platform::detail {
namespace {

// Closed once, never opened again. Constant-initialised, so a thread that
// runs while static objects are still being built or already torn down
// reads it all the same.
constinit std::atomic<bool> shutdownLatch{false};

thread_local TThread* currentWorker = nullptr;

// The registry's number of the worker that runs on this thread (0: none).
thread_local std::uint64_t ownWorkerSerial = 0;

// Every parker ever made, and the ones whose thread has ended, ready for
// the next thread. Its lock is taken only when a thread takes or gives
// back its parker and at shutdown, never by a wait or a wake.
class ParkerRegistry {
 public:
  Parker* Take() {
    std::lock_guard guard(lock_);
    if (!free_.empty()) {
      Parker* parker = free_.back();
      free_.pop_back();
      return parker;
    }
    all_.push_back(std::make_unique<Parker>());
    return all_.back().get();
  }

  void GiveBack(Parker* parker) {
    std::lock_guard guard(lock_);
    free_.push_back(parker);
  }

  void UnparkAll() {
    std::lock_guard guard(lock_);
    for (const auto& parker : all_) parker->Unpark();
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<Parker>> all_;
  std::vector<Parker*> free_;
};

ParkerRegistry& Registry() {
  // Outlives every thread, the ones that end during the process's exit
  // included.
  static NeverDestroyed<ParkerRegistry> registry;
  return registry.get();
}

#if !defined(_WIN32)
// The calling thread's hold on its parker.
class ParkerLease {
 public:
  ParkerLease() : parker_(Registry().Take()) {}
  ParkerLease(const ParkerLease&) = delete;
  ParkerLease& operator=(const ParkerLease&) = delete;
  ~ParkerLease() { Registry().GiveBack(parker_); }
  Parker& parker() const { return *parker_; }

 private:
  Parker* parker_;
};
#endif

// The waits that block on system events, woken by the shutdown's walk. A
// wake leaves the list (under its lock) before it goes, so the walk never
// calls one that has gone.
class ShutdownWakes {
 public:
  void Add(const std::function<void()>* wake) {
    std::lock_guard guard(lock_);
    wakes_.push_back(wake);
  }
  void Remove(const std::function<void()>* wake) {
    std::lock_guard guard(lock_);
    std::erase(wakes_, wake);
  }
  void WakeAll() {
    std::lock_guard guard(lock_);
    for (const auto* wake : wakes_) (*wake)();
  }

 private:
  std::mutex lock_;
  std::vector<const std::function<void()>*> wakes_;
};

ShutdownWakes& Wakes() {
  static NeverDestroyed<ShutdownWakes> wakes;
  return wakes.get();
}

}  // namespace

// --- The shutdown latch ------------------------------------------------------

bool CloseShutdownLatch() { return !shutdownLatch.exchange(true); }

bool ShutdownStarted() { return shutdownLatch.load(); }

void ThrowIfShutDownOnWorker() {
  if (OnWorker() && ShutdownStarted()) throw EApplicationShutdown();
}

// --- The worker on this thread -------------------------------------------------

TThread* CurrentWorker() { return currentWorker; }

void SetCurrentWorker(TThread* worker) { currentWorker = worker; }

// --- Parkers -------------------------------------------------------------------

#if defined(_WIN32)
// MinGW destroys a thread's thread-local objects after it has freed the
// thread's emulated thread-local block, so a lease's destructor would read
// freed memory and give back whatever it found there. A plain pointer
// instead, which needs no destructor: the framework's own threads give
// their parker back as their body ends, any other thread keeps its own.
namespace {
thread_local Parker* ownParker = nullptr;
}

Parker& ThisThreadParker() {
  if (ownParker == nullptr) ownParker = Registry().Take();
  return *ownParker;
}

void ReleaseThisThreadsParker() {
  if (ownParker == nullptr) return;
  Registry().GiveBack(ownParker);
  ownParker = nullptr;
}
#else
Parker& ThisThreadParker() {
  thread_local ParkerLease lease;
  return lease.parker();
}

void ReleaseThisThreadsParker() {}  // the lease gives it back at the thread's end
#endif

ShutdownWake::ShutdownWake(std::function<void()> wake) : wake_(std::move(wake)) {
  Wakes().Add(&wake_);
}

ShutdownWake::~ShutdownWake() { Wakes().Remove(&wake_); }

void UnparkAll() {
  Registry().UnparkAll();
  Wakes().WakeAll();
}

Parker::Deadline DeadlineAfter(unsigned ms) {
  if (ms == INFINITE) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// --- Starting and joining ----------------------------------------------------

void WorkerThreads::Start(std::function<void()> body) {
  JoinFinished();
  // Under the lock, so the body cannot report its end before its thread
  // is on the list.
  std::lock_guard guard(lock_);
  const Serial serial = ++lastSerial_;
  SystemThread thread(
      [serial, body = std::move(body)] {
        ownWorkerSerial = serial;
        body();
      },
      kWorkerStackSize);
  running_.emplace(serial, std::move(thread));
  ++live_;
}

void WorkerThreads::Finished(std::atomic<bool>* finishedFlag) {
  {
    std::lock_guard guard(lock_);
    if (finishedFlag != nullptr) finishedFlag->store(true);
    --live_;
    auto own = running_.find(ownWorkerSerial);
    if (own != running_.end()) {
      finished_.emplace_back(own->first, std::move(own->second));
      running_.erase(own);
    }
  }
  changed_.notify_all();
}

bool WorkerThreads::HasFinished(const std::atomic<bool>& finishedFlag) const {
  std::lock_guard guard(lock_);
  return finishedFlag.load();
}

void WorkerThreads::AwaitFinished(const std::atomic<bool>& finishedFlag) {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return finishedFlag.load(); });
}

void WorkerThreads::AwaitLiveAtMost(int remaining, std::chrono::milliseconds grace) {
  std::unique_lock guard(lock_);
  changed_.wait_for(guard, grace, [&] { return live_ <= remaining; });
}

void WorkerThreads::JoinFinished() {
  std::vector<std::pair<Serial, SystemThread>> done;
  {
    std::lock_guard guard(lock_);
    done.swap(finished_);
  }
  // Each has returned from its body's last statement; joining only waits
  // for its thread-local clean-up. A worker never joins itself: its own
  // entry is detached as it goes out of scope.
  for (auto& [serial, thread] : done) {
    if (serial != ownWorkerSerial) thread.Join();
  }
}

int WorkerThreads::LiveCount() const {
  std::lock_guard guard(lock_);
  return live_;
}

WorkerThreads& Workers() {
  // Outlives every worker, the ones still running as the process exits.
  static NeverDestroyed<WorkerThreads> workers;
  return workers.get();
}

}  // namespace vercano::platform::detail
