// Stand-ins for the few Win32 types, messages and calls the logic uses.
#pragma once

#include "vercano/Export.h"

#include <cstdint>

#include "vercano/platform/SystemNamesBegin.h"

namespace vercano::platform {

using BOOL = int;
using UINT = std::uint32_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using DWORD_PTR = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// A window of the UI thread, by number; 0 names no window. A message sent
// or posted to a window that no longer exists is dropped.
using HWND = std::uint64_t;

struct VERCANO_PLATFORM_API MSG {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;
};

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_SYSKEYDOWN = 0x0104;
inline constexpr UINT WM_SYSKEYUP = 0x0105;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_MBUTTONDOWN = 0x0207;
inline constexpr UINT WM_MOUSEWHEEL = 0x020A;
inline constexpr UINT WM_USER = 0x0400;

// Message box flags and results.
inline constexpr UINT MB_OK = 0x0000;
inline constexpr int IDOK = 1;

// A wait without a time limit.
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

// Blocks the calling thread for ms milliseconds (INFINITE: until the
// application shuts down). The thread is not woken before then. On a
// worker thread (TThread) it raises EApplicationShutdown as soon as the
// application has shut down, so no worker sleeps through the end of the
// process.
VERCANO_PLATFORM_API void Sleep(DWORD ms);

// Creates one directory whose parent exists. The security attributes must
// be null. Non-zero on success.
VERCANO_PLATFORM_API BOOL CreateDirectoryA(const char* pathName, void* securityAttributes);

// Delivers the message to the window's procedure and returns its result.
// Called on the UI thread it runs at once; from another thread it waits
// until the UI thread has handled it (0 when the application has shut
// down or the window does not exist).
VERCANO_PLATFORM_API LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Queues the message on the application's queue, to be taken by its loop
// (passing the message hook) and dispatched to the window. Non-zero when
// queued.
VERCANO_PLATFORM_API BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace vercano::platform

#include "vercano/platform/SystemNamesEnd.h"
