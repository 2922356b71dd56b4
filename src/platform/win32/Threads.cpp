// Starting and joining a system thread, on Win32 threads.
#include <process.h>

#include <cerrno>
#include <system_error>

#include "Threads.h"
#include "WindowsApi.h"

namespace vercano::platform::detail {
namespace {

// The body a new thread runs; owned by the thread from its first statement.
unsigned __stdcall RunBody(void* body) {
  const std::unique_ptr<std::function<void()>> own(static_cast<std::function<void()>*>(body));
  (*own)();
  return 0;
}

}  // namespace

// Closing a thread's handle detaches it: the thread ends on its own.
struct SystemThread::Handle {
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (thread != nullptr) ::CloseHandle(thread);
  }

  ::HANDLE thread = nullptr;
};

SystemThread::SystemThread(std::function<void()> body, std::size_t stackSize)
    : handle_(std::make_unique<Handle>()) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  // The C run-time's own start, so the body may use all of it.
  const std::uintptr_t started =
      ::_beginthreadex(nullptr, static_cast<unsigned>(stackSize), &RunBody, owned.get(), 0, nullptr);
  if (started == 0) throw std::system_error(errno, std::generic_category(), "_beginthreadex");
  static_cast<void>(owned.release());  // the thread's now
  handle_->thread = reinterpret_cast<::HANDLE>(started);
}

SystemThread::SystemThread(SystemThread&& other) noexcept = default;
SystemThread& SystemThread::operator=(SystemThread&& other) noexcept = default;
SystemThread::~SystemThread() = default;

void SystemThread::Join() {
  if (!handle_ || handle_->thread == nullptr) return;
  ::WaitForSingleObject(handle_->thread, INFINITE);
  ::CloseHandle(std::exchange(handle_->thread, nullptr));
}

}  // namespace vercano::platform::detail
