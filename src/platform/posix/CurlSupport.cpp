#include "CurlSupport.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "vercano/platform/SysUtils.h"

namespace vercano::platform::curlsupport {
namespace {

bool GlobalInit() {
  // Once per process, thread-safe through the static's initialisation.
  // Never undone: workers may still hold handles while the process ends.
  static const bool started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return started;
}

// Started when the library is loaded, on the loading thread: the TLS
// library keeps per-thread state of the thread that starts it, which a
// worker that ends would leave behind.
[[maybe_unused]] const bool startedAtLoad = GlobalInit();

}  // namespace

bool LibraryStarted() { return GlobalInit(); }

EasyHandle NewEasyHandle() {
  if (!GlobalInit()) return nullptr;
  EasyHandle easy(curl_easy_init());
  if (easy) curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  return easy;
}

MultiHandle NewMultiHandle() {
  if (!GlobalInit()) return nullptr;
  return MultiHandle(curl_multi_init());
}

bool AppendHeader(HeaderList& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) return false;
  (void)list.release();  // the grown list includes (and now owns) the old one
  list.reset(grown);
  return true;
}

std::optional<ParsedAddress> ParseAddress(std::string_view address) {
  ParsedAddress parsed{UrlHandle(curl_url()), std::nullopt, std::nullopt};
  if (!parsed.url) return std::nullopt;
  // The rules libcurl parses an address given as text by: a blank that is
  // not yet encoded is refused, other bytes are encoded on the wire.
  if (curl_url_set(parsed.url.get(), CURLUPART_URL, std::string(address).c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto take = [&parsed](CURLUPart part) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(parsed.url.get(), part, &value, CURLU_URLDECODE) != CURLUE_OK) {
      return std::nullopt;
    }
    std::string text(value);
    curl_free(value);
    return text;
  };
  parsed.user = take(CURLUPART_USER);
  parsed.password = take(CURLUPART_PASSWORD);
  if (curl_url_set(parsed.url.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
      curl_url_set(parsed.url.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return parsed;
}

void StallWatch::Hold() {
  const std::lock_guard guard(lock_);
  held_ = true;
}

void StallWatch::Restart() {
  const std::lock_guard guard(lock_);
  RestartLocked();
}

void StallWatch::RestartLocked() {
  lastChange_ = std::chrono::steady_clock::now();
  lastCount_ = -1;
  held_ = false;
  stalled_ = false;
}

int StallWatch::OnProgress(void* self, curl_off_t /*downloadTotal*/, curl_off_t downloaded,
                           curl_off_t /*uploadTotal*/, curl_off_t uploaded) {
  auto& watch = *static_cast<StallWatch*>(self);
  const std::lock_guard guard(watch.lock_);
  const auto now = std::chrono::steady_clock::now();
  const curl_off_t count = downloaded + uploaded;
  if (count != watch.lastCount_ || watch.held_) {
    watch.lastCount_ = count;
    watch.lastChange_ = now;
    return 0;
  }
  if (watch.stallAfter_.count() <= 0 || now - watch.lastChange_ < watch.stallAfter_) return 0;
  watch.stalled_ = true;
  return 1;
}

CURLcode ApplyWebOptions(CURL* easy, std::string_view address, Credentials credentials,
                         const TTransferLimits& limits, StallWatch& watch, UrlHandle& parsed) {
  std::optional<ParsedAddress> split = ParseAddress(address);
  if (!split) return CURLE_URL_MALFORMAT;
  parsed = std::move(split->url);
  const bool send = credentials == Credentials::Send && (split->user || split->password);
  // Null clears what an earlier transfer on the handle set.
  const char* user = send ? (split->user ? split->user->c_str() : "") : nullptr;
  const char* password = send ? (split->password ? split->password->c_str() : "") : nullptr;
  const auto set = [easy](CURLoption option, auto value) {
    return curl_easy_setopt(easy, option, value);
  };
  const bool lowSpeedRule = limits.LowSpeedBytesPerSecond > 0 && limits.LowSpeedSeconds > 0;
  watch.Start(limits.StallTimeoutSeconds);
  for (CURLcode result : {
           set(CURLOPT_CURLU, parsed.get()),
           set(CURLOPT_USERNAME, user),
           set(CURLOPT_PASSWORD, password),
           set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)),
           // The credentials go to the address's own host, port and scheme
           // only, never to where a redirect leads.
           set(CURLOPT_UNRESTRICTED_AUTH, 0L),
           set(CURLOPT_NOSIGNAL, 1L),
           set(CURLOPT_PROTOCOLS_STR, "http,https"),
           set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
           set(CURLOPT_FOLLOWLOCATION, 1L),
           set(CURLOPT_MAXREDIRS, 20L),
           // Without credentials of the host's, a redirect to an address
           // with a user name fails instead of sending it. With them,
           // libcurl keeps the host's user name in the address it resolves
           // a redirect against, so the rule would fail every relative
           // redirect; the host's credentials then stand in for any a
           // redirect names, and no Authorization leaves the first host.
           set(CURLOPT_DISALLOW_USERNAME_IN_URL, send ? 0L : 1L),
           set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)),
           set(CURLOPT_SSL_VERIFYPEER, 1L),
           set(CURLOPT_SSL_VERIFYHOST, 2L),
           set(CURLOPT_CONNECTTIMEOUT, std::max(0L, limits.ConnectTimeoutSeconds)),
           set(CURLOPT_TIMEOUT, std::max(0L, limits.TotalTimeoutSeconds)),
           set(CURLOPT_LOW_SPEED_LIMIT, lowSpeedRule ? limits.LowSpeedBytesPerSecond : 0L),
           set(CURLOPT_LOW_SPEED_TIME, lowSpeedRule ? limits.LowSpeedSeconds : 0L),
           set(CURLOPT_NOPROGRESS, 0L),
           set(CURLOPT_XFERINFOFUNCTION, &StallWatch::OnProgress),
           set(CURLOPT_XFERINFODATA, static_cast<void*>(&watch)),
           // A proxy's answer to CONNECT is no reply of the server's.
           set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
       }) {
    if (result != CURLE_OK) return result;
  }
  return CURLE_OK;
}

namespace {

long SystemError(CURL* easy) {
  long number = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &number);
  return number;
}

bool Connected(CURL* easy) {
  curl_off_t connected = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
  return connected > 0;
}

// libcurl's own text for a code, as the rest of a sentence.
std::string LibraryWords(CURLcode code) {
  std::string text = curl_easy_strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The fault a failed transfer's code names, or none for the codes the
// shared wording has no words for.
std::optional<detail::TTransferFault> Fault(CURL* easy, CURLcode code, std::string_view error) {
  using detail::TTransferFault;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return TTransferFault::HostNotFound;
    case CURLE_COULDNT_RESOLVE_PROXY: return TTransferFault::ProxyNotFound;
    case CURLE_COULDNT_CONNECT:
      switch (SystemError(easy)) {
        case ECONNREFUSED: return TTransferFault::Refused;
        case ENETUNREACH: return TTransferFault::NetworkUnreachable;
        case EHOSTUNREACH: return TTransferFault::HostUnreachable;
        default: return TTransferFault::CannotConnect;
      }
    case CURLE_OPERATION_TIMEDOUT:
      // The low-speed rule and the time-outs share this code; libcurl's
      // text for the rule has begun so in every version.
      return error.starts_with("Operation too slow") ? TTransferFault::TooSlow
                                                     : TTransferFault::TimedOut;
    case CURLE_GOT_NOTHING: return TTransferFault::ClosedWithoutReply;
    case CURLE_PARTIAL_FILE: return TTransferFault::ClosedEarly;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return SystemError(easy) == ECONNRESET ? TTransferFault::Reset : TTransferFault::Broken;
    case CURLE_WEIRD_SERVER_REPLY: return TTransferFault::NotHttp;
    case CURLE_TOO_MANY_REDIRECTS: return TTransferFault::TooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL: return TTransferFault::RedirectToOtherScheme;
    case CURLE_LOGIN_DENIED: return TTransferFault::RedirectWithUserName;
    case CURLE_PEER_FAILED_VERIFICATION: return TTransferFault::CertificateNotTrusted;
    case CURLE_SSL_CONNECT_ERROR: return TTransferFault::TlsFailed;
    default: return std::nullopt;
  }
}

}  // namespace

std::string FailureCause(CURL* easy, CURLcode code, const char* error, const StallWatch& watch,
                         const TTransferLimits& limits) {
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return detail::StatusWords(status);
  }
  if (watch.Stalled()) return detail::FaultWords(detail::TTransferFault::Stalled, limits, true);
  const std::optional<detail::TTransferFault> fault = Fault(easy, code, error != nullptr ? error : "");
  if (!fault) return LibraryWords(code);
  return detail::FaultWords(*fault, limits, Connected(easy));
}

std::string FailureText(CURL* easy, CURLcode code, const char* error, const StallWatch& watch,
                        const TTransferLimits& limits, std::string_view address) {
  return detail::FailureText(FailureCause(easy, code, error, watch, limits), address);
}

}  // namespace vercano::platform::curlsupport
