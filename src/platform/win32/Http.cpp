// The HTTP client on WinINet: each Get is one asynchronous request.
#include "vercano/platform/Http.h"

#include <string>

#include "AsyncInternet.h"
#include "Threads.h"
#include "WebAddress.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/WinInet.h"

namespace vercano::platform {

// Nothing lasts from one Get to the next: each opens an asynchronous
// WinINet session of its own, whose handles all go when it ends.
struct TNMHTTP::Transfer {};

namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;

AnsiString Describe(win32::TFailure failure, const TTransferLimits& limits,
                    const AnsiString& address) {
  switch (failure) {
    case win32::TFailure::Stalled:
      return "no data for " + std::to_string(limits.StallTimeoutSeconds) + " seconds from " +
             address;
    case win32::TFailure::TimedOut:
      return "timed out after " + std::to_string(limits.TotalTimeoutSeconds) + " seconds: " +
             address;
    case win32::TFailure::TooSlow:
      return "transfer slower than " + std::to_string(limits.LowSpeedBytesPerSecond) +
             " bytes a second: " + address;
    case win32::TFailure::Redirect:
      return "redirect to a forbidden address from " + address;
    case win32::TFailure::Broken:
      return "transfer broken: " + address;
    case win32::TFailure::Refused:
    case win32::TFailure::None:
      break;
  }
  return "cannot connect: " + address;
}

}  // namespace

TNMHTTP::TNMHTTP(TComponent* owner) : TComponent(owner), transfer_(std::make_unique<Transfer>()) {}

TNMHTTP::~TNMHTTP() = default;

void TNMHTTP::Get(const AnsiString& address) {
  // A worker must not start a transfer the application no longer waits for.
  const bool shuttingDownAtStart = detail::ShutdownStarted();
  if (shuttingDownAtStart) detail::ThrowIfShutDownOnWorker();
  if (!detail::IsWebAddress(address)) throw ESockError("not an http or https address: " + address);
  if (!win32::WithoutCredentials(address)) throw ESockError("not a valid address: " + address);

  win32::TAccess access;
  access.accessType = INTERNET_OPEN_TYPE_PRECONFIG;
  win32::AsyncRequest request(access, Limits, [&] {
    if (!shuttingDownAtStart && detail::ShutdownStarted()) throw EApplicationShutdown();
    if (Cancelled && Cancelled()) throw EAbort("request given up: " + address);
  });
  // Never from a cache: every Get asks the server.
  if (!request.Open(address, {}, true)) throw ESockError(Describe(request.Failure(), Limits, address));

  const auto overCap = [&] {
    return ESockError("reply body larger than " + std::to_string(MaxBodyBytes) + " bytes from " +
                      address);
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
    if (!read) throw ESockError(Describe(request.Failure(), Limits, address));
    if (count == 0) break;  // the body has ended
  }

  const int status = request.Status();
  Body = std::move(received);
  if (status >= 400) {
    throw EHTTPError("HTTP status " + std::to_string(status) + " from " + address, status);
  }
  if (OnSuccess.Assigned()) OnSuccess(CmdType::CmdGET);
}

}  // namespace vercano::platform
