// The parkers of the threads that wait, and the registry that holds them.
#include "Waits.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include <memory>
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

}  // namespace

Parker& ThisThreadParker() {
  thread_local ParkerLease lease;
  return lease.parker();
}

void UnparkAll() { Registry().UnparkAll(); }

namespace {

// The allocator's free memory is given back for the whole process at once:
// one trim serves every thread whose wait began before it, so a thousand
// threads going idle together trim once, not a thousand times over every
// arena.
void TrimAllocatorSince(std::chrono::steady_clock::time_point waitBegan) {
  static std::mutex trimming;
  static std::chrono::steady_clock::time_point lastStart{};
  // A trim running now may have started before this wait: wait for it and
  // look again.
  const std::lock_guard guard(trimming);
  if (lastStart >= waitBegan) return;
  lastStart = std::chrono::steady_clock::now();
  ::malloc_trim(0);
}

}  // namespace

void ReleaseUnusedStack(std::chrono::steady_clock::time_point waitBegan) {
  // Only the framework's workers: their stacks are the thread library's
  // fixed mappings (the main thread's grows on demand).
  if (TThread::Current() == nullptr) return;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* lowest = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  const bool known = pthread_attr_getstack(&attributes, &lowest, &size) == 0 &&
                     pthread_attr_getguardsize(&attributes, &guard) == 0;
  pthread_attr_destroy(&attributes);
  if (!known) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Everything below the live frames is dead; this margin keeps this
  // function's own locals and the call into the system.
  constexpr std::uintptr_t kKeep = 4 * 1024;
  const char here = 0;
  const auto current = reinterpret_cast<std::uintptr_t>(&here);
  const auto begin = (reinterpret_cast<std::uintptr_t>(lowest) + guard + page - 1) & ~(page - 1);
  if (current < begin + kKeep) return;
  const std::uintptr_t end = (current - kKeep) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  // The allocator keeps what the thread's last cycle freed in the thread's
  // own arena (up to its trim threshold, 128 KiB) for the next one; an
  // idle worker gives it back.
  TrimAllocatorSince(waitBegan);
}

Parker::Deadline DeadlineAfter(unsigned ms) {
  if (ms == INFINITE) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

void ThrowIfShutDownOnWorker() {
  if (TThread::Current() != nullptr && Application->ShuttingDown()) throw EApplicationShutdown();
}

}  // namespace vercano::platform::detail
