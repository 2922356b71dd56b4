// A thread's wake-up on Windows: an auto-reset event, which keeps a Set
// until a wait takes it.
#include "Threads.h"

#include "WindowsApi.h"

#include <algorithm>
#include <new>

namespace vercano::platform::detail {

WakeEvent::WakeEvent() : event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  if (event_ == nullptr) throw std::bad_alloc();
}

WakeEvent::~WakeEvent() { ::CloseHandle(event_); }

void WakeEvent::Set() { ::SetEvent(event_); }

void WakeEvent::WaitUntil(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  ::DWORD timeout = INFINITE;
  if (deadline) {
    // Rounded up, so the wait never ends before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    timeout = static_cast<::DWORD>(std::clamp<long long>(left.count(), 0, 0x7FFFFFFE));
  }
  ::WaitForSingleObject(event_, timeout);
}

}  // namespace vercano::platform::detail
