#include "CurlSupport.h"

#include <algorithm>
#include <cctype>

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

std::optional<std::string> WithoutCredentials(std::string_view address) {
  struct UrlCleanup {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
  };
  const std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
  if (!url) return std::nullopt;
  const std::string text(address);
  // Not-yet-encoded bytes (blanks, non-ASCII) pass as they would to libcurl.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* user = nullptr;
  char* password = nullptr;
  const bool hasUser = curl_url_get(url.get(), CURLUPART_USER, &user, 0) == CURLUE_OK;
  const bool hasPassword = curl_url_get(url.get(), CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
  curl_free(user);
  curl_free(password);
  if (!hasUser && !hasPassword) return text;  // unchanged, byte for byte
  if (curl_url_set(url.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* rebuilt = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &rebuilt, 0) != CURLUE_OK) return std::nullopt;
  std::string result(rebuilt);
  curl_free(rebuilt);
  return result;
}

void StallWatch::Restart() {
  lastChange_ = std::chrono::steady_clock::now();
  lastCount_ = -1;
  stalled_ = false;
}

int StallWatch::OnProgress(void* self, curl_off_t /*downloadTotal*/, curl_off_t downloaded,
                           curl_off_t /*uploadTotal*/, curl_off_t uploaded) {
  auto& watch = *static_cast<StallWatch*>(self);
  const auto now = std::chrono::steady_clock::now();
  const curl_off_t count = downloaded + uploaded;
  if (count != watch.lastCount_) {
    watch.lastCount_ = count;
    watch.lastChange_ = now;
    return 0;
  }
  if (watch.stallAfter_.count() <= 0 || now - watch.lastChange_ < watch.stallAfter_) return 0;
  watch.stalled_ = true;
  return 1;
}

CURLcode ApplyWebOptions(CURL* easy, std::string_view address, const TTransferLimits& limits,
                         StallWatch& watch) {
  const std::optional<std::string> url = WithoutCredentials(address);
  if (!url) return CURLE_URL_MALFORMAT;
  const auto set = [easy](CURLoption option, auto value) {
    return curl_easy_setopt(easy, option, value);
  };
  const bool lowSpeedRule = limits.LowSpeedBytesPerSecond > 0 && limits.LowSpeedSeconds > 0;
  watch.Start(limits.StallTimeoutSeconds);
  for (CURLcode result : {
           set(CURLOPT_URL, url->c_str()),
           set(CURLOPT_NOSIGNAL, 1L),
           set(CURLOPT_PROTOCOLS_STR, "http,https"),
           set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
           set(CURLOPT_FOLLOWLOCATION, 1L),
           set(CURLOPT_MAXREDIRS, 20L),
           // A redirect to an address with a user name fails instead of
           // sending it; the first address has had its credentials taken out.
           set(CURLOPT_DISALLOW_USERNAME_IN_URL, 1L),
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

Attachment::Attachment(CURLM* multi, CURL* easy) {
  if (curl_multi_add_handle(multi, easy) == CURLM_OK) {
    multi_ = multi;
    easy_ = easy;
  }
}

void Attachment::Detach() {
  if (multi_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  multi_ = nullptr;
  easy_ = nullptr;
}

std::optional<CURLcode> Perform(CURLM* multi) {
  int running = 0;
  if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE) return message->data.result;
  }
  return std::nullopt;
}

bool WaitForActivity(CURLM* multi, int waitMs) {
  return curl_multi_poll(multi, nullptr, 0, waitMs, nullptr) == CURLM_OK;
}

}  // namespace vercano::platform::curlsupport
