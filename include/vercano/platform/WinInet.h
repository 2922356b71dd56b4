// Stand-ins for the internet access operations: sessions with an agent
// name, opening an address, and pulling its body in pieces.
#pragma once

#include <memory>

#include "vercano/platform/Windows.h"

namespace vercano::platform {

struct InternetHandleRecord;
using HINTERNET = InternetHandleRecord*;

inline constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
inline constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000u;

// A session; every request opened on it sends agent as its User-Agent.
// Access type PRECONFIG uses the system's proxy settings (the proxy
// environment). Null when it cannot be made.
HINTERNET InternetOpenA(const char* agent, DWORD accessType, const char* proxyName,
                        const char* proxyBypass, DWORD flags);

// Opens an http or https address on the session and returns once the
// reply's headers have arrived, whatever its status; null when nothing can
// be read (null session, another scheme, bad address, unreachable server).
// INTERNET_FLAG_RELOAD: the reply never comes from a cache.
HINTERNET InternetOpenUrlA(HINTERNET session, const char* url, const char* headers,
                           DWORD headersLength, DWORD flags, DWORD_PTR context);

// Places up to toRead of the next body bytes in buffer and their count in
// *read. Success with 0 bytes at the end of the body; failure (0) when the
// transfer breaks.
BOOL InternetReadFile(HINTERNET request, void* buffer, DWORD toRead, DWORD* read);

// Releases a session or a request handle. Null is accepted.
BOOL InternetCloseHandle(HINTERNET handle);

struct InternetHandleCloser {
  void operator()(HINTERNET handle) const { InternetCloseHandle(handle); }
};
// Owner of a session or request handle.
using TInternetHandle = std::unique_ptr<InternetHandleRecord, InternetHandleCloser>;

}  // namespace vercano::platform
