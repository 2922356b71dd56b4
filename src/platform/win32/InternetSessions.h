// Internal to the Win32 backend: the asynchronous WinINet internet handles
// the requests are opened on. Making one costs the system a session of its
// own (its settings read anew), so one is kept per way of reaching the
// servers and shared by every request that reaches them so, on any thread;
// a request then costs a request, not a session.
#pragma once

#include <cstddef>
#include <memory>

#include "AsyncInternet.h"
#include "WindowsApi.h"

namespace vercano::platform::win32 {

// How many internet handles are kept at most; the one used least lately
// is let go first (closed once its last request has ended).
inline constexpr std::size_t kMaxKeptSessions = 8;

// An asynchronous WinINet internet handle with its status callback set,
// closed when the last request on it and the kept set have let go of it.
class InternetSession {
 public:
  using StatusCallback = ::INTERNET_STATUS_CALLBACK;
  // handle() is null when the system refused one.
  InternetSession(const TAccess& access, ::DWORD connectTimeoutMs, StatusCallback callback);
  ~InternetSession();
  InternetSession(const InternetSession&) = delete;
  InternetSession& operator=(const InternetSession&) = delete;

  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

// The kept internet handle for access and this connect time-out (0: the
// system's own), made when none is kept. Null when the system refused one.
// Once the kept handles have been closed, each call makes one that only
// its holders keep.
std::shared_ptr<InternetSession> TakeInternetSession(const TAccess& access,
                                                     ::DWORD connectTimeoutMs,
                                                     InternetSession::StatusCallback callback);

// Lets a kept handle go, so no new request is opened on it: a request left
// a call pending on it that only the handle's close ends.
void ForgetInternetSession(const std::shared_ptr<InternetSession>& session);

// Lets every kept handle go (each closes once its last request has
// ended); from then on none is kept. The application's shutdown calls it
// once its workers have ended.
void CloseKeptInternetSessions();

// How many are kept now: for tests.
std::size_t KeptInternetSessionCount();

}  // namespace vercano::platform::win32
