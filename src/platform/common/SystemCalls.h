// Internal to the framework layer: the few calls the portable part needs
// from the system it runs on. src/platform/posix and src/platform/win32
// each define them; CMake builds one of the two.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vercano/platform/WinSock.h"

namespace vercano::platform::detail {

// The base address of the loaded module (shared library, DLL or program)
// that holds address, or null.
const void* ModuleBaseOf(const void* address);

// File names are UTF-8 text everywhere in the layer. These take one as it
// is on POSIX, and as the UTF-16 name Windows keeps it under there.

// Creates one directory whose parent exists; false on failure, with the
// C library's error number set.
bool MakeDirectory(const char* path);

// fopen, errno set on failure.
std::FILE* OpenFile(const char* path, const char* mode);

// Opens a file for writing from its start without emptying it (made when
// missing); errno set on failure.
std::FILE* OpenFileInPlace(const char* path);

// Flushes file and cuts it at the current position; false on failure,
// errno set.
bool CutFileHere(std::FILE* file);

// Whether path names a directory.
bool IsDirectory(const char* path);

// Removes a file (not a directory); false on failure.
bool RemoveFile(const char* path);

// The name for std::filesystem and the standard streams.
inline std::filesystem::path FileSystemPath(std::string_view path) {
#if defined(_WIN32)
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
#else
  return std::filesystem::path(path);
#endif
}

// Ends the transfers the internet calls and the HTTP client keep for
// reuse (the application's shutdown, once its workers have ended).
void CloseKeptTransfers();

// The machine's own name, as the system's sockets library tells it.
std::optional<std::string> SystemHostName();

// The IPv4 addresses of name in the resolver's order, each once; none
// when the name cannot be resolved.
std::optional<std::vector<IN_ADDR>> SystemResolve(const std::string& name);

}  // namespace vercano::platform::detail
