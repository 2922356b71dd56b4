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
  cs::StallWatch stall;
  AnsiString received;
  std::size_t maxBody = 0;
  bool overCap = false;
  char error[CURL_ERROR_SIZE] = {};

  static size_t Collect(char* data, size_t size, size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const size_t length = size * count;
    if (transfer.maxBody != 0 && length > transfer.maxBody - transfer.received.size()) {
      // A short count makes libcurl end the transfer with a write error.
      transfer.overCap = true;
      return 0;
    }
    transfer.received.append(data, length);
    return length;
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

TNMHTTP::~TNMHTTP() = default;

void TNMHTTP::Get(const AnsiString& address) {
  // A worker must not start a transfer the application no longer waits for.
  const bool shuttingDownAtStart = Application->ShuttingDown();
  if (shuttingDownAtStart && WorkerThread()) throw EApplicationShutdown();

  Transfer& transfer = *transfer_;
  if (!transfer.multi || !transfer.easy) throw ESockError("the HTTP library cannot start");
  if (!cs::IsWebAddress(address)) throw ESockError("not an http or https address: " + address);

  CURL* easy = transfer.easy.get();
  transfer.received.clear();
  transfer.maxBody = MaxBodyBytes;
  transfer.overCap = false;
  transfer.error[0] = '\0';
  const auto maxFileSize = static_cast<curl_off_t>(MaxBodyBytes);
  const CURLcode applied = cs::ApplyWebOptions(easy, address, Limits, transfer.stall);
  if (applied == CURLE_URL_MALFORMAT) throw ESockError("not a valid address: " + address);
  if (applied != CURLE_OK ||
      // The body is collected whole, so larger receives cost less. The
      // internet calls keep libcurl's smaller default: their reader takes
      // the body in small pieces, and a large delivery it has no room for
      // is paused and copied again.
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024L) != CURLE_OK ||
      // A declared length over the bound fails before any body arrives.
      curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, maxFileSize) != CURLE_OK ||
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
    while (!(result = cs::Perform(multi))) {
      // Leaving the loop detaches the handle, which aborts the transfer.
      if (!shuttingDownAtStart && Application->ShuttingDown()) throw EApplicationShutdown();
      if (Cancelled && Cancelled()) throw EAbort("request given up: " + address);
      if (!cs::WaitForActivity(multi, cs::kPollMilliseconds)) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }

  if (transfer.overCap || *result == CURLE_FILESIZE_EXCEEDED) {
    transfer.received = AnsiString();
    throw ESockError("reply body larger than " + std::to_string(MaxBodyBytes) + " bytes from " +
                     address);
  }
  if (transfer.stall.Stalled()) {
    throw ESockError("no data for " + std::to_string(Limits.StallTimeoutSeconds) +
                     " seconds from " + address);
  }
  if (*result != CURLE_OK) throw ESockError(Describe(*result, transfer.error));

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  Body = std::move(transfer.received);
  transfer.received = AnsiString();
  if (status >= 400) {
    throw EHTTPError("HTTP status " + std::to_string(status) + " from " + address,
                     static_cast<int>(status));
  }
  if (OnSuccess.Assigned()) OnSuccess(CmdType::CmdGET);
}

}  // namespace vercano::platform
