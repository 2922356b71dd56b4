// Idle workers give memory back, on Linux: the dead part of their stack
// (madvise) and the allocator's free memory (malloc_trim, at most once a
// second for the process). The allocator keeps what a thread's last cycle
// freed in the thread's own arena for the next one; an idle worker gives
// what it can of that back.
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "NeverDestroyed.h"
#include "Threads.h"

namespace vercano::platform::detail {

namespace {

// The least time from one trim's start to the next: a trim takes every
// arena's lock in turn, which on a host with a large heap holds up the
// host's own threads for as long as the walk lasts.
constexpr std::chrono::milliseconds kTrimSpacing{1000};

// The last trim, and the one thread (if any) that waits to make the next
// once the spacing allows: that trim serves every thread whose wait began
// before it, so only one thread is woken for it.
struct TrimState {
  std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> lastStart;
  std::optional<std::thread::id> putOffBy;
};

TrimState& Trims() {
  // Never destroyed: a worker may go idle while the process exits.
  static NeverDestroyed<TrimState> state;
  return state.get();
}

}  // namespace

// The allocator's free memory is given back for the whole process at once:
// one trim serves every thread whose wait began before it, so a thousand
// threads going idle together trim once, not a thousand times over every
// arena.
std::optional<std::chrono::steady_clock::time_point> TrimAllocatorSince(
    std::chrono::steady_clock::time_point waitBegan) {
  // Only the framework's workers: the host's threads keep the allocator as
  // the host set it up.
  if (!OnWorker()) return std::nullopt;
  TrimState& trims = Trims();
  const std::thread::id self = std::this_thread::get_id();
  // A trim running now may have started before this wait: wait for it and
  // look again.
  const std::lock_guard guard(trims.lock);
  if (trims.lastStart && *trims.lastStart >= waitBegan) {
    if (trims.putOffBy == self) trims.putOffBy.reset();
    return std::nullopt;
  }
  const auto now = std::chrono::steady_clock::now();
  if (trims.lastStart && now < *trims.lastStart + kTrimSpacing) {
    // Another thread's trim, due later, starts after this wait began.
    if (trims.putOffBy && *trims.putOffBy != self) return std::nullopt;
    trims.putOffBy = self;
    return *trims.lastStart + kTrimSpacing;
  }
  trims.putOffBy.reset();
  trims.lastStart = now;
  ::malloc_trim(0);
  return std::nullopt;
}

void ForgoPutOffTrim() {
  TrimState& trims = Trims();
  const std::lock_guard guard(trims.lock);
  if (trims.putOffBy == std::this_thread::get_id()) trims.putOffBy.reset();
}

void ReleaseUnusedStack() {
  // Only the framework's workers: their stacks are the thread library's
  // fixed mappings (the main thread's grows on demand).
  if (!OnWorker()) return;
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
  // function's own locals and the calls that follow before the thread
  // sleeps (the system call, the trim, the wait), a few hundred bytes: a
  // wider one would keep a page more on every idle thread.
  constexpr std::uintptr_t kKeep = 512;
  const char here = 0;
  const auto current = reinterpret_cast<std::uintptr_t>(&here);
  const auto begin = (reinterpret_cast<std::uintptr_t>(lowest) + guard + page - 1) & ~(page - 1);
  if (current < begin + kKeep) return;
  const std::uintptr_t end = (current - kKeep) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace vercano::platform::detail
