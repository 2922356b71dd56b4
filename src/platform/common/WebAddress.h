// Internal to the framework layer: which addresses may leave the process,
// and an http or https address taken apart where no transfer library
// does it (the Win32 backend).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vercano::platform::detail {

// True for an http:// or https:// address (scheme case-insensitive).
// Nothing else may reach the transfer libraries: the addresses come from
// remote replies, and other schemes would open local files or other
// protocols.
bool IsWebAddress(std::string_view address);

// An http or https address: where it leads, and the user name and
// password it carries (percent-decoding undone).
struct TWebAddressParts {
  std::string withoutCredentials;  // the address with its user information left out
  std::string scheme;              // "http" or "https"
  std::string host;                // lower case, an IPv6 address in its brackets
  unsigned port = 0;               // the scheme's own when none is written
  std::optional<std::string> user;
  std::optional<std::string> password;

  bool HasCredentials() const { return user.has_value() || password.has_value(); }
};

// Empty for another scheme, no host, or a port that is not a number up to
// 65535.
std::optional<TWebAddressParts> SplitWebAddress(std::string_view address);

// Whether two addresses reach the same server: scheme, host and port.
bool SameServer(const TWebAddressParts& a, const TWebAddressParts& b);

// The value of an Authorization line that sends the address's user name
// and password as HTTP Basic credentials ("Basic dXNlcjpzZWNyZXQ=").
std::string BasicAuthorization(const TWebAddressParts& address);

}  // namespace vercano::platform::detail
