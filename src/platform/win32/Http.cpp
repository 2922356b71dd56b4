// The HTTP client on WinINet: each Get is one asynchronous request.
#include "vercano/platform/Http.h"

#include <string>

#include "AsyncInternet.h"
#include "Threads.h"
#include "TransferFailures.h"
#include "WebAddress.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/SysUtils.h"
#include "vercano/platform/WinInet.h"

namespace vercano::platform {

// Nothing of a client lasts from one Get to the next: each is one request
// on the process's kept internet handle (InternetSessions.h).
struct TNMHTTP::Transfer {};

namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;

}  // namespace

TNMHTTP::TNMHTTP(TComponent* owner) : TComponent(owner), transfer_(std::make_unique<Transfer>()) {}

TNMHTTP::~TNMHTTP() = default;

void TNMHTTP::Get(const AnsiString& address) {
  // A worker must not start a transfer the application no longer waits for.
  const bool shuttingDownAtStart = detail::ShutdownStarted();
  if (shuttingDownAtStart) detail::ThrowIfShutDownOnWorker();
  const AnsiString shown = HidePasswords(address);
  if (!detail::IsWebAddress(address)) {
    throw ESockError(detail::FailureText(detail::kNotWebAddressWords, address));
  }
  if (!detail::SplitWebAddress(address)) {
    throw ESockError(detail::FailureText(detail::kNotValidAddressWords, address));
  }

  win32::TAccess access;
  access.accessType = INTERNET_OPEN_TYPE_PRECONFIG;
  win32::AsyncRequest request(access, Limits, [&] {
    if (!shuttingDownAtStart && detail::ShutdownStarted()) throw EApplicationShutdown();
    if (Cancelled && Cancelled()) throw EAbort("request given up: " + shown);
  });
  // Never from a cache: every Get asks the server. The address is the
  // host's own (the page address): its credentials go to its server.
  if (!request.Open(address, {}, true, win32::TCredentials::Send)) {
    throw ESockError(detail::FailureText(request.FailureWords(), address));
  }

  const auto overCap = [&] {
    return ESockError(detail::FailureText(detail::TooLargeWords(MaxBodyBytes), address));
  };
  // A declared length over the bound fails before any body arrives.
  if (const auto declared = request.DeclaredLength();
      MaxBodyBytes != 0 && declared && *declared > MaxBodyBytes) {
    throw overCap();
  }
  AnsiString received;
  for (;;) {
    const std::size_t before = received.size();
    received.resize(before + kPieceBytes);
    std::size_t count = 0;
    const bool read = request.Read(received.data() + before, kPieceBytes, count);
    received.resize(before + count);
    if (MaxBodyBytes != 0 && received.size() > MaxBodyBytes) throw overCap();
    if (!read) throw ESockError(detail::FailureText(request.FailureWords(), address));
    if (count == 0) break;  // the body has ended
  }

  const int status = request.Status();
  Body = std::move(received);
  if (status >= 400) {
    throw EHTTPError(detail::FailureText(detail::StatusWords(status), address), status);
  }
  if (OnSuccess.Assigned()) OnSuccess(CmdType::CmdGET);
}

}  // namespace vercano::platform
