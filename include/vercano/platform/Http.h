// The HTTP client component: a blocking GET with a success event.
#pragma once

#include "vercano/Export.h"

#include <cstddef>
#include <functional>
#include <memory>

#include "vercano/platform/Classes.h"
#include "vercano/platform/System.h"
#include "vercano/platform/Transfer.h"

namespace vercano::platform {

// The kind of HTTP command that succeeded.
enum class CmdType { CmdGET, CmdOPTIONS, CmdHEAD, CmdPOST, CmdPUT, CmdPATCH, CmdTRACE, CmdDELETE };

using THTTPEvent = TMethod<CmdType>;

// A transport failure: refused, reset, time-out, bad address, TLS failure.
class VERCANO_PLATFORM_API ESockError : public Exception {
  using Exception::Exception;
};

// The transfer was given up on its caller's request (see TNMHTTP::Cancelled).
class VERCANO_PLATFORM_API EAbort : public Exception {
  using Exception::Exception;
};

// The server answered with a status of 400 or more.
class VERCANO_PLATFORM_API EHTTPError : public Exception {
 public:
  EHTTPError(AnsiString message, int status) : Exception(std::move(message)), StatusCode(status) {}
  int StatusCode;
};

class VERCANO_PLATFORM_API TNMHTTP : public TComponent {
 public:
  explicit TNMHTTP(TComponent* owner);
  ~TNMHTTP() override;

  // Fetches address (http or https only; redirects followed over those
  // two; a user name and password in the address are sent as HTTP Basic
  // credentials to its host alone, never to another host, port or scheme
  // a redirect leads to) and blocks until done. On success the whole body
  // is in Body and OnSuccess runs on the calling thread before Get
  // returns; an exception OnSuccess raises leaves Get. Raises ESockError
  // on a transport failure, a time-out or a body over MaxBodyBytes,
  // EHTTPError on a status of 400 or more, EAbort once Cancelled answers
  // true, and EApplicationShutdown when the application shuts down during
  // the transfer. Their text says the cause once in plain words, then the
  // address with its password hidden: "connection refused: http://...",
  // "HTTP 500: http://...".
  void Get(const AnsiString& address);

  // The response body, byte for byte; the success handler may replace it.
  // After an EHTTPError it holds the server's error page.
  AnsiString Body;

  THTTPEvent OnSuccess;
  // Not called by Get; kept for hosts that set it.
  THTTPEvent OnFailure;

  // The time-outs of every Get.
  TTransferLimits Limits;
  // The most body bytes a Get takes; a longer body fails the Get (its
  // bytes are not kept). 0: no bound.
  std::size_t MaxBodyBytes = 0;
  // Asked on the calling thread as a Get starts and whenever its wait
  // wakes; true gives the transfer up. On a worker the wait wakes on the
  // transfer's news, the shutdown and the worker's Wake (TThread::Wake),
  // which whoever makes it answer true calls; on a thread of the host's
  // own (and on Windows) it is also asked a few times a second. Empty:
  // never.
  std::function<bool()> Cancelled;

 private:
  struct Transfer;
  std::unique_ptr<Transfer> transfer_;  // what the current Get collects
};

}  // namespace vercano::platform
