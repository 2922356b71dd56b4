// A thread's wake-up on Linux: a flag under a mutex and its condition.
#include "Threads.h"

#include <unistd.h>

#include <cstdint>
#include <utility>

namespace vercano::platform::detail {

WakeEvent::WakeEvent() = default;
WakeEvent::~WakeEvent() = default;

void WakeEvent::Set() {
  {
    std::lock_guard guard(lock_);
    set_ = true;
    if (alsoSignal_ >= 0) {
      // Under the lock: AlsoSignal's caller may close the descriptor as
      // soon as it has been replaced. A full counter still wakes the poll.
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(alsoSignal_, &one, sizeof one);
    }
  }
  changed_.notify_one();
}

void WakeEvent::AlsoSignal(int fd) {
  std::lock_guard guard(lock_);
  alsoSignal_ = fd;
}

bool WakeEvent::TakeIfSet() {
  std::lock_guard guard(lock_);
  return std::exchange(set_, false);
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
