// Idle workers give memory back, on Linux: the dead part of their stack
// (madvise) and the allocator's free memory (malloc_trim).
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>

#include "Threads.h"

namespace vercano::platform::detail {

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

}  // namespace vercano::platform::detail
