// Idle workers on Windows keep their memory: the stack and allocator
// releases of the Linux backend have no counterpart here yet.
#include "Threads.h"

namespace vercano::platform::detail {

void ReleaseUnusedStack(std::chrono::steady_clock::time_point) {}

}  // namespace vercano::platform::detail
