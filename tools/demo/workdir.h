// Where the demo keeps its page and image files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vercano::demo {

// The directory the user named (created if missing, kept at the end), or
// the process's private one (removed with its files at the application's
// shutdown).
class WorkDirectory {
 public:
  explicit WorkDirectory(const std::optional<std::string>& named);
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  ~WorkDirectory() = default;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vercano::demo
