// The internet calls on WinINet: a session keeps what its requests are
// opened with (a record, no WinINet session of its own); each request runs
// on the kept asynchronous internet handle for that (InternetSessions.h).
#include "vercano/platform/WinInet.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "AsyncInternet.h"
#include "InternetHandles.h"
#include "NeverDestroyed.h"
#include "TransferFailures.h"
#include "ThreadOwned.h"
#include "Threads.h"
#include "WebAddress.h"

namespace vercano::platform {

// The requests whose waits a Cancel must wake, and the flag it sets.
struct TInternetCancel::Impl {
  std::atomic<bool> cancelled{false};
  std::mutex lock;
  std::vector<win32::AsyncRequest*> waiting;
};

TInternetCancel::TInternetCancel() : impl_(std::make_unique<Impl>()) {}
TInternetCancel::~TInternetCancel() = default;

void TInternetCancel::Cancel() {
  impl_->cancelled.store(true);
  // A request leaves the list (under this lock) before it goes, so every
  // request woken here is alive.
  const std::lock_guard guard(impl_->lock);
  for (win32::AsyncRequest* request : impl_->waiting) request->Wake();
}

bool TInternetCancel::Cancelled() const { return impl_->cancelled.load(); }

namespace {

constexpr BOOL kSuccess = 1;
constexpr BOOL kFailure = 0;

// Leaves a request's wait when its session's cancel has run.
struct CancelledByHost {};

struct Session final : InternetHandleRecord {
  Session() : InternetHandleRecord(Kind::Session) {}
  win32::TAccess access;
  TTransferLimits limits = InternetSessionLimits();
  TInternetCancel::Impl* cancel = nullptr;
};

// Puts a request on its cancel's list while it lives, so that a Cancel
// wakes its waits.
class CancelWatch {
 public:
  CancelWatch(TInternetCancel::Impl* cancel, win32::AsyncRequest& request)
      : cancel_(cancel), request_(&request) {
    if (cancel_ == nullptr) return;
    const std::lock_guard guard(cancel_->lock);
    cancel_->waiting.push_back(request_);
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  ~CancelWatch() {
    if (cancel_ == nullptr) return;
    const std::lock_guard guard(cancel_->lock);
    std::erase(cancel_->waiting, request_);
  }

 private:
  TInternetCancel::Impl* cancel_;
  win32::AsyncRequest* request_;
};

struct Request final : InternetHandleRecord {
  explicit Request(const Session& session)
      : InternetHandleRecord(Kind::Request),
        transfer(session.access, session.limits,
                 [cancel = session.cancel] {
                   detail::ThrowIfShutDownOnWorker();
                   // Tested in every wait after the request is on the
                   // cancel's list: a Cancel is either seen here or wakes
                   // the wait.
                   if (cancel != nullptr && cancel->cancelled.load()) throw CancelledByHost();
                 }),
        watch(session.cancel, transfer) {}
  // Declared in this order: the request leaves the cancel's list before
  // it goes.
  win32::AsyncRequest transfer;
  CancelWatch watch;
};

// The calling thread's last failure, told by InternetLastFailure.
std::string& LastFailure() { return detail::ThreadOwned<std::string>(); }

std::string GivenUp() {
  return detail::FaultWords(detail::TTransferFault::GivenUp, TTransferLimits{}, false);
}

HINTERNET Failed(std::string why) {
  LastFailure() = std::move(why);
  return nullptr;
}

using detail::Handles;
using detail::Publish;

}  // namespace

HINTERNET InternetOpenA(const char* agent, DWORD accessType, const char* proxyName,
                        const char* proxyBypass, DWORD /*flags: every call blocks*/) {
  if (!detail::AccessTypeAccepted(accessType, proxyName)) return nullptr;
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
  if (session == nullptr) return kFailure;
  return detail::TakeSessionOption(*session, option, buffer, length) ? kSuccess : kFailure;
}

std::string InternetLastFailure() { return LastFailure(); }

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
  if (session == nullptr) return Failed("no internet session");
  if (url == nullptr || !detail::IsWebAddress(url)) {
    return Failed(std::string(detail::kNotWebAddressWords));
  }
  if (session->cancel != nullptr && session->cancel->cancelled.load()) return Failed(GivenUp());
  if (!detail::SplitWebAddress(url)) return Failed("cannot start the request");
  std::string extra;
  if (headers != nullptr) {
    extra.assign(headers, headersLength == static_cast<DWORD>(-1) ? std::strlen(headers)
                                                                  : headersLength);
    while (!extra.empty() && extra.back() == '\0') extra.pop_back();
  }
  // The host's own addresses send their credentials; one a server's reply
  // gave is opened with INTERNET_FLAG_NO_AUTH and sends none.
  const auto credentials = (flags & INTERNET_FLAG_NO_AUTH) != 0 ? win32::TCredentials::Drop
                                                                : win32::TCredentials::Send;
  auto request = std::make_unique<Request>(*session);
  try {
    if (!request->transfer.Open(url, extra, (flags & INTERNET_FLAG_RELOAD) != 0, credentials)) {
      return Failed(request->transfer.FailureWords());
    }
  } catch (const CancelledByHost&) {
    return Failed(GivenUp());
  }
  LastFailure().clear();
  return Publish(std::move(request));
}

BOOL InternetReadFile(HINTERNET handle, void* buffer, DWORD toRead, DWORD* read) {
  if (read != nullptr) *read = 0;
  auto* request = Handles().Find<Request>(handle, InternetHandleRecord::Kind::Request);
  if (request == nullptr || read == nullptr || (buffer == nullptr && toRead > 0)) return kFailure;
  std::size_t count = 0;
  LastFailure().clear();
  try {
    if (!request->transfer.Read(buffer, toRead, count)) {
      LastFailure() = request->transfer.FailureWords();
      return kFailure;
    }
  } catch (const CancelledByHost&) {
    LastFailure() = GivenUp();
    return kFailure;
  }
  *read = static_cast<DWORD>(count);
  return kSuccess;
}

BOOL InternetCloseHandle(HINTERNET handle) {
  return detail::FreeHandle(handle) ? kSuccess : kFailure;
}

}  // namespace vercano::platform
