// Stand-ins for the few Windows Sockets 1.1 calls that find the machine's
// own address.
#pragma once

#include "vercano/Export.h"

#include <cstdint>
#include <string>

#include "vercano/platform/Windows.h"

#include "vercano/platform/SystemNamesBegin.h"

namespace vercano::platform {

struct VERCANO_PLATFORM_API WSADATA {
  WORD wVersion = 0;
  WORD wHighVersion = 0;
};

struct VERCANO_PLATFORM_API IN_ADDR {
#if defined(_WIN32)
  // Where <winsock2.h> makes s_addr a macro for S_un.S_addr, a host's
  // s_addr reaches the same four bytes.
  union {
    std::uint32_t s_addr = 0;  // network byte order
    struct {
      std::uint32_t S_addr;
    } S_un;
  };
#else
  std::uint32_t s_addr = 0;  // network byte order
#endif
};

// A host entry: the name and its IPv4 addresses in the resolver's order,
// as a null-terminated list of pointers to 4-byte addresses.
struct VERCANO_PLATFORM_API HOSTENT {
  char* h_name = nullptr;
  char** h_aliases = nullptr;
  short h_addrtype = 0;
  short h_length = 0;
  char** h_addr_list = nullptr;
};

// 0 on success (versions 1.0 to 2.2 are served; data tells the version
// given and the highest); otherwise an error number.
VERCANO_PLATFORM_API int WSAStartup(WORD versionRequested, WSADATA* data);
// 0 on success; -1 when no start-up is outstanding.
VERCANO_PLATFORM_API int WSACleanup();
// 0 on success; -1 when the name (with its zero byte) does not fit nameLength
// or no start-up is outstanding.
VERCANO_PLATFORM_API int gethostname(char* name, int nameLength);
// The entry for name, valid until the next call on this thread; null when
// the name cannot be resolved or no start-up is outstanding.
VERCANO_PLATFORM_API HOSTENT* gethostbyname(const char* name);
// Dotted decimal form, valid until the next call on this thread.
VERCANO_PLATFORM_API char* inet_ntoa(IN_ADDR address);

}  // namespace vercano::platform

#include "vercano/platform/SystemNamesEnd.h"
