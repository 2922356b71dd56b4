#include "vercano/platform/WinInet.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "InternetHandles.h"
#include "NeverDestroyed.h"
#include "Threads.h"
#include "CurlSupport.h"
#include "TransferEngine.h"
#include "TransferPool.h"
#include "vercano/platform/Classes.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/SysUtils.h"

namespace vercano::platform {

namespace cs = curlsupport;

// The parkers of the threads whose waits a Cancel must wake, and the flag
// it sets.
struct TInternetCancel::Impl {
  std::atomic<bool> cancelled{false};
  std::mutex lock;
  std::vector<detail::Parker*> waiting;
};

TInternetCancel::TInternetCancel() : impl_(std::make_unique<Impl>()) {}
TInternetCancel::~TInternetCancel() = default;

void TInternetCancel::Cancel() {
  impl_->cancelled.store(true);
  // Parkers are never freed; at worst one woken here belongs to a thread
  // that has moved on, which takes it as a spurious wake-up.
  const std::lock_guard guard(impl_->lock);
  for (detail::Parker* parker : impl_->waiting) parker->Unpark();
}

bool TInternetCancel::Cancelled() const { return impl_->cancelled.load(); }

namespace {

// The write callback stops taking bytes (pauses the transfer) once this
// much of the body waits to be read, so a slow reader holds little.
constexpr std::size_t kHighWater = 256 * 1024;

constexpr BOOL kSuccess = 1;
constexpr BOOL kFailure = 0;

bool IsLocationHeader(std::string_view line) {
  constexpr std::string_view name = "location:";
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

struct Session final : InternetHandleRecord {
  Session() : InternetHandleRecord(Kind::Session) {}
  std::optional<std::string> agent;
  DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG;
  std::string proxy;
  std::string proxyBypass;
  TTransferLimits limits = InternetSessionLimits();
  TInternetCancel::Impl* cancel = nullptr;
};

struct Request final : InternetHandleRecord {
  Request() : InternetHandleRecord(Kind::Request) {}

  // Declared in this order so that the transfer is taken back first (the
  // flight is the last member), then the kept handle goes back to the pool
  // (its options reset), then the header lines, the error buffer (written
  // on the driving thread, read once the transfer has finished) and the
  // parsed address it pointed to.
  cs::UrlHandle address;
  char error[CURL_ERROR_SIZE] = {};
  cs::HeaderList headers;
  cs::SlotLease slot;
  cs::StallWatch stall;

  // Filled by the callbacks on the driving thread, under the flight's
  // lock. Body bytes delivered and not yet read: pending[readFrom..].
  std::string pending;
  std::size_t readFrom = 0;
  bool paused = false;
  // Set by the header callback once a final reply's header block ended.
  bool headersComplete = false;
  bool blockHasLocation = false;
  long status = 0;  // the final reply's HTTP status, once its headers are in

  // The caller's alone.
  std::optional<CURLcode> result;  // set when the transfer has finished
  // Copied from the session, which may close first.
  TTransferLimits limits;
  TInternetCancel::Impl* cancel = nullptr;
  bool cancelled = false;  // the transfer was cut by its cancel

  // Last: taken back first, before anything its callbacks touch goes.
  std::optional<cs::Flight> flight;

  std::size_t Available() const { return pending.size() - readFrom; }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto& request = *static_cast<Request*>(self);
    const size_t length = size * count;
    {
      const std::lock_guard guard(request.flight->Lock());
      request.headersComplete = true;
      if (request.Available() >= kHighWater) {
        request.paused = true;
        request.stall.Hold();
        return CURL_WRITEFUNC_PAUSE;  // libcurl keeps these bytes and offers them again
      }
      if (request.readFrom > 0 && request.readFrom >= request.pending.size() / 2) {
        request.pending.erase(0, request.readFrom);
        request.readFrom = 0;
      }
      request.pending.append(data, length);
    }
    request.flight->Notify();
    return length;
  }

  // Tells the end of each header block; a block ends the wait in OpenUrl
  // unless it is an interim (1xx) reply or a redirect libcurl follows.
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto& request = *static_cast<Request*>(self);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (line.size() >= 9 && line.compare(0, 5, "HTTP/") == 0) {
      request.blockHasLocation = false;
    } else if (IsLocationHeader(line)) {
      request.blockHasLocation = true;
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(request.slot.Easy(), CURLINFO_RESPONSE_CODE, &status);
      const bool interim = status >= 100 && status < 200;
      const bool followed = status >= 300 && status < 400 && request.blockHasLocation;
      if (!interim && !followed) {
        {
          const std::lock_guard guard(request.flight->Lock());
          request.headersComplete = true;
          request.status = status;
        }
        request.flight->Notify();
      }
    }
    return length;
  }
};

using detail::Handles;
using detail::Publish;

// Puts the calling thread's parker on its cancel's list while it waits on
// a transfer, so that a Cancel wakes its wait.
class CancelWatch {
 public:
  explicit CancelWatch(TInternetCancel::Impl* cancel)
      : cancel_(cancel), parker_(&detail::ThisThreadParker()) {
    if (cancel_ == nullptr) return;
    const std::lock_guard guard(cancel_->lock);
    cancel_->waiting.push_back(parker_);
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  ~CancelWatch() {
    if (cancel_ == nullptr) return;
    const std::lock_guard guard(cancel_->lock);
    // One entry only: the same thread may wait on two requests of a session.
    const auto entry = std::find(cancel_->waiting.begin(), cancel_->waiting.end(), parker_);
    if (entry != cancel_->waiting.end()) cancel_->waiting.erase(entry);
  }
  // Tested after the parker is on the list: a Cancel either is seen here
  // or wakes the wait that follows.
  bool Cancelled() const { return cancel_ != nullptr && cancel_->cancelled.load(); }

 private:
  TInternetCancel::Impl* cancel_;
  detail::Parker* parker_;
};

bool ShutDownOnWorker() { return detail::OnWorker() && detail::ShutdownStarted(); }

// Waits until ready() holds (under the flight's lock) or the transfer has
// finished; a cancel or a shutdown takes the transfer back at once.
template <typename Ready>
void DriveUntil(Request& request, Ready ready) {
  cs::Flight& flight = *request.flight;
  const CancelWatch watch(request.cancel);
  while (!request.result) {
    if (watch.Cancelled()) {
      flight.Stop();
      request.cancelled = true;
      request.result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (ShutDownOnWorker()) {
      // A worker blocked in the network must let the application end.
      flight.Stop();
      throw EApplicationShutdown();
    }
    bool resume = false;
    {
      const std::lock_guard guard(flight.Lock());
      if (request.paused) {
        // The reader took bytes: the pause was its doing, not the server's.
        request.paused = false;
        resume = true;
      }
    }
    if (resume) {
      request.stall.Restart();
      flight.Resume();
    }
    const auto outcome = flight.Wait(ready, [&] { return watch.Cancelled() || ShutDownOnWorker(); },
                                     detail::Parker::Deadline());
    if (outcome == cs::Flight::Outcome::Ready) return;
    if (outcome == cs::Flight::Outcome::Finished) {
      request.result = flight.Result().value_or(CURLE_FAILED_INIT);
    }
  }
}

bool AddRequestHeaders(Request& request, const char* headers, DWORD headersLength) {
  if (headers == nullptr) return true;
  const std::size_t length =
      headersLength == static_cast<DWORD>(-1) ? std::strlen(headers) : headersLength;
  std::string_view rest(headers, length);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string line(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.pop_back();
    if (!line.empty() && !cs::AppendHeader(request.headers, line.c_str())) return false;
  }
  return true;
}

std::unique_ptr<Request> StartRequest(const Session& session, const char* url,
                                      const char* headers, DWORD headersLength, DWORD flags) {
  auto request = std::make_unique<Request>();
  request->limits = session.limits;
  request->cancel = session.cancel;
  // Kept handles: the connection an earlier request left open to this
  // server serves this one. Out of memory or descriptors, the request
  // fails as an unreachable server would.
  request->slot = cs::TakeTransferSlot();
  if (!request->slot) return nullptr;
  CURL* easy = request->slot.Easy();

  if (!AddRequestHeaders(*request, headers, headersLength)) return nullptr;
  if ((flags & INTERNET_FLAG_RELOAD) != 0 &&
      (!cs::AppendHeader(request->headers, "Cache-Control: no-cache") ||
       !cs::AppendHeader(request->headers, "Pragma: no-cache"))) {
    return nullptr;
  }

  // The host's own addresses send their credentials; one a server's reply
  // gave is opened with INTERNET_FLAG_NO_AUTH and sends none.
  const auto credentials =
      (flags & INTERNET_FLAG_NO_AUTH) != 0 ? cs::Credentials::Drop : cs::Credentials::Send;
  bool prepared = cs::ApplyWebOptions(easy, url, credentials, session.limits, request->stall,
                                      request->address) ==
                      CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request->headers.get()) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, request->error) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Request::OnBody) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_WRITEDATA, request.get()) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Request::OnHeader) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_HEADERDATA, request.get()) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, cs::kMaxIdleAge.count()) == CURLE_OK;
  if (prepared && session.agent) {
    prepared = curl_easy_setopt(easy, CURLOPT_USERAGENT, session.agent->c_str()) == CURLE_OK;
  }
  if (prepared && session.accessType == INTERNET_OPEN_TYPE_DIRECT) {
    prepared = curl_easy_setopt(easy, CURLOPT_NOPROXY, "*") == CURLE_OK;
  } else if (prepared && session.accessType == INTERNET_OPEN_TYPE_PROXY) {
    prepared = curl_easy_setopt(easy, CURLOPT_PROXY, session.proxy.c_str()) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_NOPROXY, session.proxyBypass.c_str()) == CURLE_OK;
  }
  // PRECONFIG: libcurl reads the proxy environment itself.
  if (!prepared) return nullptr;

  request->flight.emplace(easy);
  if (!request->flight->Started()) return nullptr;
  return request;
}

// The calling thread's last failure, for InternetLastFailure.
thread_local std::string lastFailure;

// A failed transfer in plain words: what the limits cut, or what the
// connection said.
std::string DescribeFailure(const Request& request) {
  if (request.cancelled) {
    return detail::FaultWords(detail::TTransferFault::GivenUp, request.limits, false);
  }
  return cs::FailureCause(request.slot.Easy(), request.result.value_or(CURLE_OK), request.error,
                          request.stall, request.limits);
}

HINTERNET Failed(std::string why) {
  lastFailure = std::move(why);
  return nullptr;
}

}  // namespace

HINTERNET InternetOpenA(const char* agent, DWORD accessType, const char* proxyName,
                        const char* proxyBypass, DWORD /*flags: every call blocks*/) {
  if (!detail::AccessTypeAccepted(accessType, proxyName)) return nullptr;
  if (!cs::LibraryStarted()) return nullptr;  // a session costs no handle of its own
  auto session = std::make_unique<Session>();
  if (agent != nullptr) session->agent = agent;
  session->accessType = accessType;
  if (accessType == INTERNET_OPEN_TYPE_PROXY) {
    session->proxy = proxyName;
    if (proxyBypass != nullptr) session->proxyBypass = proxyBypass;
  }
  return Publish(std::move(session));
}

BOOL InternetSetOptionA(HINTERNET sessionHandle, DWORD option, const void* buffer,
                        DWORD length) {
  auto* session = Handles().Find<Session>(sessionHandle, InternetHandleRecord::Kind::Session);
  if (session == nullptr) return kFailure;
  return detail::TakeSessionOption(*session, option, buffer, length) ? kSuccess : kFailure;
}

HINTERNET InternetOpenUrlA(HINTERNET sessionHandle, const char* url, const char* headers,
                           DWORD headersLength, DWORD flags, DWORD_PTR /*context*/) {
  detail::ThrowIfShutDownOnWorker();
  auto* session = Handles().Find<Session>(sessionHandle, InternetHandleRecord::Kind::Session);
  if (session == nullptr) return Failed("no internet session");
  if (url == nullptr || !cs::IsWebAddress(url)) return Failed(std::string(detail::kNotWebAddressWords));
  if (session->cancel != nullptr && session->cancel->cancelled.load()) return Failed(detail::FaultWords(detail::TTransferFault::GivenUp, session->limits, false));

  std::unique_ptr<Request> request = StartRequest(*session, url, headers, headersLength, flags);
  if (!request) return Failed("cannot start the request");
  DriveUntil(*request, [&] { return request->headersComplete; });
  bool headersComplete = false;
  {
    const std::lock_guard guard(request->flight->Lock());
    headersComplete = request->headersComplete;
  }
  // A transfer that failed before its reply's headers were complete
  // (refused, bad address, forbidden redirect, time-out) gives nothing.
  if (!headersComplete && request->result && *request->result != CURLE_OK) {
    return Failed(DescribeFailure(*request));
  }
  lastFailure.clear();
  return Publish(std::move(request));
}

BOOL InternetReadFile(HINTERNET handle, void* buffer, DWORD toRead, DWORD* read) {
  if (read != nullptr) *read = 0;
  auto* request = Handles().Find<Request>(handle, InternetHandleRecord::Kind::Request);
  if (request == nullptr || read == nullptr || (buffer == nullptr && toRead > 0)) return kFailure;

  const std::size_t wanted = std::min<std::size_t>(toRead, kHighWater);
  DriveUntil(*request, [&] { return request->Available() >= wanted; });

  std::size_t count = 0;
  {
    // The driving thread may be appending more meanwhile.
    const std::lock_guard guard(request->flight->Lock());
    count = std::min<std::size_t>(request->Available(), toRead);
    std::memcpy(buffer, request->pending.data() + request->readFrom, count);
    request->readFrom += count;
  }
  if (count == 0 && request->result && *request->result != CURLE_OK) {
    lastFailure = DescribeFailure(*request);
    return kFailure;
  }
  lastFailure.clear();
  *read = static_cast<DWORD>(count);
  return kSuccess;
}

std::string InternetLastFailure() { return lastFailure; }

BOOL HttpQueryInfoA(HINTERNET handle, DWORD infoLevel, void* buffer, DWORD* length,
                    DWORD* /*index*/) {
  auto* request = Handles().Find<Request>(handle, InternetHandleRecord::Kind::Request);
  if (request == nullptr || buffer == nullptr || length == nullptr) return kFailure;
  DWORD status = 0;
  {
    const std::lock_guard guard(request->flight->Lock());
    status = static_cast<DWORD>(request->status);
  }
  if (infoLevel == (HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER)) {
    if (*length < sizeof status) return kFailure;
    std::memcpy(buffer, &status, sizeof status);
    *length = sizeof status;
    return kSuccess;
  }
  if (infoLevel != HTTP_QUERY_STATUS_CODE) return kFailure;
  const std::string text = std::to_string(status);
  if (*length < text.size() + 1) return kFailure;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *length = static_cast<DWORD>(text.size());
  return kSuccess;
}

BOOL InternetCloseHandle(HINTERNET handle) {
  return detail::FreeHandle(handle) ? kSuccess : kFailure;
}

}  // namespace vercano::platform
