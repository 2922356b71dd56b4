// The internet calls on WinINet: a session keeps what its requests are
// opened with, each request runs on its own asynchronous WinINet session.
#include "vercano/platform/WinInet.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "AsyncInternet.h"
#include "InternetHandles.h"
#include "NeverDestroyed.h"
#include "Threads.h"
#include "WebAddress.h"

namespace vercano::platform {

// Base of both kinds of handle. A request copies what it needs from its
// session, so the two may be closed in either order.
struct InternetHandleRecord {
  enum class Kind { Session, Request };
  explicit InternetHandleRecord(Kind what) : kind(what) {}
  virtual ~InternetHandleRecord() = default;
  InternetHandleRecord(const InternetHandleRecord&) = delete;
  InternetHandleRecord& operator=(const InternetHandleRecord&) = delete;
  const Kind kind;
};

namespace {

constexpr BOOL kSuccess = 1;
constexpr BOOL kFailure = 0;

// Leaves a request's wait when its session's cancel has run.
struct CancelledByHost {};

struct Session final : InternetHandleRecord {
  Session() : InternetHandleRecord(Kind::Session) {}
  win32::TAccess access;
  TTransferLimits limits = InternetSessionLimits();
  const TInternetCancel* cancel = nullptr;
};

struct Request final : InternetHandleRecord {
  Request(const Session& session)
      : InternetHandleRecord(Kind::Request),
        transfer(session.access, session.limits, [cancel = session.cancel] {
          detail::ThrowIfShutDownOnWorker();
          // Looked at every slice of a wait (50 ms), not woken at once.
          if (cancel != nullptr && cancel->Cancelled()) throw CancelledByHost();
        }) {}
  win32::AsyncRequest transfer;
};

thread_local std::string lastFailure;

std::string Describe(win32::TFailure failure, const TTransferLimits& limits) {
  switch (failure) {
    case win32::TFailure::Stalled: return "no data for " + std::to_string(limits.StallTimeoutSeconds) + " s";
    case win32::TFailure::TimedOut: return "timed out";
    case win32::TFailure::TooSlow: return "too slow";
    case win32::TFailure::Redirect: return "redirect to a forbidden address";
    case win32::TFailure::Broken: return "transfer broken";
    case win32::TFailure::Refused: return "cannot connect";
    case win32::TFailure::None: break;
  }
  return "failed";
}

using detail::Handles;
using detail::Publish;

}  // namespace

HINTERNET InternetOpenA(const char* agent, DWORD accessType, const char* proxyName,
                        const char* proxyBypass, DWORD /*flags: every call blocks*/) {
  if (accessType != INTERNET_OPEN_TYPE_PRECONFIG && accessType != INTERNET_OPEN_TYPE_DIRECT &&
      accessType != INTERNET_OPEN_TYPE_PROXY) {
    return nullptr;
  }
  if (accessType == INTERNET_OPEN_TYPE_PROXY && (proxyName == nullptr || *proxyName == '\0')) {
    return nullptr;
  }
  auto session = std::make_unique<Session>();
  if (agent != nullptr) session->access.agent = agent;
  session->access.accessType = accessType;
  if (accessType == INTERNET_OPEN_TYPE_PROXY) {
    session->access.proxy = proxyName;
    if (proxyBypass != nullptr) session->access.proxyBypass = proxyBypass;
  }
  return Publish(std::move(session));
}

struct TInternetCancel::Impl {
  std::atomic<bool> cancelled{false};
};

TInternetCancel::TInternetCancel() : impl_(std::make_unique<Impl>()) {}
TInternetCancel::~TInternetCancel() = default;
void TInternetCancel::Cancel() { impl_->cancelled.store(true); }
bool TInternetCancel::Cancelled() const { return impl_->cancelled.load(); }

BOOL InternetSetOptionA(HINTERNET sessionHandle, DWORD option, const void* buffer,
                        DWORD length) {
  auto* session = Handles().Find<Session>(sessionHandle, InternetHandleRecord::Kind::Session);
  if (session == nullptr || buffer == nullptr) return kFailure;
  if (option == INTERNET_OPTION_TRANSFER_LIMITS && length == sizeof(TTransferLimits)) {
    session->limits = *static_cast<const TTransferLimits*>(buffer);
    return kSuccess;
  }
  if (option == INTERNET_OPTION_CANCEL && length == sizeof(TInternetCancel)) {
    session->cancel = static_cast<const TInternetCancel*>(buffer);
    return kSuccess;
  }
  return kFailure;
}

std::string InternetLastFailure() { return lastFailure; }

BOOL HttpQueryInfoA(HINTERNET handle, DWORD infoLevel, void* buffer, DWORD* length,
                    DWORD* /*index*/) {
  auto* request = Handles().Find<Request>(handle, InternetHandleRecord::Kind::Request);
  if (request == nullptr || buffer == nullptr || length == nullptr ||
      (infoLevel & ~HTTP_QUERY_FLAG_NUMBER) != HTTP_QUERY_STATUS_CODE) {
    return kFailure;
  }
  const int status = request->transfer.Status();
  if ((infoLevel & HTTP_QUERY_FLAG_NUMBER) != 0) {
    if (*length < sizeof(DWORD)) return kFailure;
    *static_cast<DWORD*>(buffer) = static_cast<DWORD>(status);
    *length = sizeof(DWORD);
    return kSuccess;
  }
  const std::string text = std::to_string(status);
  if (*length < text.size() + 1) return kFailure;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *length = static_cast<DWORD>(text.size());
  return kSuccess;
}

HINTERNET InternetOpenUrlA(HINTERNET sessionHandle, const char* url, const char* headers,
                           DWORD headersLength, DWORD flags, DWORD_PTR /*context*/) {
  detail::ThrowIfShutDownOnWorker();
  auto* session = Handles().Find<Session>(sessionHandle, InternetHandleRecord::Kind::Session);
  if (session == nullptr || url == nullptr || !detail::IsWebAddress(url)) return nullptr;
  std::string extra;
  if (headers != nullptr) {
    extra.assign(headers, headersLength == static_cast<DWORD>(-1) ? std::strlen(headers)
                                                                  : headersLength);
    while (!extra.empty() && extra.back() == '\0') extra.pop_back();
  }
  lastFailure.clear();
  if (session->cancel != nullptr && session->cancel->Cancelled()) {
    lastFailure = "given up";
    return nullptr;
  }
  auto request = std::make_unique<Request>(*session);
  try {
    if (!request->transfer.Open(url, extra, (flags & INTERNET_FLAG_RELOAD) != 0)) {
      lastFailure = Describe(request->transfer.Failure(), session->limits);
      return nullptr;
    }
  } catch (const CancelledByHost&) {
    lastFailure = "given up";
    return nullptr;
  }
  return Publish(std::move(request));
}

BOOL InternetReadFile(HINTERNET handle, void* buffer, DWORD toRead, DWORD* read) {
  if (read != nullptr) *read = 0;
  auto* request = Handles().Find<Request>(handle, InternetHandleRecord::Kind::Request);
  if (request == nullptr || read == nullptr || (buffer == nullptr && toRead > 0)) return kFailure;
  std::size_t count = 0;
  lastFailure.clear();
  try {
    if (!request->transfer.Read(buffer, toRead, count)) {
      lastFailure = Describe(request->transfer.Failure(), InternetSessionLimits());
      return kFailure;
    }
  } catch (const CancelledByHost&) {
    lastFailure = "given up";
    return kFailure;
  }
  *read = static_cast<DWORD>(count);
  return kSuccess;
}

BOOL InternetCloseHandle(HINTERNET handle) {
  if (handle == nullptr) return kSuccess;
  if (!Handles().Remove(handle)) return kFailure;
  delete handle;  // the record was made by Publish, which released its owner
  return kSuccess;
}

}  // namespace vercano::platform
