// Stand-ins for the internet access operations: sessions with an agent
// name, opening an address, and pulling its body in pieces.
#pragma once

#include "vercano/Export.h"

#include <memory>
#include <string>

#include "vercano/platform/Transfer.h"
#include "vercano/platform/Windows.h"

#include "vercano/platform/SystemNamesBegin.h"

namespace vercano::platform {

struct InternetHandleRecord;
using HINTERNET = InternetHandleRecord*;

// Access types: the system's proxy settings (the proxy environment), no
// proxy at all, or the proxy given to InternetOpenA.
inline constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
inline constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
inline constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;
inline constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000u;
inline constexpr DWORD INTERNET_FLAG_NO_AUTH = 0x00040000u;

// A session; every request opened on it sends agent as its User-Agent.
// Access type PRECONFIG uses the system's proxy settings (the proxy
// environment); PROXY needs proxyName, and proxyBypass lists the hosts
// reached directly. Null when it cannot be made (also for an unknown
// access type). Every call on the session blocks; flags are not used.
VERCANO_PLATFORM_API HINTERNET InternetOpenA(const char* agent, DWORD accessType, const char* proxyName,
                        const char* proxyBypass, DWORD flags);

// What a new session's requests keep to: a 20 s connect time-out and the
// other defaults of TTransferLimits.
inline TTransferLimits InternetSessionLimits() {
  TTransferLimits limits;
  limits.ConnectTimeoutSeconds = 20;
  return limits;
}

// This layer's own session option: buffer points to a TTransferLimits
// (length its size) that every request opened on the session from then on
// keeps to, instead of InternetSessionLimits().
inline constexpr DWORD INTERNET_OPTION_TRANSFER_LIMITS = 0x56430001u;

// Cuts the transfers of the sessions it is set on (INTERNET_OPTION_CANCEL):
// once Cancel has run, a request in progress on them fails at once (its
// wait wakes, it does not poll) and no new one opens. It must outlive the
// sessions and every request opened on them. Cancel is for any thread.
class VERCANO_PLATFORM_API TInternetCancel {
 public:
  TInternetCancel();
  ~TInternetCancel();
  TInternetCancel(const TInternetCancel&) = delete;
  TInternetCancel& operator=(const TInternetCancel&) = delete;

  void Cancel();
  bool Cancelled() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// This layer's own session option: buffer points to a TInternetCancel
// (length its size) whose Cancel cuts every request on the session.
inline constexpr DWORD INTERNET_OPTION_CANCEL = 0x56430002u;

// Sets an option of a session; failure (0) for an unknown option, a
// wrong length or a handle that is not an open session.
VERCANO_PLATFORM_API BOOL InternetSetOptionA(HINTERNET session, DWORD option, const void* buffer, DWORD length);

// Opens an http or https address on the session and returns once the
// reply's headers have arrived, whatever its status; null when nothing can
// be read (null session, another scheme, bad address, unreachable server,
// a redirect to another scheme, a time-out); InternetLastFailure then
// says why. Redirects over http and https are followed. A user name
// and password in the address are sent as HTTP Basic credentials to its
// host (never to another host, port or scheme a redirect leads to).
// headers: extra request header lines separated by CR LF, headersLength
// bytes of them ((DWORD)-1: up to the zero byte).
// INTERNET_FLAG_RELOAD: the reply never comes from a cache.
// INTERNET_FLAG_NO_AUTH: no credentials are sent, whatever the address
// carries (for addresses a server's reply gave).
// On a worker thread, raises EApplicationShutdown once the application
// shuts down while it waits.
VERCANO_PLATFORM_API HINTERNET InternetOpenUrlA(HINTERNET session, const char* url, const char* headers,
                           DWORD headersLength, DWORD flags, DWORD_PTR context);

// Places up to toRead of the next body bytes in buffer and their count in
// *read, waiting until toRead bytes are there or the body has ended.
// Success with 0 bytes at the end of the body; failure (0) when the
// transfer breaks or runs past the session's time bounds (bytes that
// arrived before the break are read first)
// and for a handle that is not an open request. On a worker thread,
// raises EApplicationShutdown once the application shuts down while it
// waits.
VERCANO_PLATFORM_API BOOL InternetReadFile(HINTERNET request, void* buffer, DWORD toRead, DWORD* read);

// Releases a session or a request handle (an unfinished transfer is
// abandoned); session and requests may be closed in either order. Null is
// accepted; a handle that is not open gives failure (0).
VERCANO_PLATFORM_API BOOL InternetCloseHandle(HINTERNET handle);

// Why the calling thread's last InternetOpenUrlA or InternetReadFile
// failed, in plain words ("connection refused", "timed out after 20 s",
// "no data for 30 s", "given up"); empty when the last one succeeded.
VERCANO_PLATFORM_API std::string InternetLastFailure();

// HttpQueryInfoA's one query here: the reply's HTTP status, as a number
// (with HTTP_QUERY_FLAG_NUMBER, into a DWORD) or as decimal text.
inline constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
inline constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000u;

// Copies the queried value of an open request into buffer; *length holds
// the buffer's size and gets the value's. Failure (0) for another query, a
// handle that is not an open request or a buffer too small.
VERCANO_PLATFORM_API BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, void* buffer,
                                         DWORD* length, DWORD* index);

struct VERCANO_PLATFORM_API InternetHandleCloser {
  void operator()(HINTERNET handle) const { InternetCloseHandle(handle); }
};
// Owner of a session or request handle.
using TInternetHandle = std::unique_ptr<InternetHandleRecord, InternetHandleCloser>;

}  // namespace vercano::platform

#include "vercano/platform/SystemNamesEnd.h"
