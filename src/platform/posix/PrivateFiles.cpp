// The process's private directory: made on first use, only this user may
// enter it, gone at the application's shutdown.
#include "PrivateFiles.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "NeverDestroyed.h"
#include "vercano/platform/SysUtils.h"

namespace vercano::platform {
namespace {

namespace fs = std::filesystem;

struct PrivateDirectory {
  std::mutex lock;
  std::string path;  // empty until made
  pid_t owner = 0;   // the process that made it (a forked child makes its own)
};

PrivateDirectory& Directory() {
  static detail::NeverDestroyed<PrivateDirectory> directory;
  return directory.get();
}

// $XDG_RUNTIME_DIR when it names a directory (it is the user's own, and
// gone at logout), else the temporary directory.
std::string BaseDirectory() {
  std::error_code error;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    if (fs::is_directory(runtime, error)) return runtime;
  }
  const fs::path temp = fs::temp_directory_path(error);
  return error ? std::string("/tmp") : temp.string();
}

std::string MakeDirectory() {
  std::string pattern = BaseDirectory() + "/vercano-" + std::to_string(getpid()) + "-XXXXXX";
  // mkdtemp makes it with mode 0700, under a name nobody else can take.
  if (mkdtemp(pattern.data()) == nullptr)
    throw Exception("cannot make a private directory under " + BaseDirectory() + ": " + std::strerror(errno));
  return pattern;
}

bool PlainName(const AnsiString& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == AnsiString::npos &&
         name.find('\0') == AnsiString::npos;
}

}  // namespace

AnsiString PrivateDirectoryPath() {
  PrivateDirectory& directory = Directory();
  std::lock_guard guard(directory.lock);
  if (directory.path.empty() || directory.owner != getpid()) {
    directory.path = MakeDirectory();
    directory.owner = getpid();
  }
  return directory.path;
}

AnsiString PrivateFile(const AnsiString& name) {
  if (!PlainName(name)) throw Exception("not a plain file name: \"" + name + "\"");
  return PrivateDirectoryPath() + "/" + name;
}

namespace detail {

void RemovePrivateDirectory() {
  PrivateDirectory& directory = Directory();
  std::string path;
  {
    std::lock_guard guard(directory.lock);
    if (directory.path.empty() || directory.owner != getpid()) return;
    path.swap(directory.path);
  }
  // Symbolic links inside are removed, never followed.
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace detail
}  // namespace vercano::platform
