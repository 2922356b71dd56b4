// A temporary directory for a test, removed with everything in it when the
// owner goes out of scope.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vercano::testsupport {

class TempDir {
 public:
  // Creates a fresh directory "vercano-XXXXXX" under $TMPDIR (or /tmp; on
  // Windows under the user's temporary directory).
  // Throws std::runtime_error when it cannot.
  TempDir();
  // Removes the directory recursively; errors are ignored.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Path() / name (nothing is created).
  std::filesystem::path File(std::string_view name) const;
  // Writes bytes to Path() / name (creating parent directories), replacing
  // any earlier content, and returns the full path. Throws on failure.
  std::filesystem::path Write(std::string_view name, std::string_view bytes) const;
  // The whole content of Path() / name. Throws when it cannot be read.
  std::string Read(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// The whole content of file. Throws when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& file);

}  // namespace vercano::testsupport
