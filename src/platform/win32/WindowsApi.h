// Internal to the Win32 backend: the one header that includes the
// system's own headers. Their macros that rename or stand for names of the
// framework layer are undone here, so this header can be included beside
// the layer's public headers in either order.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

// clang-format off: winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wininet.h>
// clang-format on

// The layer has members and functions of these names; the system's
// headers make them macros for their A or W forms.
#undef MessageBox
#undef DeleteFile
// The layer's IN_ADDR has a plain s_addr; the system's is reached as
// S_un.S_addr here.
#undef s_addr
