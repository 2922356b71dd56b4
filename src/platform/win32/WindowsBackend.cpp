// The application's backend on Windows: the UI thread waits in its own
// message queue, so that it also handles the messages of the system's
// windows it owns. A wake-up sets an event the wait watches beside the
// queue, so it never depends on a window; a message to a message-only
// window goes with it, for a loop of the system's (a message box's, a
// host's) that waits on the queue alone and dispatches it instead of
// dropping it.
#include "ApplicationState.h"

#include "WindowsApi.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

namespace vercano::platform::detail {
namespace {

constexpr UINT kWakeMessage = WM_APP + 0x56;  // 'V'
constexpr char kWindowClass[] = "VercanoApplicationQueue";

ATOM RegisterQueueClass(HINSTANCE module) {
  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &::DefWindowProcA;
  windowClass.hInstance = module;
  windowClass.lpszClassName = kWindowClass;
  return ::RegisterClassExA(&windowClass);
}

// HWND_MESSAGE, spelled out: inside this namespace the macro's HWND is the
// layer's window number, not the system's handle.
::HWND MessageOnlyParent() { return reinterpret_cast<::HWND>(static_cast<std::intptr_t>(-3)); }

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&RegisterQueueClass), &module);
  return module;
}

class WindowsBackend final : public TApplicationBackend {
 public:
  explicit WindowsBackend(const PresenterSlot& presenter)
      : presenter_(presenter), woken_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (woken_ == nullptr) throw std::bad_alloc();
  }
  WindowsBackend(const WindowsBackend&) = delete;
  WindowsBackend& operator=(const WindowsBackend&) = delete;
  ~WindowsBackend() override {
    if (::HWND window = window_.load()) ::DestroyWindow(window);
    ::CloseHandle(woken_);
  }

  void WaitForWork(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    EnsureWindow();
    ::DWORD timeout = INFINITE;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      timeout = left.count() <= 0 ? 0 : static_cast<::DWORD>(std::min<long long>(left.count(), 0x7FFFFFFF));
    }
    // The event stays set from a Wake before the wait until a wait takes
    // it; input in the queue, old or new, ends the wait too.
    ::MsgWaitForMultipleObjectsEx(1, &woken_, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    DropWakeMessages();
  }

  void Wake() override {
    ::SetEvent(woken_);
    if (::HWND window = window_.load()) ::PostMessageA(window, kWakeMessage, 0, 0);
  }

  int ShowMessageBox(const AnsiString& text, const AnsiString& caption, UINT flags) override {
    if (presenter_.Assigned()) return presenter_.Present(text, caption, flags);
    return ::MessageBoxA(nullptr, text.c_str(), caption.c_str(), flags);
  }

  void DocumentChanged(TWebBrowser&) override {}

  void ProcessPending() override {
    EnsureWindow();
    ::MSG message;
    while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE) != 0) {
      if (message.message == kWakeMessage) continue;
      ::TranslateMessage(&message);
      ::DispatchMessageA(&message);
    }
  }

 private:
  // Made on the UI thread, on its first wait: a window belongs to the
  // thread that makes it, and none is made while the library loads.
  void EnsureWindow() {
    if (window_.load() != nullptr || windowFailed_) return;
    const HINSTANCE module = ThisModule();
    static const ATOM registered = RegisterQueueClass(module);
    ::HWND window = registered == 0 ? nullptr
                                    : ::CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0,
                                                        MessageOnlyParent(), nullptr, module, nullptr);
    // Without a window the event alone carries the wake-ups.
    windowFailed_ = window == nullptr;
    window_.store(window);
  }

  void DropWakeMessages() {
    ::MSG message;
    const ::HWND window = window_.load();
    if (window == nullptr) return;
    while (::PeekMessageA(&message, window, kWakeMessage, kWakeMessage, PM_REMOVE) != 0) {
    }
  }

  const PresenterSlot& presenter_;
  std::atomic<::HWND> window_{nullptr};
  bool windowFailed_ = false;  // UI thread only
  const ::HANDLE woken_;        // auto-reset
};

}  // namespace

std::unique_ptr<TApplicationBackend> NewWindowsBackend(const PresenterSlot& presenter) {
  return std::make_unique<WindowsBackend>(presenter);
}

}  // namespace vercano::platform::detail
