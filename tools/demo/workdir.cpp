#include "workdir.h"

#include "vercano/platform/SysUtils.h"

namespace vercano::demo {

WorkDirectory::WorkDirectory(const std::optional<std::string>& named) {
  if (named) {
    path_ = *named;
    std::filesystem::create_directories(path_);
    return;
  }
  // The process's private directory: the application removes it with its
  // files when it shuts down.
  path_ = std::string(platform::PrivateDirectoryPath());
}

}  // namespace vercano::demo
