// The system calls of the portable part, on Win32 and Winsock.
#include "SystemCalls.h"

#include "WindowsApi.h"

#include <algorithm>
#include <cerrno>
#include <memory>

namespace vercano::platform::detail {
namespace {

// Winsock, started once for the process's own look-ups and never cleaned
// up: a worker may look up an address while the process exits.
bool WinsockStarted() {
  static const bool started = [] {
    ::WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

const void* ModuleBaseOf(const void* address) {
  // The flags keep the module's reference count as it is.
  HMODULE module = nullptr;
  if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(address), &module) == 0) {
    return nullptr;
  }
  return module;  // a module's handle is its base address
}

bool MakeDirectory(const char* path) {
  if (::CreateDirectoryA(path, nullptr) != 0) return true;
  switch (::GetLastError()) {
    case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED: errno = EACCES; break;
    default: errno = EIO; break;
  }
  return false;
}

std::optional<std::string> SystemHostName() {
  if (!WinsockStarted()) return std::nullopt;
  char name[256] = {};
  if (::gethostname(name, sizeof name) != 0) return std::nullopt;
  name[sizeof name - 1] = '\0';
  return std::string(name);
}

std::optional<std::vector<IN_ADDR>> SystemResolve(const std::string& name) {
  if (!WinsockStarted()) return std::nullopt;
  ::addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  ::addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::unique_ptr<::addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::vector<IN_ADDR> addresses;
  for (const ::addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(::sockaddr_in)) continue;
    IN_ADDR address;
    address.s_addr = reinterpret_cast<const ::sockaddr_in*>(entry->ai_addr)->sin_addr.S_un.S_addr;
    const bool seen = std::any_of(addresses.begin(), addresses.end(),
                                  [&](const IN_ADDR& a) { return a.s_addr == address.s_addr; });
    if (!seen) addresses.push_back(address);
  }
  return addresses;
}

}  // namespace vercano::platform::detail
