// The parkers of the threads that wait, and the registry that holds them.
#include "Waits.h"


#include <cstdint>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "NeverDestroyed.h"
#include "vercano/platform/Classes.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Windows.h"

namespace vercano::platform::detail {
namespace {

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

ShutdownWake::ShutdownWake(std::function<void()> wake) : wake_(std::move(wake)) {
  Wakes().Add(&wake_);
}

ShutdownWake::~ShutdownWake() { Wakes().Remove(&wake_); }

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

void UnparkAll() {
  Registry().UnparkAll();
  Wakes().WakeAll();
}

Parker::Deadline DeadlineAfter(unsigned ms) {
  if (ms == INFINITE) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

void ThrowIfShutDownOnWorker() {
  if (TThread::Current() != nullptr && Application->ShuttingDown()) throw EApplicationShutdown();
}

}  // namespace vercano::platform::detail
