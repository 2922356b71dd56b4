// Keeps Wine's desktop open while the Windows tests run. Wine closes the
// desktop (and its explorer process) a few seconds after the last process
// with a window ends; without a display, the next process's first window
// then waits ten seconds for a new one. scripts/test starts this program
// after warming the prefix and ends it with the Wine server.
#include <windows.h>

int main() {
  // A message-only window is enough to hold the desktop.
  HWND window = ::CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  ::GetModuleHandleA(nullptr), nullptr);
  if (window == nullptr) return 1;
  MSG message;
  while (::GetMessageA(&message, nullptr, 0, 0) > 0) ::DispatchMessageA(&message);
  return 0;
}
