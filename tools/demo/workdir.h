// Where the demo keeps its page and image files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vercano::demo {

// The directory the user named (created if missing, kept at the end), or
// a new temporary one (removed at the end).
class WorkDirectory {
 public:
  explicit WorkDirectory(const std::optional<std::string>& named);
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  ~WorkDirectory();
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool owned_ = false;
};

}  // namespace vercano::demo
