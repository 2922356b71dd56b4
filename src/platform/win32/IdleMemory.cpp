// Idle workers on Windows keep their memory: the stack and allocator
// releases of the Linux backend have no counterpart here yet.
#include "Threads.h"

namespace vercano::platform::detail {

void ReleaseUnusedStack() {}

std::optional<std::chrono::steady_clock::time_point> TrimAllocatorSince(
    std::chrono::steady_clock::time_point) {
  return std::nullopt;
}

void ForgoPutOffTrim() {}

}  // namespace vercano::platform::detail
