// The Win32 calls the logic uses, on the application's queue.
#include "vercano/platform/Windows.h"

#include <cerrno>
#include <chrono>

#include "ApplicationState.h"
#include "SystemCalls.h"
#include "Threads.h"
#include "vercano/platform/Classes.h"
#include "vercano/platform/Forms.h"

namespace vercano::platform {

void Sleep(DWORD ms) {
  // Only the shutdown's walk over every parker wakes this one early.
  if (ms != 0) {
    detail::ParkUntilOrShutdown(detail::DeadlineAfter(ms), [] { return false; });
  } else {
    detail::ThrowIfShutDownOnWorker();
  }
}

BOOL CreateDirectoryA(const char* pathName, void* securityAttributes) {
  if (securityAttributes != nullptr || pathName == nullptr) {
    errno = EINVAL;
    return 0;
  }
  return detail::MakeDirectory(pathName) ? 1 : 0;
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const MSG msg{window, message, wParam, lParam, 0};
  TApplication& app = *Application;
  if (app.IsUIThread()) {
    auto procedure = detail::Windows().Find(window);
    return procedure && *procedure ? (*procedure)(msg) : 0;
  }
  LRESULT result = 0;
  try {
    // Looked up on the UI thread: the window may go while the call waits.
    app.state().RunOnUIThread([&] {
      if (auto procedure = detail::Windows().Find(window); procedure && *procedure)
        result = (*procedure)(msg);
    });
  } catch (const EApplicationShutdown&) {
    return 0;
  }
  return result;
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Window 0 is a message for the loop itself: the hook sees it, no window
  // gets it.
  if (window != 0 && !detail::Windows().Find(window)) return 0;
  using namespace std::chrono;
  const auto time = static_cast<DWORD>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  return Application->state().Push(MSG{window, message, wParam, lParam, time}) ? 1 : 0;
}

}  // namespace vercano::platform
