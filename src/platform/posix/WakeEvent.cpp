// A thread's wake-up on Linux: a flag under a mutex and its condition.
#include "Threads.h"

namespace vercano::platform::detail {

WakeEvent::WakeEvent() = default;
WakeEvent::~WakeEvent() = default;

void WakeEvent::Set() {
  {
    std::lock_guard guard(lock_);
    set_ = true;
  }
  changed_.notify_one();
}

void WakeEvent::WaitUntil(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  std::unique_lock guard(lock_);
  const auto isSet = [this] { return set_; };
  if (deadline)
    changed_.wait_until(guard, *deadline, isSet);
  else
    changed_.wait(guard, isSet);
  set_ = false;
}

}  // namespace vercano::platform::detail
