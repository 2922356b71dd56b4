/*
 * Performs blocking HTTP GETs on the calling thread with libcurl's multi interface. Get checks for
 * shutdown and a usable address, sets up the kept easy handle, then alternates between driving the
 * transfer and short waits so that it can notice a shutdown. Received bytes gather in Transfer and
 * reach Body only once the transfer has succeeded. Transfer's buffers are reused by each call, so
 * calls on one client must not overlap.
 */
#include "vercano/platform/Http.h"

#include <string>

#include "CurlSupport.h"
#include "vercano/platform/Forms.h"

namespace vercano::platform {

namespace cs = curlsupport;

// One easy handle and its multi handle, kept for the client's life so that
// every Get reuses the connection cache.
struct TNMHTTP::Transfer {
  cs::MultiHandle multi = cs::NewMultiHandle();
  cs::EasyHandle easy = cs::NewEasyHandle();
  AnsiString received;
  char error[CURL_ERROR_SIZE] = {};

  // libcurl takes a return value other than the byte count as a write error and aborts the
  // transfer.
  static size_t Collect(char* data, size_t size, size_t count, void* self) {
    static_cast<Transfer*>(self)->received.append(data, size * count);
    return size * count;
  }
};

namespace {

bool WorkerThread() { return TThread::Current() != nullptr; }

AnsiString Describe(CURLcode code, const char* detail) {
  AnsiString text = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') {
    text += ": ";
    text += detail;
  }
  return text;
}

}  // namespace

TNMHTTP::TNMHTTP(TComponent* owner) : TComponent(owner), transfer_(std::make_unique<Transfer>()) {}

// Defined here because destroying transfer_ needs the complete Transfer type.
TNMHTTP::~TNMHTTP() = default;

void TNMHTTP::Get(const AnsiString& address) {
  // A worker must not start a transfer the application no longer waits for.
  const bool shuttingDownAtStart = Application->ShuttingDown();
  // Off a worker, a Get begun during shutdown still goes ahead, and the loop below does not
  // interrupt it.
  if (shuttingDownAtStart && WorkerThread()) throw EApplicationShutdown();

  Transfer& transfer = *transfer_;
  if (!transfer.multi || !transfer.easy) throw ESockError("the HTTP library cannot start");
  if (!cs::IsWebAddress(address)) throw ESockError("not an http or https address: " + address);

  CURL* easy = transfer.easy.get();
  transfer.received.clear();
  transfer.error[0] = '\0';
  if (cs::ApplyWebOptions(easy, ConnectTimeoutSeconds, StallTimeoutSeconds) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_URL, address.c_str()) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::Collect) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error) != CURLE_OK) {
    throw ESockError("cannot prepare the request for " + address);
  }

  std::optional<CURLcode> result;
  {
    cs::Attachment attachment(transfer.multi.get(), easy);
    if (!attachment.Attached()) throw ESockError("cannot start the request for " + address);
    CURLM* multi = transfer.multi.get();
    // An empty result means the transfer is still running.
    while (!(result = cs::Perform(multi))) {
      // Leaving the loop detaches the handle, which aborts the transfer.
      if (!shuttingDownAtStart && Application->ShuttingDown()) throw EApplicationShutdown();
      if (!cs::WaitForActivity(multi, cs::kPollMilliseconds)) {
        // A failed wait ends as an ordinary transfer error, raised as ESockError below.
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }

  // Body still holds its earlier content when this raises.
  if (*result != CURLE_OK) throw ESockError(Describe(*result, transfer.error));

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Set before the status test, so after a 404 Body holds the server's error page.
  Body = std::move(transfer.received);
  transfer.received = AnsiString();
  if (status >= 400) {
    throw EHTTPError("HTTP status " + std::to_string(status) + " from " + address,
                     static_cast<int>(status));
  }
  if (OnSuccess.Assigned()) OnSuccess(CmdType::CmdGET);
}

}  // namespace vercano::platform
