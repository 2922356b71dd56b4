#include "vercano/platform/Http.h"

#include <string>

#include "CurlSupport.h"
#include "TransferEngine.h"
#include "TransferPool.h"
#include "Threads.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/SysUtils.h"

namespace vercano::platform {

namespace cs = curlsupport;

// What one Get collects. Its handles are borrowed from the process's pool
// for the Get, so that every client (also a new one) reuses the
// connections earlier Gets kept alive.
struct TNMHTTP::Transfer {
  cs::UrlHandle address;  // the last Get's, parsed once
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

TNMHTTP::TNMHTTP(TComponent* owner) : TComponent(owner), transfer_(std::make_unique<Transfer>()) {}

TNMHTTP::~TNMHTTP() = default;

void TNMHTTP::Get(const AnsiString& address) {
  // A worker must not start a transfer the application no longer waits for.
  const bool shuttingDownAtStart = detail::ShutdownStarted();
  if (shuttingDownAtStart) detail::ThrowIfShutDownOnWorker();

  Transfer& transfer = *transfer_;
  const AnsiString shown = HidePasswords(address);
  if (!cs::IsWebAddress(address)) throw ESockError(detail::FailureText(detail::kNotWebAddressWords, address));
  // Out of memory or descriptors, the Get fails as a transport failure.
  const cs::SlotLease slot = cs::TakeTransferSlot();
  if (!slot) throw ESockError("the HTTP library cannot start");

  CURL* easy = slot.Easy();
  transfer.received.clear();
  transfer.maxBody = MaxBodyBytes;
  transfer.overCap = false;
  transfer.error[0] = '\0';
  const auto maxFileSize = static_cast<curl_off_t>(MaxBodyBytes);
  // The address is the host's own (the page address): its credentials are
  // sent to its server.
  const CURLcode applied =
      cs::ApplyWebOptions(easy, address, cs::Credentials::Send, Limits, transfer.stall,
                          transfer.address);
  if (applied == CURLE_URL_MALFORMAT) {
    throw ESockError(detail::FailureText(detail::kNotValidAddressWords, address));
  }
  // The body is collected whole, so larger receives cost less. The
  // internet calls keep libcurl's smaller default: their reader takes the
  // body in small pieces, and a large delivery it has no room for is
  // paused and copied again. Only a saving: libcurl refuses the size while
  // it still holds the buffer of an earlier transfer (one that failed on
  // a redirect keeps it), and the Get goes on at the size it has.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024L);
  if (applied != CURLE_OK ||
      // A declared length over the bound fails before any body arrives.
      curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, maxFileSize) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::Collect) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, cs::kMaxIdleAge.count()) != CURLE_OK) {
    throw ESockError("cannot prepare the request for " + shown);
  }

  std::optional<CURLcode> result;
  {
    // The body is collected on the driving thread; the wait below sees it
    // whole once the transfer has finished. Leaving this block takes the
    // transfer back, which aborts it if it still runs.
    cs::Flight flight(easy);
    if (!flight.Started()) throw ESockError("cannot start the request for " + shown);
    const auto shutDown = [&] { return !shuttingDownAtStart && detail::ShutdownStarted(); };
    const auto givenUp = [&] { return Cancelled && Cancelled(); };
    // The shutdown and the transfer's news wake the wait, and on a worker
    // so does its Wake, which whoever makes Cancelled answer true calls. A
    // thread of the host's own has no such wake: there the give-up test is
    // looked at now and then.
    const bool lookNowAndThen = Cancelled && !detail::OnWorker();
    for (;;) {
      const auto halt = [&] { return shutDown() || givenUp(); };
      const auto nothingElse = [] { return false; };
      const auto outcome =
          lookNowAndThen
              ? flight.Wait(nothingElse, halt, detail::DeadlineAfter(cs::kPollMilliseconds))
              : flight.Wait(nothingElse, halt, std::nullopt);
      if (outcome == cs::Flight::Outcome::Finished) break;
      if (shutDown()) throw EApplicationShutdown();
      if (givenUp()) throw EAbort("request given up: " + shown);
    }
    result = flight.Result();
    if (!result) result = CURLE_FAILED_INIT;
  }

  if (transfer.overCap || *result == CURLE_FILESIZE_EXCEEDED) {
    transfer.received = AnsiString();
    throw ESockError(detail::FailureText(detail::TooLargeWords(MaxBodyBytes), address));
  }
  const auto failure = [&] {
    return cs::FailureText(easy, *result, transfer.error, transfer.stall, Limits, address);
  };
  if (*result != CURLE_OK) throw ESockError(failure());

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  Body = std::move(transfer.received);
  transfer.received = AnsiString();
  if (status >= 400) throw EHTTPError(failure(), static_cast<int>(status));
  if (OnSuccess.Assigned()) OnSuccess(CmdType::CmdGET);
}

}  // namespace vercano::platform
