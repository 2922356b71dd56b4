/*
 * Keeps a small set of WinINet internet handles so that requests with the same access settings,
 * connect time-out and callback share one. Taking a session looks in the set first, and on a miss
 * opens a handle outside the lock and looks again before keeping it. Sessions are held by
 * shared_ptr, so one dropped from the set closes only when its last holder lets go. One mutex
 * guards the set and its closed flag.
 */
#include "InternetSessions.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "NeverDestroyed.h"

namespace vercano::platform::win32 {

InternetSession::InternetSession(const TAccess& access, ::DWORD connectTimeoutMs,
                                 StatusCallback callback) {
  const bool proxy = access.accessType == INTERNET_OPEN_TYPE_PROXY;
  handle_ = ::InternetOpenA(access.agent ? access.agent->c_str() : nullptr, access.accessType,
                            proxy ? access.proxy.c_str() : nullptr,
                            proxy ? access.proxyBypass.c_str() : nullptr, INTERNET_FLAG_ASYNC);
  if (handle_ == nullptr) return;
  // A handle without its callback could not report asynchronous completions, so failure here
  // leaves handle_ null, which TakeInternetSession turns into a null result.
  if (::InternetSetStatusCallbackA(handle_, callback) == INTERNET_INVALID_STATUS_CALLBACK) {
    ::InternetCloseHandle(handle_);
    handle_ = nullptr;
    return;
  }
  // Zero leaves WinINet's own connect time-out in place.
  if (connectTimeoutMs > 0) {
    ::InternetSetOptionA(handle_, INTERNET_OPTION_CONNECT_TIMEOUT, &connectTimeoutMs,
                         sizeof connectTimeoutMs);
  }
}

InternetSession::~InternetSession() {
  if (handle_ != nullptr) ::InternetCloseHandle(handle_);
}

namespace {

struct KeptSession {
  TAccess access;
  ::DWORD connectTimeoutMs = 0;
  InternetSession::StatusCallback callback = nullptr;
  std::shared_ptr<InternetSession> session;

  // The time-out and callback are set on the handle itself, so they must match as well as the
  // access. An absent agent does not equal an empty one.
  bool Serves(const TAccess& a, ::DWORD timeoutMs, InternetSession::StatusCallback cb) const {
    return connectTimeoutMs == timeoutMs && callback == cb && access.agent == a.agent &&
           access.accessType == a.accessType && access.proxy == a.proxy &&
           access.proxyBypass == a.proxyBypass;
  }
};

// The kept handles, the one used last at the back. Never destroyed: a
// worker may still open a request while the process exits, and closing a
// WinINet handle from the library's unloading would run under the loader's
// lock.
struct KeptSessions {
  std::mutex lock;
  std::vector<KeptSession> kept;
  bool closed = false;
};

KeptSessions& Kept() {
  static detail::NeverDestroyed<KeptSessions> kept;
  return kept.get();
}

// The kept handle serving these, or null; under the set's lock.
std::shared_ptr<InternetSession> FindKept(KeptSessions& sessions, const TAccess& access,
                                          ::DWORD connectTimeoutMs,
                                          InternetSession::StatusCallback callback) {
  const auto found =
      std::find_if(sessions.kept.begin(), sessions.kept.end(), [&](const KeptSession& k) {
        return k.Serves(access, connectTimeoutMs, callback);
      });
  if (found == sessions.kept.end()) return nullptr;
  // With A, B, C kept and B found, the order becomes A, C, B, so the front is the one unused
  // longest.
  std::rotate(found, found + 1, sessions.kept.end());  // now the one used last
  return sessions.kept.back().session;
}

}  // namespace

std::shared_ptr<InternetSession> TakeInternetSession(const TAccess& access,
                                                     ::DWORD connectTimeoutMs,
                                                     InternetSession::StatusCallback callback) {
  KeptSessions& sessions = Kept();
  {
    const std::lock_guard guard(sessions.lock);
    if (auto kept = FindKept(sessions, access, connectTimeoutMs, callback)) return kept;
  }
  // Made outside the lock: the system reads its settings meanwhile.
  auto made = std::make_shared<InternetSession>(access, connectTimeoutMs, callback);
  if (made->handle() == nullptr) return nullptr;
  // Declared before the guard, so it is destroyed after the guard has unlocked; the same holds for
  // made.
  std::shared_ptr<InternetSession> dropped;  // closed outside the lock
  const std::lock_guard guard(sessions.lock);
  // After closing, the session belongs to the caller alone and its handle closes with the last
  // reference.
  if (sessions.closed) return made;
  // Another thread kept one meanwhile: this one closes unused.
  if (auto kept = FindKept(sessions, access, connectTimeoutMs, callback)) return kept;
  if (sessions.kept.size() >= kMaxKeptSessions) {
    dropped = std::move(sessions.kept.front().session);
    sessions.kept.erase(sessions.kept.begin());
  }
  sessions.kept.push_back({access, connectTimeoutMs, callback, made});
  return made;
}

void ForgetInternetSession(const std::shared_ptr<InternetSession>& session) {
  KeptSessions& sessions = Kept();
  // Outlives the guard, so a handle whose last reference this is closes after the unlock.
  std::shared_ptr<InternetSession> dropped;
  const std::lock_guard guard(sessions.lock);
  std::erase_if(sessions.kept, [&](KeptSession& k) {
    if (k.session != session) return false;
    dropped = std::move(k.session);
    return true;
  });
}

void CloseKeptInternetSessions() {
  KeptSessions& sessions = Kept();
  std::vector<KeptSession> dropped;
  {
    const std::lock_guard guard(sessions.lock);
    // Set under the same lock as the swap, so a thread still opening a handle cannot add it
    // afterwards.
    sessions.closed = true;
    dropped.swap(sessions.kept);
  }
}

std::size_t KeptInternetSessionCount() {
  KeptSessions& sessions = Kept();
  const std::lock_guard guard(sessions.lock);
  return sessions.kept.size();
}

}  // namespace vercano::platform::win32
