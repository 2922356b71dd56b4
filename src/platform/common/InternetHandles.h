// Internal to the internet calls: the base of every handle, and the
// handles given out and not yet closed, so that a stale or foreign pointer
// is refused instead of used.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>

#include "NeverDestroyed.h"
#include "vercano/platform/WinInet.h"

namespace vercano::platform {

// Base of both kinds of handle. A request copies what it needs from its
// session, so the two may be closed in either order.
struct InternetHandleRecord {
  enum class Kind { Session, Request };
  explicit InternetHandleRecord(Kind what) : kind(what) {}
  virtual ~InternetHandleRecord() = default;
  InternetHandleRecord(const InternetHandleRecord&) = delete;
  InternetHandleRecord& operator=(const InternetHandleRecord&) = delete;
  const Kind kind;
};

}  // namespace vercano::platform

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
  // The live handle as a T when it is one of kind, else null. The kind is
  // read from the record itself: the cast is only made to the type the
  // record really has.
  template <typename T>
  T* Find(HINTERNET handle, InternetHandleRecord::Kind kind) {
    std::lock_guard lock(mutex_);
    if (handle == nullptr || !live_.contains(handle)) return nullptr;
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

// Whether a session of accessType may be opened: a known type, and a proxy
// session names its proxy.
inline bool AccessTypeAccepted(DWORD accessType, const char* proxyName) {
  if (accessType != INTERNET_OPEN_TYPE_PRECONFIG && accessType != INTERNET_OPEN_TYPE_DIRECT &&
      accessType != INTERNET_OPEN_TYPE_PROXY) {
    return false;
  }
  return accessType != INTERNET_OPEN_TYPE_PROXY || (proxyName != nullptr && *proxyName != '\0');
}

// Takes the options a session knows (its transfer limits and its cancel)
// into session; false for any other option or a wrong size.
template <typename Session>
bool TakeSessionOption(Session& session, DWORD option, const void* buffer, DWORD length) {
  if (buffer == nullptr) return false;
  if (option == INTERNET_OPTION_TRANSFER_LIMITS && length == sizeof(TTransferLimits)) {
    session.limits = *static_cast<const TTransferLimits*>(buffer);
    return true;
  }
  if (option == INTERNET_OPTION_CANCEL && length == sizeof(TInternetCancel)) {
    session.cancel = &static_cast<const TInternetCancel*>(buffer)->impl();
    return true;
  }
  return false;
}

// Frees a handle Publish gave out; null closes nothing and succeeds. False
// for a handle that is not live (closed already, or never given out).
inline bool FreeHandle(HINTERNET handle) {
  if (handle == nullptr) return true;
  if (!Handles().Remove(handle)) return false;
  delete handle;  // the record was made by Publish, which released its owner
  return true;
}

}  // namespace vercano::platform::detail
