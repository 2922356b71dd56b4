#include "TransferFailures.h"

#include <algorithm>

#include "vercano/platform/SysUtils.h"

namespace vercano::platform::detail {
namespace {

std::string Seconds(long seconds) { return std::to_string(seconds) + " s"; }

}  // namespace

long TimeoutBoundSeconds(const TTransferLimits& limits, bool connected) {
  if (connected || limits.ConnectTimeoutSeconds <= 0) return limits.TotalTimeoutSeconds;
  if (limits.TotalTimeoutSeconds <= 0) return limits.ConnectTimeoutSeconds;
  return std::min(limits.ConnectTimeoutSeconds, limits.TotalTimeoutSeconds);
}

std::string FaultWords(TTransferFault fault, const TTransferLimits& limits, bool connected) {
  switch (fault) {
    case TTransferFault::HostNotFound: return "host name not found";
    case TTransferFault::ProxyNotFound: return "proxy name not found";
    case TTransferFault::Refused: return "connection refused";
    case TTransferFault::NetworkUnreachable: return "network unreachable";
    case TTransferFault::HostUnreachable: return "host unreachable";
    case TTransferFault::CannotConnect: return "cannot connect";
    case TTransferFault::TimedOut:
      return "timed out after " + Seconds(TimeoutBoundSeconds(limits, connected));
    case TTransferFault::Stalled: return "no data for " + Seconds(limits.StallTimeoutSeconds);
    case TTransferFault::TooSlow:
      return "slower than " + std::to_string(limits.LowSpeedBytesPerSecond) + " bytes/s for " +
             Seconds(limits.LowSpeedSeconds);
    case TTransferFault::ClosedWithoutReply: return "connection closed without a reply";
    case TTransferFault::ClosedEarly: return "connection closed before the end of the reply";
    case TTransferFault::Reset: return "connection reset";
    case TTransferFault::Broken: return "connection broken";
    case TTransferFault::NotHttp: return "not an HTTP reply";
    case TTransferFault::TooManyRedirects: return "too many redirects";
    case TTransferFault::RedirectToOtherScheme:
      return "redirect to an address that is not http or https";
    case TTransferFault::RedirectWithUserName: return "redirect to an address with a user name";
    case TTransferFault::CertificateNotTrusted: return "server certificate not trusted";
    case TTransferFault::TlsFailed: return "TLS handshake failed";
    case TTransferFault::GivenUp: return "given up";
  }
  return "cannot connect";
}

std::string StatusWords(long status) { return "HTTP " + std::to_string(status); }

std::string TooLargeWords(std::size_t maxBytes) {
  return "reply larger than " + std::to_string(maxBytes) + " bytes";
}

std::string FailureText(std::string_view cause, std::string_view address) {
  std::string text(cause);
  text += ": ";
  text += HidePasswords(address);
  return text;
}

}  // namespace vercano::platform::detail
