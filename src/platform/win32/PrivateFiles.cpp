// The process's private directory on Windows: made on first use under the
// user's temporary directory (which only the user may enter), gone at the
// application's shutdown.
#include "PrivateFiles.h"

#include "WindowsApi.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <system_error>

#include "NeverDestroyed.h"
#include "SystemCalls.h"
#include "vercano/platform/SysUtils.h"

namespace vercano::platform {
namespace {

struct PrivateDirectory {
  std::mutex lock;
  std::string path;  // UTF-8; empty until made
};

PrivateDirectory& Directory() {
  static detail::NeverDestroyed<PrivateDirectory> directory;
  return directory.get();
}

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A new directory "vercano-PID-XXXXXXXX": a name taken already is tried
// again with other random digits.
std::string MakeDirectory() {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) throw Exception("cannot find the temporary directory: " + error.message());
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "vercano-%lu-%08x", ::GetCurrentProcessId(),
                  static_cast<unsigned>(random()));
    const std::filesystem::path candidate = base / name;
    if (::CreateDirectoryW(candidate.c_str(), nullptr) != 0) return Utf8(candidate);
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw Exception("cannot make a private directory under " + Utf8(base));
}

bool PlainName(const AnsiString& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == AnsiString::npos && name.find('\0') == AnsiString::npos;
}

}  // namespace

AnsiString PrivateDirectoryPath() {
  PrivateDirectory& directory = Directory();
  std::lock_guard guard(directory.lock);
  if (directory.path.empty()) directory.path = MakeDirectory();
  return directory.path;
}

AnsiString PrivateFile(const AnsiString& name) {
  if (!PlainName(name)) throw Exception("not a plain file name: \"" + name + "\"");
  return PrivateDirectoryPath() + "\\" + name;
}

namespace detail {

void RemovePrivateDirectory() {
  PrivateDirectory& directory = Directory();
  std::string path;
  {
    std::lock_guard guard(directory.lock);
    if (directory.path.empty()) return;
    path.swap(directory.path);
  }
  std::error_code ignored;
  std::filesystem::remove_all(FileSystemPath(path), ignored);
}

}  // namespace detail
}  // namespace vercano::platform
