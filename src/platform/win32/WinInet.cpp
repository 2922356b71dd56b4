// The internet calls on WinINet: a session keeps what its requests are
// opened with, each request runs on its own asynchronous WinINet session.
#include "vercano/platform/WinInet.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "AsyncInternet.h"
#include "NeverDestroyed.h"
#include "Waits.h"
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

struct Session final : InternetHandleRecord {
  Session() : InternetHandleRecord(Kind::Session) {}
  win32::TAccess access;
  TTransferLimits limits = InternetSessionLimits();
};

struct Request final : InternetHandleRecord {
  Request(const Session& session)
      : InternetHandleRecord(Kind::Request),
        transfer(session.access, session.limits, [] { detail::ThrowIfShutDownOnWorker(); }) {}
  win32::AsyncRequest transfer;
};

// The handles given out and not yet closed, so that a stale or foreign
// pointer is refused instead of used.
class HandleTable {
 public:
  void Add(InternetHandleRecord* handle) {
    std::lock_guard lock(mutex_);
    live_.insert(handle);
  }
  bool Remove(InternetHandleRecord* handle) {
    std::lock_guard lock(mutex_);
    return live_.erase(handle) == 1;
  }
  template <typename T>
  T* Find(HINTERNET handle, InternetHandleRecord::Kind kind) {
    std::lock_guard lock(mutex_);
    if (handle == nullptr || !live_.contains(handle) || handle->kind != kind) return nullptr;
    return static_cast<T*>(handle);
  }

 private:
  std::mutex mutex_;
  std::unordered_set<InternetHandleRecord*> live_;
};

HandleTable& Handles() {
  // Never destroyed: a worker may close a handle while the process exits.
  static detail::NeverDestroyed<HandleTable> table;
  return table.get();
}

template <typename T>
HINTERNET Publish(std::unique_ptr<T> record) {
  T* handle = record.release();
  Handles().Add(handle);
  return handle;
}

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

BOOL InternetSetOptionA(HINTERNET sessionHandle, DWORD option, const void* buffer,
                        DWORD length) {
  auto* session = Handles().Find<Session>(sessionHandle, InternetHandleRecord::Kind::Session);
  if (session == nullptr || option != INTERNET_OPTION_TRANSFER_LIMITS || buffer == nullptr ||
      length != sizeof(TTransferLimits)) {
    return kFailure;
  }
  session->limits = *static_cast<const TTransferLimits*>(buffer);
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
  auto request = std::make_unique<Request>(*session);
  if (!request->transfer.Open(url, extra, (flags & INTERNET_FLAG_RELOAD) != 0)) return nullptr;
  return Publish(std::move(request));
}

BOOL InternetReadFile(HINTERNET handle, void* buffer, DWORD toRead, DWORD* read) {
  if (read != nullptr) *read = 0;
  auto* request = Handles().Find<Request>(handle, InternetHandleRecord::Kind::Request);
  if (request == nullptr || read == nullptr || (buffer == nullptr && toRead > 0)) return kFailure;
  std::size_t count = 0;
  if (!request->transfer.Read(buffer, toRead, count)) return kFailure;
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
