#include "ThreadOwned.h"

#include "WindowsApi.h"

#include <system_error>

namespace vercano::platform::detail {
namespace {

// The system calls it with each thread's value as the thread ends (and
// for every thread when the slot is freed).
VOID WINAPI DestroyValue(void* value) {
  std::default_delete<ThreadValue>()(static_cast<ThreadValue*>(value));
}

[[noreturn]] void Refused(const char* what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

}  // namespace

ThreadSlot::ThreadSlot() : index_(::FlsAlloc(&DestroyValue)) {
  if (index_ == FLS_OUT_OF_INDEXES) Refused("no fiber-local slot left");
}

ThreadSlot::~ThreadSlot() { ::FlsFree(index_); }

ThreadValue* ThreadSlot::Get() const { return static_cast<ThreadValue*>(::FlsGetValue(index_)); }

void ThreadSlot::Set(std::unique_ptr<ThreadValue> value) {
  if (::FlsSetValue(index_, value.get()) == FALSE) Refused("cannot set a fiber-local value");
  value.release();
}

}  // namespace vercano::platform::detail
