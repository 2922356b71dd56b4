#include "CurlSupport.h"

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

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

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

bool IsWebAddress(std::string_view address) {
  return StartsWithIgnoringCase(address, "http://") || StartsWithIgnoringCase(address, "https://");
}

CURLcode ApplyWebOptions(CURL* easy, long connectTimeoutSeconds, long stallTimeoutSeconds) {
  const auto set = [easy](CURLoption option, auto value) {
    return curl_easy_setopt(easy, option, value);
  };
  for (CURLcode result : {
           set(CURLOPT_NOSIGNAL, 1L),
           set(CURLOPT_PROTOCOLS_STR, "http,https"),
           set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
           set(CURLOPT_FOLLOWLOCATION, 1L),
           set(CURLOPT_MAXREDIRS, 20L),
           set(CURLOPT_SSL_VERIFYPEER, 1L),
           set(CURLOPT_SSL_VERIFYHOST, 2L),
           set(CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds),
           // A transfer that receives less than one byte a second for this
           // long counts as stalled, also while waiting for the reply.
           set(CURLOPT_LOW_SPEED_LIMIT, 1L),
           set(CURLOPT_LOW_SPEED_TIME, stallTimeoutSeconds),
           set(CURLOPT_BUFFERSIZE, 128L * 1024L),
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
