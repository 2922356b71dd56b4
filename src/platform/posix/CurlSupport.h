// What the HTTP client, the internet operations and the browser share of
// libcurl: owners for its handles, the one global start-up and the options
// every transfer gets.
// Private to src/platform.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "TransferFailures.h"
#include "WebAddress.h"
#include "vercano/platform/Transfer.h"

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

// Whether libcurl has started (once per process).
bool LibraryStarted();

// A new easy handle (signals off, as every handle used from several
// threads must have), or null when libcurl cannot start or give one.
EasyHandle NewEasyHandle();
MultiHandle NewMultiHandle();

// Adds one "Name: value" line to list; false when libcurl has no memory.
bool AppendHeader(HeaderList& list, const char* line);

// Only http and https addresses reach libcurl.
using detail::IsWebAddress;

struct UrlCleanup {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

// An address parsed once, for libcurl: the parsed address without its user
// name and password, which the transfer is given as it is (libcurl parses
// it no more), and those two (percent-decoding undone). Empty when the
// address cannot be parsed or libcurl has no memory.
struct ParsedAddress {
  UrlHandle url;
  std::optional<std::string> user;
  std::optional<std::string> password;
};
std::optional<ParsedAddress> ParseAddress(std::string_view address);

// Whether a transfer sends the credentials its address carries. Only the
// addresses the host gave send them (as HTTP Basic, to that host alone);
// an address a server's reply gave has them dropped.
enum class Credentials { Send, Drop };

// Cuts a transfer that has received no byte for a while. libcurl's own
// low-speed rule (which the limits' low-speed rule uses) cannot hold a
// second, longer rule beside it, so this one is counted here. libcurl
// calls it on the thread that drives the transfer while its caller may
// restart it, hence the lock.
class StallWatch {
 public:
  // At the start of a transfer: a stall is stallSeconds without a byte
  // (0 or less: never).
  void Start(long stallSeconds) {
    const std::lock_guard guard(lock_);
    stallAfter_ = std::chrono::seconds(stallSeconds);
    RestartLocked();
  }
  // A reader that has no room pauses the transfer: no stall is counted
  // until it takes bytes again.
  void Hold();
  // Starts counting again: when a reader that had paused the transfer
  // takes bytes again (a reader's pause is no stall).
  void Restart();
  // libcurl's progress callback (CURLOPT_XFERINFOFUNCTION); the watch is
  // its CURLOPT_XFERINFODATA. Non-zero aborts the transfer.
  static int OnProgress(void* self, curl_off_t downloadTotal, curl_off_t downloaded,
                        curl_off_t uploadTotal, curl_off_t uploaded);
  // Whether the last abort was this watch's.
  bool Stalled() const {
    const std::lock_guard guard(lock_);
    return stalled_;
  }

 private:
  void RestartLocked();

  mutable std::mutex lock_;
  std::chrono::steady_clock::duration stallAfter_{};
  std::chrono::steady_clock::time_point lastChange_;
  curl_off_t lastCount_ = -1;
  bool held_ = false;
  bool stalled_ = false;
};

// Options every transfer gets: the address without its credentials (see
// ParseAddress; CURLE_URL_MALFORMAT when it cannot be parsed), kept in
// parsed, which must outlive the transfer, and,
// when credentials says so, its user name and password as HTTP Basic
// credentials that never go to another host, port or scheme a redirect
// leads to; http and https only, also for redirects (which are followed,
// and never to an address with credentials); certificates verified, the
// proxy from the environment, the limits' time-outs (stall through watch,
// which must outlive the transfer). Every option is set each time, so a
// handle kept from an earlier transfer carries none of its credentials.
// CURLE_OK or the first option that failed.
CURLcode ApplyWebOptions(CURL* easy, std::string_view address, Credentials credentials,
                         const TTransferLimits& limits, StallWatch& watch, UrlHandle& parsed);

// The cause alone of a failed transfer, in the words of the shared wording
// (TransferFailures.h): "connection refused", "HTTP 500". Arguments as for
// FailureText.
std::string FailureCause(CURL* easy, CURLcode code, const char* error, const StallWatch& watch,
                         const TTransferLimits& limits);

// A failed transfer in plain words, the cause said once and followed by
// the address as the caller wrote it, its password hidden: "connection
// refused: http://127.0.0.1:8080/banner", "timed out after 20 s: ...".
// code is the transfer's result (CURLE_OK with an HTTP status of 400 or
// more gives "HTTP 500: ..."), error its CURLOPT_ERRORBUFFER (may be
// empty), watch and limits those the transfer ran with.
std::string FailureText(CURL* easy, CURLcode code, const char* error, const StallWatch& watch,
                        const TTransferLimits& limits, std::string_view address);

// How long one wait may last before the caller looks again at what only
// it can see (a caller's own give-up test, the bound of lent slots).
inline constexpr int kPollMilliseconds = 50;

}  // namespace vercano::platform::curlsupport
