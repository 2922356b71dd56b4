// The system calls of the portable part, on POSIX.
#include "SystemCalls.h"

#include "TransferPool.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

namespace vercano::platform::detail {

// Null when dladdr finds no loaded module that contains the address.
const void* ModuleBaseOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

// The umask narrows 0777. An existing path also gives false, with errno EEXIST.
bool MakeDirectory(const char* path) { return ::mkdir(path, 0777) == 0; }

void CloseKeptTransfers() { curlsupport::CloseKeptTransfers(); }

std::FILE* OpenFile(const char* path, const char* mode) { return std::fopen(path, mode); }

// There is no O_TRUNC, so an existing file keeps its old bytes until they are overwritten; a
// shorter rewrite leaves the old tail.
std::FILE* OpenFileInPlace(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* opened = ::fdopen(fd, "wb");  // "w" on a descriptor empties nothing
  if (opened == nullptr) {
    // close may change errno, and the caller should see why fdopen failed.
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return opened;
}

// Cuts at the stream's position, which counts bytes still buffered: 40 bytes written from the
// start over a 100-byte file leave 40.
bool CutFileHere(std::FILE* file) {
  const off_t end = ::ftello(file);
  return end >= 0 && ::ftruncate(::fileno(file), end) == 0;
}

// stat follows symbolic links, so a link to a directory counts; a failed stat gives false.
bool IsDirectory(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool RemoveFile(const char* path) { return ::unlink(path) == 0; }

std::optional<std::string> SystemHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) return std::nullopt;
  // A truncated name may come back without a terminator.
  name[HOST_NAME_MAX] = '\0';
  return std::string(name);
}

// No value means the lookup failed. Addresses keep the resolver's order, without duplicates.
std::optional<std::vector<IN_ADDR>> SystemResolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without one socket type, getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::vector<IN_ADDR> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    IN_ADDR address;
    address.s_addr = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
    const bool seen = std::any_of(addresses.begin(), addresses.end(),
                                  [&](const IN_ADDR& a) { return a.s_addr == address.s_addr; });
    if (!seen) addresses.push_back(address);
  }
  return addresses;
}

}  // namespace vercano::platform::detail
