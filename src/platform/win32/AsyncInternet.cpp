#include "AsyncInternet.h"

#include "WindowsApi.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "InternetSessions.h"
#include "NeverDestroyed.h"
#include "WebAddress.h"

namespace vercano::platform::win32 {
namespace {

using std::chrono::milliseconds;

// The longest single wait before the caller's interrupt is asked again.
constexpr milliseconds kSlice{50};
// How long tearing a request down may wait for WinINet to let go of it:
// at once when no call is pending; a call pending on a silent server may
// never end (Wine's do not), and then its record is left to it.
constexpr ::DWORD kCloseWaitMs = 5000;
constexpr ::DWORD kAbandonWaitMs = 250;
constexpr int kMaxRedirects = 20;
// The most bytes one system read asks for.
constexpr std::size_t kPieceBytes = 64 * 1024;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> QueryText(void* request, ::DWORD what) {
  ::DWORD length = 0;
  ::HttpQueryInfoA(request, what, nullptr, &length, nullptr);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || length == 0) return std::nullopt;
  std::string text(length, '\0');
  if (::HttpQueryInfoA(request, what, text.data(), &length, nullptr) == FALSE) return std::nullopt;
  text.resize(length);
  return text;
}

std::optional<std::string> Combine(const std::string& base, const std::string& relative) {
  ::DWORD length = 0;
  ::InternetCombineUrlA(base.c_str(), relative.c_str(), nullptr, &length, ICU_NO_ENCODE);
  if (length == 0) return std::nullopt;
  std::string combined(length + 1, '\0');
  if (::InternetCombineUrlA(base.c_str(), relative.c_str(), combined.data(), &length,
                            ICU_NO_ENCODE) == FALSE) {
    return std::nullopt;
  }
  combined.resize(length);
  return combined;
}

using detail::TTransferFault;

// What a WinINet error code says, as far as it tells; otherwise
// otherwise.
TTransferFault FaultOf(::DWORD error, TTransferFault otherwise) {
  switch (error) {
    case ERROR_INTERNET_TIMEOUT: return TTransferFault::TimedOut;
    case ERROR_INTERNET_NAME_NOT_RESOLVED: return TTransferFault::HostNotFound;
    // WinINet tells no more of a failed connect; a port nobody listens on
    // is what gives it.
    case ERROR_INTERNET_CANNOT_CONNECT: return TTransferFault::Refused;
    case ERROR_INTERNET_CONNECTION_RESET: return TTransferFault::Reset;
    case ERROR_INTERNET_CONNECTION_ABORTED: return TTransferFault::ClosedEarly;
    case ERROR_HTTP_INVALID_SERVER_RESPONSE: return TTransferFault::NotHttp;
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
    case ERROR_INTERNET_INVALID_CA:
    case ERROR_INTERNET_SEC_CERT_ERRORS:
    case ERROR_INTERNET_SEC_CERT_REV_FAILED:
    case ERROR_INTERNET_SEC_INVALID_CERT:
      return TTransferFault::CertificateNotTrusted;
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR: return TTransferFault::TlsFailed;
    default: return otherwise;
  }
}

}  // namespace

namespace {

// The events of ended requests, kept for the next ones: making and closing
// an event costs a call to the system each, two of each per request. An
// event may come back set (a wake after its wait's end): a wait tells its
// own signal by its counts, so a stale one only makes it look again.
class SpareEvents {
 public:
  void* Take() {
    {
      const std::lock_guard guard(lock_);
      if (!spare_.empty()) {
        void* event = spare_.back();
        spare_.pop_back();
        return event;
      }
    }
    return ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }

  void GiveBack(void* event) {
    {
      const std::lock_guard guard(lock_);
      if (!closed_ && spare_.size() < kMaxSpareEvents) {
        spare_.push_back(event);
        return;
      }
    }
    ::CloseHandle(event);
  }

  // Closes the spare events; from then on none is kept.
  void Close() {
    std::vector<void*> spare;
    {
      const std::lock_guard guard(lock_);
      closed_ = true;
      spare.swap(spare_);
    }
    for (void* event : spare) ::CloseHandle(event);
  }

 private:
  // Two per request in progress at once.
  static constexpr std::size_t kMaxSpareEvents = 64;
  std::mutex lock_;
  std::vector<void*> spare_;
  bool closed_ = false;
};

SpareEvents& Spares() {
  static detail::NeverDestroyed<SpareEvents> spares;
  return spares.get();
}

}  // namespace

void CloseSpareEvents() { Spares().Close(); }

EventHandle::EventHandle() : handle_(Spares().Take()) {}

EventHandle::~EventHandle() {
  if (handle_ != nullptr) Spares().GiveBack(handle_);
}

// What WinINet's threads report about the request, read by the request's
// own thread once done is signalled. The read buffer lives here too, so
// that a read still pending when its caller leaves writes into memory
// that stays.
struct AsyncRequest::Completion {
  // Signalled on every completion and every handle's end; the counts tell
  // which happened. A wait ends on a count past the one before its call,
  // so a stale signal needs no reset before every call (a system call per
  // piece read), and one event serves both.
  EventHandle done;
  std::atomic<unsigned> completions{0};
  std::atomic<unsigned> closings{0};
  std::atomic<void*> created{nullptr};
  // The request has reached its server: a time-out from here on is the
  // whole transfer's, not the connection's.
  std::atomic<bool> connected{false};
  ::DWORD_PTR result = 0;
  ::DWORD error = 0;
  std::vector<char> buffer;
  // A read's buffer and, once it is done, its count. Not InternetReadFile's
  // count: Wine's writes 0 over that after a read has gone pending, which
  // may be after the read completed.
  INTERNET_BUFFERSA read{};
  ::DWORD available = 0;  // what a query found arrived
  bool pending = false;

  Completion() = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() = default;

  // Waits up to ms for count to move past before; true when it has.
  bool AwaitPast(const std::atomic<unsigned>& count, unsigned before, ::DWORD ms) const {
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(ms);
    for (;;) {
      if (count.load(std::memory_order_acquire) != before) return true;
      const auto left = std::chrono::duration_cast<milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      if (::WaitForSingleObject(done.get(), static_cast<::DWORD>(left)) == WAIT_FAILED) {
        return count.load(std::memory_order_acquire) != before;
      }
    }
  }

  static void CALLBACK OnStatus(::HINTERNET, ::DWORD_PTR context, ::DWORD status, void* info,
                                ::DWORD /*infoLength*/) {
    auto* self = reinterpret_cast<Completion*>(context);
    if (self == nullptr) return;  // the session's own notices
    switch (status) {
      case INTERNET_STATUS_HANDLE_CREATED:
        self->created.store(
            reinterpret_cast<void*>(static_cast<const INTERNET_ASYNC_RESULT*>(info)->dwResult));
        break;
      case INTERNET_STATUS_CONNECTED_TO_SERVER:
      case INTERNET_STATUS_SENDING_REQUEST:
      case INTERNET_STATUS_REQUEST_SENT:
      case INTERNET_STATUS_RECEIVING_RESPONSE:
      case INTERNET_STATUS_RESPONSE_RECEIVED:
        // A connection kept from an earlier request is told by the
        // request's sending alone.
        self->connected.store(true);
        break;
      case INTERNET_STATUS_REQUEST_COMPLETE: {
        const auto* outcome = static_cast<const INTERNET_ASYNC_RESULT*>(info);
        self->result = outcome->dwResult;
        self->error = outcome->dwError;
        self->completions.fetch_add(1, std::memory_order_release);
        ::SetEvent(self->done.get());
        break;
      }
      case INTERNET_STATUS_HANDLE_CLOSING:
        // The handle's last notice: from here WinINet no longer touches
        // this record for it.
        self->closings.fetch_add(1, std::memory_order_release);
        ::SetEvent(self->done.get());
        break;
      default:
        break;
    }
  }
};

AsyncRequest::AsyncRequest(TAccess access, TTransferLimits limits, Interrupt interrupt)
    : access_(std::move(access)),
      limits_(limits),
      interrupt_(std::move(interrupt)),
      completion_(new Completion),
      shutdownWake_([this] { Wake(); }) {}

void AsyncRequest::Wake() {
  if (wake_.get() != nullptr) ::SetEvent(wake_.get());
}

bool AsyncRequest::Fail(TTransferFault fault) {
  failure_ = fault;
  return false;
}

std::string AsyncRequest::FailureWords() const {
  return detail::FaultWords(failure_.value_or(TTransferFault::CannotConnect), limits_,
                            completion_->connected.load());
}

AsyncRequest::~AsyncRequest() {
  CloseRequest();
  Completion& c = *completion_;
  if (session_ != nullptr && c.pending && openPending_) {
    // An open still pending without a handle ends only with its internet
    // handle: no new request goes on that one, and it closes once its
    // other requests have ended (at once when there are none). The result
    // of a pending read is no handle.
    ForgetInternetSession(session_);
    session_.reset();
    if (c.AwaitPast(c.completions, pendingFrom_, kAbandonWaitMs)) {
      c.pending = false;
      request_ = reinterpret_cast<void*>(c.result);
      CloseRequest();
    }
  }
  // A record WinINet may still write to is left to it rather than freed.
  if (!c.pending && !unreleased_) delete completion_;
}

std::optional<unsigned long long> AsyncRequest::DeclaredLength() const {
  if (request_ == nullptr) return std::nullopt;
  const std::optional<std::string> text = QueryText(request_, HTTP_QUERY_CONTENT_LENGTH);
  if (!text || text->empty()) return std::nullopt;
  unsigned long long value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

AsyncRequest::Clock::time_point AsyncRequest::TransferDeadline() const {
  if (limits_.TotalTimeoutSeconds <= 0) return Clock::time_point::max();
  return started_ + std::chrono::seconds(limits_.TotalTimeoutSeconds);
}

bool AsyncRequest::Open(std::string_view address, std::string_view headers, bool reload,
                        TCredentials credentials) {
  started_ = Clock::now();
  hopStarted_ = started_;
  if (completion_->done.get() == nullptr || wake_.get() == nullptr) {
    return Fail(TTransferFault::CannotConnect);
  }
  const std::optional<detail::TWebAddressParts> origin = detail::SplitWebAddress(address);
  if (!origin) return Fail(TTransferFault::CannotConnect);
  const ::DWORD connectMs =
      limits_.ConnectTimeoutSeconds > 0 ? static_cast<::DWORD>(limits_.ConnectTimeoutSeconds) * 1000
                                        : 0;
  session_ = TakeInternetSession(access_, connectMs, &Completion::OnStatus);
  if (session_ == nullptr) return Fail(TTransferFault::CannotConnect);

  const bool sendCredentials = credentials == TCredentials::Send && origin->HasCredentials();
  detail::TWebAddressParts current = *origin;
  for (int redirects = 0;; ++redirects) {
    // The credentials go to the address's own server only, never to
    // another host, port or scheme a redirect leads to.
    const std::string authorization = sendCredentials && detail::SameServer(current, *origin)
                                          ? detail::BasicAuthorization(*origin)
                                          : std::string();
    if (!OpenOne(current.withoutCredentials, headers, reload, authorization)) return false;
    if (!IsRedirect(status_)) {
      declared_ = DeclaredLength();
      return true;
    }
    const std::optional<std::string> location = QueryText(request_, HTTP_QUERY_LOCATION);
    if (!location) return true;  // a redirect without a target is the reply
    if (redirects == kMaxRedirects) return Fail(TTransferFault::TooManyRedirects);
    // The target comes from the server: only http and https are followed,
    // and an address with a user name only in place of the host's own.
    const std::optional<std::string> next = Combine(current.withoutCredentials, *location);
    if (!next || !detail::IsWebAddress(*next)) return Fail(TTransferFault::RedirectToOtherScheme);
    std::optional<detail::TWebAddressParts> target = detail::SplitWebAddress(*next);
    if (!target) return Fail(TTransferFault::CannotConnect);
    if (target->HasCredentials() && !sendCredentials) {
      return Fail(TTransferFault::RedirectWithUserName);
    }
    CloseRequest();
    current = std::move(*target);
  }
}

bool AsyncRequest::OpenOne(const std::string& address, std::string_view headers, bool reload,
                           const std::string& authorization) {
  ::DWORD flags = INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI |
                  INTERNET_FLAG_NO_AUTH | INTERNET_FLAG_NO_CACHE_WRITE;
  std::string extra(headers);
  const auto endLine = [&extra] {
    if (!extra.empty() && extra.back() != '\n') extra += "\r\n";
  };
  if (!authorization.empty()) {
    endLine();
    extra += "Authorization: " + authorization + "\r\n";
  }
  if (reload) {
    // Past WinINet's cache and any on the way.
    flags |= INTERNET_FLAG_RELOAD;
    endLine();
    extra += "Cache-Control: no-cache\r\nPragma: no-cache\r\n";
  }
  Completion& c = *completion_;
  const unsigned completionsBefore = c.completions.load(std::memory_order_acquire);
  c.created.store(nullptr);
  c.connected.store(false);
  hopStarted_ = Clock::now();
  waitedSinceByte_ = Clock::duration::zero();
  void* opened = ::InternetOpenUrlA(session_->handle(), address.c_str(),
                                    extra.empty() ? nullptr : extra.c_str(),
                                    static_cast<::DWORD>(extra.size()), flags,
                                    reinterpret_cast<::DWORD_PTR>(completion_));
  if (opened == nullptr) {
    const ::DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return Fail(FaultOf(error, TTransferFault::CannotConnect));
    c.pending = true;
    openPending_ = true;
    if (!AwaitCompletion(completionsBefore)) return false;
    c.pending = false;
    openPending_ = false;
    opened = reinterpret_cast<void*>(c.result);
    if (opened == nullptr) return Fail(FaultOf(c.error, TTransferFault::CannotConnect));
  }
  request_ = opened;
  ::DWORD status = 0;
  ::DWORD length = sizeof status;
  if (::HttpQueryInfoA(request_, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length,
                       nullptr) == FALSE) {
    return Fail(TTransferFault::NotHttp);
  }
  status_ = static_cast<int>(status);
  return true;
}

bool AsyncRequest::AwaitCompletion(unsigned completionsBefore) {
  pendingFrom_ = completionsBefore;
  const Clock::time_point deadline = TransferDeadline();
  const auto stallAfter = std::chrono::seconds(std::max(0L, limits_.StallTimeoutSeconds));
  const bool lowSpeedRule = limits_.LowSpeedBytesPerSecond > 0 && limits_.LowSpeedSeconds > 0;
  const auto lowSpeedWindow = std::chrono::seconds(std::max(0L, limits_.LowSpeedSeconds));
  // WinINet's own connect time-out is asked for too; this one holds where
  // it is not kept.
  const Clock::time_point connectDeadline =
      limits_.ConnectTimeoutSeconds > 0
          ? hopStarted_ + std::chrono::seconds(limits_.ConnectTimeoutSeconds)
          : Clock::time_point::max();
  const ::HANDLE events[] = {completion_->done.get(), wake_.get()};
  for (;;) {
    interrupt_();
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return Fail(TTransferFault::TimedOut);
    if (!completion_->connected.load() && now >= connectDeadline) {
      return Fail(TTransferFault::TimedOut);
    }
    if (stallAfter.count() > 0 && waitedSinceByte_ >= stallAfter) {
      return Fail(TTransferFault::Stalled);
    }
    if (lowSpeedRule && windowWaited_ >= lowSpeedWindow) {
      const auto wanted = static_cast<unsigned long long>(limits_.LowSpeedBytesPerSecond) *
                          static_cast<unsigned long long>(limits_.LowSpeedSeconds);
      if (windowBytes_ < wanted) return Fail(TTransferFault::TooSlow);
      windowWaited_ = Clock::duration::zero();
      windowBytes_ = 0;
    }
    Clock::duration slice = kSlice;
    slice = std::min(slice, deadline - now);
    if (!completion_->connected.load()) slice = std::min(slice, connectDeadline - now);
    if (stallAfter.count() > 0) slice = std::min(slice, stallAfter - waitedSinceByte_);
    const auto sliceMs = std::max<long long>(
        1, std::chrono::duration_cast<milliseconds>(slice).count());
    // The wake event brings the interrupt's look forward: a cancel or the
    // application's shutdown is seen at once.
    const ::DWORD outcome =
        ::WaitForMultipleObjects(2, events, FALSE, static_cast<::DWORD>(sliceMs));
    const Clock::duration waited = Clock::now() - now;
    waitedSinceByte_ += waited;
    windowWaited_ += waited;
    if (outcome == WAIT_OBJECT_0) {
      if (completion_->completions.load(std::memory_order_acquire) != completionsBefore) return true;
      continue;  // the signal of a call before this one
    }
    if (outcome != WAIT_TIMEOUT && outcome != WAIT_OBJECT_0 + 1) {
      return Fail(TTransferFault::Broken);
    }
  }
}

bool AsyncRequest::Arrived(DWORD& available) {
  Completion& c = *completion_;
  for (;;) {
    c.available = 0;
    const unsigned completionsBefore = c.completions.load(std::memory_order_acquire);
    if (::InternetQueryDataAvailable(request_, &c.available, 0, 0) != FALSE) {
      // A query that answers at once tells the end by 0.
      available = c.available;
      return true;
    }
    const ::DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return Fail(FaultOf(error, TTransferFault::Broken));
    c.pending = true;
    if (!AwaitCompletion(completionsBefore)) return false;
    c.pending = false;
    if (c.result == 0) return Fail(FaultOf(c.error, TTransferFault::Broken));
    if (c.available > 0) {
      available = c.available;
      return true;
    }
    // A completion that tells of nothing (the end, or the signal of a
    // call before this one) is asked again: at the end the query answers
    // at once.
  }
}

bool AsyncRequest::ReadPiece(DWORD size, DWORD& got) {
  Completion& c = *completion_;
  if (c.buffer.size() < size) c.buffer.resize(size);
  got = 0;
  INTERNET_BUFFERSA& out = c.read;
  out = INTERNET_BUFFERSA{};
  out.dwStructSize = sizeof out;
  out.lpvBuffer = c.buffer.data();
  out.dwBufferLength = size;
  const unsigned completionsBefore = c.completions.load(std::memory_order_acquire);
  if (::InternetReadFileExA(request_, &out, 0, 0) == FALSE) {
    const ::DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return Fail(FaultOf(error, TTransferFault::Broken));
    c.pending = true;
    if (!AwaitCompletion(completionsBefore)) return false;
    c.pending = false;
    if (c.result == 0) return Fail(FaultOf(c.error, TTransferFault::Broken));
  }
  got = out.dwBufferLength;
  if (got > 0) {
    waitedSinceByte_ = Clock::duration::zero();
    windowBytes_ += got;
  }
  return true;
}

bool AsyncRequest::Read(void* buffer, std::size_t size, std::size_t& count) {
  count = 0;
  if (request_ == nullptr || failure_) return false;
  auto* out = static_cast<char*>(buffer);
  while (count < size) {
    if (aheadStart_ == aheadEnd_) {
      DWORD available = 0;
      DWORD got = 0;
      // The bytes first, the failure next time.
      if (!Arrived(available)) return count > 0;
      if (available == 0) {
        // WinINet ends a body whose connection closed early as if it were
        // whole: a declared length not reached is a broken transfer.
        if (declared_ && received_ < *declared_) {
          failure_ = TTransferFault::ClosedEarly;
          return count > 0;
        }
        break;
      }
      // Never more than has arrived: such a read is served from what
      // WinINet holds, at once.
      if (!ReadPiece(static_cast<DWORD>(std::min<std::size_t>(available, kPieceBytes)), got)) {
        return count > 0;
      }
      received_ += got;
      aheadStart_ = 0;
      aheadEnd_ = got;
    }
    const std::size_t take = std::min(size - count, aheadEnd_ - aheadStart_);
    std::memcpy(out + count, completion_->buffer.data() + aheadStart_, take);
    aheadStart_ += take;
    count += take;
  }
  return true;
}

void AsyncRequest::CloseRequest() {
  Completion& c = *completion_;
  void* handle = request_ != nullptr ? request_ : c.created.load();
  request_ = nullptr;
  c.created.store(nullptr);
  if (handle == nullptr) return;
  const unsigned closingsBefore = c.closings.load(std::memory_order_acquire);
  ::InternetCloseHandle(handle);
  if (c.AwaitPast(c.closings, closingsBefore, c.pending ? kAbandonWaitMs : kCloseWaitMs)) {
    c.pending = false;  // a cancelled call ends with its handle
  } else {
    unreleased_ = true;
  }
}

}  // namespace vercano::platform::win32
