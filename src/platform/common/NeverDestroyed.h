// Internal to the framework layer: storage for the layer's process-wide
// objects.
#pragma once

#include <new>
#include <utility>

namespace vercano::platform::detail {

// Holds an object that is built once and never destroyed, so workers
// still running while the process exits find it intact.
template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace vercano::platform::detail
