#include "vercano/platform/WinInet.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "NeverDestroyed.h"
#include "Waits.h"
#include "CurlSupport.h"
#include "vercano/platform/Classes.h"
#include "vercano/platform/Forms.h"

namespace vercano::platform {

namespace cs = curlsupport;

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
};

struct Request final : InternetHandleRecord {
  Request() : InternetHandleRecord(Kind::Request) {}

  // Declared in this order so that the transfer is detached first, then
  // the easy handle goes, then the lists and the multi handle it used.
  cs::MultiHandle multi;
  cs::HeaderList headers;
  cs::EasyHandle easy;
  std::optional<cs::Attachment> attachment;
  cs::StallWatch stall;

  // Body bytes delivered and not yet read: pending[readFrom..].
  std::string pending;
  std::size_t readFrom = 0;
  bool paused = false;
  // Set by the header callback once a final reply's header block ended.
  bool headersComplete = false;
  bool blockHasLocation = false;
  std::optional<CURLcode> result;  // set when the transfer has finished

  std::size_t Available() const { return pending.size() - readFrom; }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto& request = *static_cast<Request*>(self);
    const size_t length = size * count;
    request.headersComplete = true;
    if (request.Available() >= kHighWater) {
      request.paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps these bytes and offers them again
    }
    if (request.readFrom > 0 && request.readFrom >= request.pending.size() / 2) {
      request.pending.erase(0, request.readFrom);
      request.readFrom = 0;
    }
    request.pending.append(data, length);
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
      curl_easy_getinfo(request.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      const bool interim = status >= 100 && status < 200;
      const bool followed = status >= 300 && status < 400 && request.blockHasLocation;
      if (!interim && !followed) request.headersComplete = true;
    }
    return length;
  }
};

// The handles given out and not yet closed, so that a stale or foreign
// pointer is refused instead of used.
class HandleTable {
 public:
  void Add(InternetHandleRecord* handle) {
    std::lock_guard lock(mutex_);
    live_.insert(handle);
  }
  // Removes handle; false when it was not live.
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

// Drives the request's transfer until ready() holds or it has finished.
template <typename Ready>
void DriveUntil(Request& request, Ready ready) {
  CURLM* multi = request.multi.get();
  while (!request.result && !ready()) {
    // A worker blocked in the network must let the application end.
    detail::ThrowIfShutDownOnWorker();
    if (request.paused) {
      request.paused = false;
      request.stall.Restart();  // the reader held it, not the server
      curl_easy_pause(request.easy.get(), CURLPAUSE_CONT);  // may deliver bytes at once
    }
    request.result = cs::Perform(multi);
    // Wait only when this round brought too little: a transfer that paused
    // itself has no socket to wait on.
    if (request.result || ready() || request.paused) continue;
    if (!cs::WaitForActivity(multi, cs::kPollMilliseconds)) request.result = CURLE_FAILED_INIT;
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
  request->multi = cs::NewMultiHandle();
  request->easy = cs::NewEasyHandle();
  if (!request->multi || !request->easy) return nullptr;
  CURL* easy = request->easy.get();

  if (!AddRequestHeaders(*request, headers, headersLength)) return nullptr;
  if ((flags & INTERNET_FLAG_RELOAD) != 0 &&
      (!cs::AppendHeader(request->headers, "Cache-Control: no-cache") ||
       !cs::AppendHeader(request->headers, "Pragma: no-cache"))) {
    return nullptr;
  }

  bool prepared = cs::ApplyWebOptions(easy, url, session.limits, request->stall) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request->headers.get()) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Request::OnBody) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_WRITEDATA, request.get()) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Request::OnHeader) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_HEADERDATA, request.get()) == CURLE_OK;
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

  request->attachment.emplace(request->multi.get(), easy);
  if (!request->attachment->Attached()) return nullptr;
  return request;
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
  if (!cs::NewEasyHandle()) return nullptr;  // libcurl cannot start at all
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
  if (session == nullptr || url == nullptr || !cs::IsWebAddress(url)) return nullptr;

  std::unique_ptr<Request> request = StartRequest(*session, url, headers, headersLength, flags);
  if (!request) return nullptr;
  DriveUntil(*request, [&] { return request->headersComplete; });
  // A transfer that failed before its reply's headers were complete
  // (refused, bad address, forbidden redirect, time-out) gives nothing.
  if (!request->headersComplete && request->result && *request->result != CURLE_OK) {
    return nullptr;
  }
  return Publish(std::move(request));
}

BOOL InternetReadFile(HINTERNET handle, void* buffer, DWORD toRead, DWORD* read) {
  if (read != nullptr) *read = 0;
  auto* request = Handles().Find<Request>(handle, InternetHandleRecord::Kind::Request);
  if (request == nullptr || read == nullptr || (buffer == nullptr && toRead > 0)) return kFailure;

  const std::size_t wanted = std::min<std::size_t>(toRead, kHighWater);
  DriveUntil(*request, [&] { return request->Available() >= wanted; });

  const std::size_t count = std::min<std::size_t>(request->Available(), toRead);
  if (count == 0 && request->result && *request->result != CURLE_OK) return kFailure;
  std::memcpy(buffer, request->pending.data() + request->readFrom, count);
  request->readFrom += count;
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
