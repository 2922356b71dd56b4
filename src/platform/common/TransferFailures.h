// Internal to the framework layer: a failed transfer in plain words, the
// same on every system, so a host's logs and tests read alike whichever
// library carried the transfer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vercano/platform/Transfer.h"

namespace vercano::platform::detail {

// Why a transfer gave nothing or stopped, as far as the system's library
// tells it.
enum class TTransferFault {
  HostNotFound,
  ProxyNotFound,
  Refused,
  NetworkUnreachable,
  HostUnreachable,
  CannotConnect,
  TimedOut,  // a time-out: which bound is told by whether it had connected
  Stalled,
  TooSlow,
  ClosedWithoutReply,
  ClosedEarly,
  Reset,
  Broken,
  NotHttp,
  TooManyRedirects,
  RedirectToOtherScheme,
  RedirectWithUserName,
  CertificateNotTrusted,
  TlsFailed,
  GivenUp,
};

// The bound a time-out ran into: while connecting the shorter of the two
// that apply, once connected the whole transfer's.
long TimeoutBoundSeconds(const TTransferLimits& limits, bool connected);

// The cause alone: "connection refused", "timed out after 20 s", "no data
// for 30 s". limits are the ones the transfer ran with; connected tells a
// time-out's bound and means nothing to the other faults.
std::string FaultWords(TTransferFault fault, const TTransferLimits& limits, bool connected);

// A reply whose status is a failure: "HTTP 500".
std::string StatusWords(long status);

// A body over the client's bound: "reply larger than 1000 bytes".
std::string TooLargeWords(std::size_t maxBytes);

inline constexpr std::string_view kNotWebAddressWords = "not an http or https address";
inline constexpr std::string_view kNotValidAddressWords = "not a valid address";

// "<cause>: <address>", the address as the caller wrote it but for its
// password: "connection refused: http://user:***@127.0.0.1:8080/banner".
std::string FailureText(std::string_view cause, std::string_view address);

}  // namespace vercano::platform::detail
