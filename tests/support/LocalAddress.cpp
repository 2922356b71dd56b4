/*
 * Swaps the platform layer's host name source and resolver for ones that give a chosen name and
 * address, or clears both again.
 */
#include "support/LocalAddress.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#undef s_addr  // the layer's IN_ADDR has a plain member of that name
#else
#include <arpa/inet.h>
#endif

#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/testing/WinSockHooks.h"

namespace vercano::testsupport {

namespace p = vercano::platform;

void UseLocalAddress(const std::string& hostName, const std::string& ipv4) {
  p::IN_ADDR address;
  // Parsed before either hook is set, so a bad address throws and changes neither.
  if (inet_pton(AF_INET, ipv4.c_str(), &address.s_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + ipv4);
  }
  p::SetHostNameSource([hostName] { return std::optional<std::string>(hostName); });
  // The name asked for is ignored.
  p::SetResolver([address](const std::string&) {
    return std::optional<std::vector<p::IN_ADDR>>(std::vector{address});
  });
}

void UseRealLocalAddress() {
  p::SetHostNameSource({});
  p::SetResolver({});
}

}  // namespace vercano::testsupport
