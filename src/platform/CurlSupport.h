// What the HTTP client, the internet operations and the browser share of
// libcurl: owners for its handles, the one global start-up, the options
// every transfer gets, and one round of driving a multi handle.
// Private to src/platform.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string_view>

namespace vercano::platform::curlsupport {

struct EasyCleanup {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct MultiCleanup {
  void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

struct ListFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// A new easy handle (signals off, as every handle used from several
// threads must have), or null when libcurl cannot start or give one.
EasyHandle NewEasyHandle();
MultiHandle NewMultiHandle();

// Adds one "Name: value" line to list; false when libcurl has no memory.
bool AppendHeader(HeaderList& list, const char* line);

// True for an http:// or https:// address (scheme case-insensitive).
// Nothing else may reach libcurl: the addresses come from remote replies,
// and other schemes would open local files or other protocols.
bool IsWebAddress(std::string_view address);

// Options every transfer gets: http and https only, also for redirects
// (which are followed), certificates verified, the proxy from the
// environment, the two time-outs. CURLE_OK or the first option that failed.
CURLcode ApplyWebOptions(CURL* easy, long connectTimeoutSeconds, long stallTimeoutSeconds);

// Keeps an easy handle added to a multi handle for one transfer.
class Attachment {
 public:
  Attachment() = default;
  Attachment(CURLM* multi, CURL* easy);
  ~Attachment() { Detach(); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  bool Attached() const { return multi_ != nullptr; }
  void Detach();

 private:
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

// On a multi handle that carries a single transfer: lets libcurl do what
// it can now without waiting. The transfer's result once it has finished.
std::optional<CURLcode> Perform(CURLM* multi);
// Waits up to waitMs for activity on the transfer's sockets (or for its
// own timers). False when the multi handle failed.
bool WaitForActivity(CURLM* multi, int waitMs);

// How long one wait may last before the caller looks at the application's
// state again (shutdown).
inline constexpr int kPollMilliseconds = 50;

}  // namespace vercano::platform::curlsupport
