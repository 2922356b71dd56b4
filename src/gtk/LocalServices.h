// The rule that keeps a banner page away from the services of the user's
// machine and network: loopback, private, link-local and unspecified
// addresses (and the names localhost and *.localhost) are blocked for
// every load a page can make, except the page's own origin.
#pragma once

#include <string>

namespace vercano::gtk {

// The origin of a web address as WebKit writes it ("http://host:port",
// the port left out when it is the scheme's default, the host in lower
// case, without user name or password); empty for anything that is not
// an http(s) address.
std::string OwnOrigin(const std::string& address);

// The content blocker rules (WebKit's JSON) that block every load to a
// local service and then let ownOrigin (and its WebSockets: ws or wss on
// the same host and port) through; none when it is empty.
std::string LocalServicesRuleSource(const std::string& ownOrigin);

// The identifier every compiled LocalServicesRuleSource carries, so a
// view holds at most one.
inline constexpr const char* kLocalServicesRuleName = "no-local-services";

}  // namespace vercano::gtk
