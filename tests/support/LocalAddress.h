// Stands in for this machine's name and addresses, for code that looks up
// its own IPv4 address (the CGI thread's query): the machine is called
// hostName and has the one address ipv4 until UseRealLocalAddress.
#pragma once

#include <string>

namespace vercano::testsupport {

void UseLocalAddress(const std::string& hostName, const std::string& ipv4);
// Back to the system's name and resolver.
void UseRealLocalAddress();

}  // namespace vercano::testsupport
