// Internal to the framework layer: an object of each thread's own, made on
// the thread's first use and destroyed when the thread ends.
//
// Not a plain thread_local object on Windows: MinGW runs the destructors
// of thread-local objects after it has freed the thread's emulated
// thread-local block, so a destructor there reads freed memory, and one
// that frees what it owns (a string's or a vector's buffer) hands the heap
// whatever a later allocation wrote there. The system's fiber-local slot
// instead, whose clean-up the system itself runs at the thread's end.
#pragma once

#include <memory>

namespace vercano::platform::detail {

#if defined(_WIN32)
// What a thread's slot holds: the system's clean-up destroys it through
// this base.
struct ThreadValue {
  virtual ~ThreadValue() = default;
};

// A fiber-local slot whose value the system destroys at the end of each
// thread that set one (win32/ThreadOwned.cpp).
class ThreadSlot {
 public:
  ThreadSlot();
  ~ThreadSlot();  // frees the slot, and with it every thread's value
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  ThreadValue* Get() const;
  // The slot owns value from here on.
  void Set(std::unique_ptr<ThreadValue> value);

 private:
  unsigned long index_;
};
#endif

// The calling thread's own T, default-made on first use.
template <typename T>
T& ThreadOwned() {
#if defined(_WIN32)
  struct Held final : ThreadValue {
    T object{};
  };
  static ThreadSlot slot;
  if (ThreadValue* value = slot.Get()) return static_cast<Held*>(value)->object;
  auto made = std::make_unique<Held>();
  T& object = made->object;
  slot.Set(std::move(made));
  return object;
#else
  thread_local T object;
  return object;
#endif
}

}  // namespace vercano::platform::detail
