// Internal to the framework layer: which addresses may leave the process.
#pragma once

#include <string_view>

namespace vercano::platform::detail {

// True for an http:// or https:// address (scheme case-insensitive).
// Nothing else may reach the transfer libraries: the addresses come from
// remote replies, and other schemes would open local files or other
// protocols.
bool IsWebAddress(std::string_view address);

}  // namespace vercano::platform::detail
