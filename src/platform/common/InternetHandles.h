// Internal to the internet calls: the handles given out and not yet
// closed, so that a stale or foreign pointer is refused instead of used.
// Each backend defines its own InternetHandleRecord with a `kind`.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>

#include "NeverDestroyed.h"
#include "vercano/platform/WinInet.h"

namespace vercano::platform::detail {

class HandleTable {
 public:
  void Add(InternetHandleRecord* handle) {
    std::lock_guard lock(mutex_);
    live_.insert(handle);
  }
  // Removes handle; false when it was not live.
  bool Remove(InternetHandleRecord* handle) {
    std::lock_guard lock(mutex_);
    return live_.erase(handle) == 1;
  }
  // The live handle as a T when it is one of kind, else null.
  // Record is a parameter only so that its members are looked up where
  // each backend has defined it.
  template <typename T, typename Kind, typename Record = InternetHandleRecord>
  T* Find(Record* handle, Kind kind) {
    std::lock_guard lock(mutex_);
    if (handle == nullptr || !live_.contains(handle)) return nullptr;
    // The kind is read from the record itself: the cast is only made to the
    // type the record really has.
    return handle->kind == kind ? static_cast<T*>(handle) : nullptr;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<InternetHandleRecord*> live_;
};

inline HandleTable& Handles() {
  // Never destroyed: a worker may close a handle while the process exits.
  static NeverDestroyed<HandleTable> table;
  return table.get();
}

// Hands the record out as a handle that Handles() knows.
template <typename T>
HINTERNET Publish(std::unique_ptr<T> record) {
  T* handle = record.release();
  Handles().Add(handle);
  return handle;
}

}  // namespace vercano::platform::detail
