// Which link addresses may leave the application for the user's browser.
// A banner's links come from a remote server; only a web address is
// handed on, so a banner can never make the desktop open a local file or
// start the handler of some other scheme.
#pragma once

#include "vercano/Standard.h"

#include <string_view>

namespace vercano::gtk {

// True for an absolute http: or https: address with a host (scheme in any
// letter case), and nothing else: no other scheme, no relative address,
// no spaces or control bytes.
bool IsWebLink(std::string_view uri);

}  // namespace vercano::gtk
