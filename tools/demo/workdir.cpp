#include "workdir.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace vercano::demo {

WorkDirectory::WorkDirectory(const std::optional<std::string>& named) {
  if (named) {
    path_ = *named;
    std::filesystem::create_directories(path_);
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vercano-demo-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory");
  }
  path_ = pattern;
  owned_ = true;
}

WorkDirectory::~WorkDirectory() {
  std::error_code ignored;
  if (owned_) std::filesystem::remove_all(path_, ignored);
}

}  // namespace vercano::demo
