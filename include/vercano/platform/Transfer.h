// Time bounds every transfer of the HTTP client and the internet
// operations keeps to: what a slow or silent server may cost at most.
#pragma once

#include "vercano/Export.h"

namespace vercano::platform {

struct VERCANO_PLATFORM_API TTransferLimits {
  // Seconds to wait for the connection (TLS handshake included).
  long ConnectTimeoutSeconds = 10;
  // Seconds without a single byte received, also while waiting for the
  // reply, before the transfer counts as stalled.
  long StallTimeoutSeconds = 30;
  // Seconds the whole transfer may take, from the request to the last
  // byte. 0: no bound.
  long TotalTimeoutSeconds = 60;
  // A transfer slower than LowSpeedBytesPerSecond on average over
  // LowSpeedSeconds is cut: this catches a body that trickles in a few
  // bytes at a time and so never stalls. 0 in either: no such rule.
  long LowSpeedBytesPerSecond = 1024;
  long LowSpeedSeconds = 15;
};

}  // namespace vercano::platform
