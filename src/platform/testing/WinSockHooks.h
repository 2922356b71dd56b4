// Test hooks of the socket library: not installed, not for hosts. The
// library exports them so that its own tests can count start-ups and
// replace the machine's name and addresses.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vercano/platform/WinSock.h"

namespace vercano::platform {

// The counts of successful start-ups and of clean-ups so far.
VERCANO_PLATFORM_API int WinSockStartupCount();
VERCANO_PLATFORM_API int WinSockCleanupCount();

// Replace where the host name and the addresses come from. Empty
// functions restore the system's.
using THostNameSource = std::function<std::optional<std::string>()>;
using TResolver = std::function<std::optional<std::vector<IN_ADDR>>(const std::string& name)>;
VERCANO_PLATFORM_API void SetHostNameSource(THostNameSource source);
VERCANO_PLATFORM_API void SetResolver(TResolver resolver);

}  // namespace vercano::platform
