// The system calls of the portable part, on Win32 and Winsock.
#include "SystemCalls.h"

#include "InternetSessions.h"
#include "WindowsApi.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

namespace vercano::platform::detail {
namespace {

// Winsock, started once for the process's own look-ups and never cleaned
// up: a worker may look up an address while the process exits.
bool WinsockStarted() {
  // The static's initialiser runs once even when several threads arrive together; the result is
  // kept, so a start that failed is not tried again.
  static const bool started = [] {
    ::WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// The UTF-16 form of a UTF-8 name; empty when it is not valid UTF-8.
std::wstring WideName(const char* path) {
  // The length -1 makes the count include the terminator: "abc" gives 4, and the pop_back below
  // leaves 3 characters. An empty path gives 1 and also ends as an empty string, so callers refuse
  // it just like invalid UTF-8.
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), length);
  wide.pop_back();  // the terminator the count included
  return wide;
}

// Call it straight after the failed system call, before another one can replace the last error.
// Codes not listed become EIO.
void SetErrnoFromLastError() {
  switch (::GetLastError()) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: errno = EEXIST; break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED: errno = EACCES; break;
    default: errno = EIO; break;
  }
}

}  // namespace

const void* ModuleBaseOf(const void* address) {
  // The flags keep the module's reference count as it is.
  HMODULE module = nullptr;
  // With FROM_ADDRESS the system takes the argument as an address inside the module, not as a
  // name; the cast only fits the signature.
  if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(address), &module) == 0) {
    return nullptr;
  }
  return module;  // a module's handle is its base address
}

void CloseKeptTransfers() {
  win32::CloseKeptInternetSessions();
  win32::CloseSpareEvents();
}

// A name already taken, by a directory or a file, returns false with errno EEXIST, so a caller
// content with an existing directory must test for that.
bool MakeDirectory(const char* path) {
  const std::wstring name = WideName(path);
  if (name.empty()) {
    errno = EINVAL;
    return false;
  }
  if (::CreateDirectoryW(name.c_str(), nullptr) != 0) return true;
  SetErrnoFromLastError();
  return false;
}

std::FILE* OpenFile(const char* path, const char* mode) {
  const std::wstring name = WideName(path);
  const std::wstring wideMode = WideName(mode);
  if (name.empty() || wideMode.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  return ::_wfopen(name.c_str(), wideMode.c_str());
}

std::FILE* OpenFileInPlace(const char* path) {
  const std::wstring name = WideName(path);
  if (name.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  // There is no _O_TRUNC, so an existing file keeps its bytes and writing starts over them at
  // offset 0. Whatever lies past the new text stays until CutFileHere.
  const int fd = ::_wopen(name.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* opened = ::_fdopen(fd, "wb");  // "w" on a descriptor empties nothing
  if (opened == nullptr) {
    // _close may change errno, and the caller needs the reason _fdopen failed. Once _fdopen
    // succeeds, the stream owns the descriptor.
    const int error = errno;
    ::_close(fd);
    errno = error;
  }
  return opened;
}

// Ends the file at the stream's position: after 40 bytes are written over a 100-byte file, 40
// remain.
bool CutFileHere(std::FILE* file) {
  const long long end = ::_ftelli64(file);
  return end >= 0 && ::_chsize_s(::_fileno(file), end) == 0;
}

bool IsDirectory(const char* path) {
  const std::wstring name = WideName(path);
  if (name.empty()) return false;
  const ::DWORD attributes = ::GetFileAttributesW(name.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so the directory bit alone would report a missing
  // path as a directory.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool RemoveFile(const char* path) {
  const std::wstring name = WideName(path);
  return !name.empty() && ::DeleteFileW(name.c_str()) != 0;
}

std::optional<std::string> SystemHostName() {
  if (!WinsockStarted()) return std::nullopt;
  char name[256] = {};
  if (::gethostname(name, sizeof name) != 0) return std::nullopt;
  name[sizeof name - 1] = '\0';
  return std::string(name);
}

// No value means the look-up failed; an empty list means it succeeded without a usable IPv4
// address. The resolver's order is kept.
std::optional<std::vector<IN_ADDR>> SystemResolve(const std::string& name) {
  if (!WinsockStarted()) return std::nullopt;
  ::addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, the same address may come back once for each type.
  hints.ai_socktype = SOCK_STREAM;
  ::addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  // Frees the whole list on every way out, also when push_back throws.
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
