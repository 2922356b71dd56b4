// Internal to the framework layer: the few calls the portable part needs
// from the system it runs on. src/platform/posix and src/platform/win32
// each define them; CMake builds one of the two.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vercano/platform/WinSock.h"

namespace vercano::platform::detail {

// The base address of the loaded module (shared library, DLL or program)
// that holds address, or null.
const void* ModuleBaseOf(const void* address);

// Creates one directory whose parent exists; false on failure, with the
// C library's error number set.
bool MakeDirectory(const char* path);

// The machine's own name, as the system's sockets library tells it.
std::optional<std::string> SystemHostName();

// The IPv4 addresses of name in the resolver's order, each once; none
// when the name cannot be resolved.
std::optional<std::vector<IN_ADDR>> SystemResolve(const std::string& name);

}  // namespace vercano::platform::detail
