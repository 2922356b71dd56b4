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

Parker& ThisThreadParker() {
  thread_local ParkerLease lease;
  return lease.parker();
}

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
