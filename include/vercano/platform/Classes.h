// Components with owners, worker threads, safe references to self-freeing
// threads, and a wake-able wait for flags set by another thread.
#pragma once

#include "vercano/Export.h"

#include <atomic>
#include <optional>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vercano/platform/System.h"
#include "vercano/platform/Windows.h"

#include "vercano/platform/SystemNamesBegin.h"

namespace vercano::platform {

// A component has an owner (or none) and owns the components created with
// it as owner: they are destroyed (deleted) with it, so a component with an
// owner is created with new. A component destroyed first leaves its
// owner's list. The list may be changed from a worker while the UI thread
// walks it.
class VERCANO_PLATFORM_API TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;

  TComponent* Owner() const { return owner_; }
  int ComponentCount() const;
  // Calls visit for each owned component, under the list's lock: visit must
  // not create, destroy or count components of this owner.
  void ForEachComponent(const std::function<void(TComponent&)>& visit) const;

  AnsiString Name;

 private:
  void InsertComponent(TComponent* child);
  void RemoveComponent(TComponent* child);

  TComponent* owner_;
  mutable std::mutex componentsLock_;
  std::vector<TComponent*> components_;
};

class TThread;
namespace detail {
class Parker;
// Shared between a thread object and the references to it. Cleared, under
// its lock, just before the thread object is destroyed.
struct VERCANO_PLATFORM_API ThreadLink {
  std::mutex lock;
  TThread* thread = nullptr;
};
}  // namespace detail

// A reference to a thread that may free itself at any time. Lock() gives
// access that keeps the object alive until the access goes out of scope,
// or an empty access once the thread has ended. Keep accesses short: the
// ending thread waits for them.
template <typename T>
class VERCANO_PLATFORM_API TThreadRef {
 public:
  class Access {
   public:
    explicit operator bool() const { return object_ != nullptr; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    T* get() const { return object_; }

   private:
    friend class TThreadRef;
    Access(std::unique_lock<std::mutex> guard, T* object)
        : guard_(std::move(guard)), object_(object) {}
    std::unique_lock<std::mutex> guard_;
    T* object_;
  };

  TThreadRef() = default;
  explicit TThreadRef(std::shared_ptr<detail::ThreadLink> link) : link_(std::move(link)) {}

  Access Lock() const {
    if (!link_) return Access({}, nullptr);
    std::unique_lock guard(link_->lock);
    T* object = static_cast<T*>(link_->thread);
    if (object == nullptr) return Access({}, nullptr);
    return Access(std::move(guard), object);
  }
  // True while the thread object exists (it may end right after).
  bool Alive() const { return static_cast<bool>(Lock()); }
  bool Empty() const { return !link_; }

 private:
  std::shared_ptr<detail::ThreadLink> link_;
};

// The framework's worker thread.
//
// The object is created not started; Resume starts the body (Execute) on a
// new platform thread. A derived class whose thread must start at once
// calls Resume as the last statement of its own constructor, so the body
// never sees a half-built object.
//
// When the body returns (or an exception leaves it, which ends the thread
// quietly), DoTerminate runs OnTerminate on the UI thread; then, with
// FreeOnTerminate set, the object destroys itself and nothing else may
// destroy it. Without FreeOnTerminate the owner calls WaitFor and then
// deletes the object.
class VERCANO_PLATFORM_API TThread : public TObject {
 public:
  TThread();
  ~TThread() override;

  // Starts the body. Later calls do nothing.
  void Resume();
  // Only sets the terminated flag; the body decides what to do with it.
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }

  // Blocks until the body has ended (not for free-on-terminate threads,
  // whose object may be gone by then: use a TThreadRef and OnTerminate;
  // raises EThread for those). On the UI thread it keeps handling queued
  // calls meanwhile, so a body that synchronizes still ends.
  void WaitFor();

  // Set before Resume; read when the body ends.
  bool FreeOnTerminate = false;
  // Called on the UI thread with this thread as sender once the body has
  // ended, before the object is freed. Set before Resume.
  TNotifyEvent OnTerminate;

  // A safe reference to this thread.
  template <typename T = TThread>
  TThreadRef<T> Ref() {
    return TThreadRef<T>(link_);
  }

  // The thread object whose body runs on the calling thread, or null.
  static TThread* Current();

  // Wakes the body's wait in progress once, whatever it waits on, so that
  // it tests its condition again (a wait whose condition has not changed
  // goes on waiting); any thread. For a condition that is no event of its
  // own, such as the HTTP client's Cancelled: whoever makes it true calls
  // Wake. Nothing before the body starts.
  void Wake();

  // Runs method on the UI thread and returns once it has run there; an
  // exception it raises is raised again here. Called on the UI thread it
  // just runs the method. When the application has shut down (or shuts
  // down while waiting) it raises EApplicationShutdown.
  static void Synchronize(const std::function<void()>& method);

 protected:
  virtual void Execute() = 0;
  // Runs OnTerminate on the UI thread when assigned.
  virtual void DoTerminate();

 private:
  static void Body(TThread* self);

  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};
  // The parker the body's thread waits on, once the body has started.
  std::atomic<detail::Parker*> parker_{nullptr};
  std::shared_ptr<detail::ThreadLink> link_;
  // Set when the body (and DoTerminate) has finished; WaitFor waits on it.
  std::atomic<bool> finished_{false};
};

namespace detail {
class Parker;
}

// A wait that a flag's setter ends. The waiting side tests its flag, then
// waits (Wait, or WaitFor with a deadline); the setting side sets the flag,
// then calls Notify, which wakes that one waiting thread and no other. A
// Notify with no wait in progress makes the next wait return at once,
// which a loop that re-tests its flag absorbs, so a Notify that races the
// start of a wait is never lost. Any number of threads may notify; only
// one thread at a time may wait. On a worker thread the waits raise
// EApplicationShutdown once the application has shut down.
class VERCANO_PLATFORM_API TWakeSignal {
 public:
  // Returns true when notified, false when ms passed (INFINITE: no limit).
  bool WaitFor(DWORD ms);
  // The same, until the given moment; for a deadline that must not slip
  // by the rounding to milliseconds.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Waits until notified.
  void Wait() { WaitFor(INFINITE); }
  void Notify();

 private:
  std::atomic<std::uint64_t> notifications_{0};
  std::uint64_t consumed_ = 0;  // waiting side only
  // The waiting thread's parker while a wait is in progress, else null.
  std::atomic<detail::Parker*> waiter_{nullptr};

  bool WaitTill(std::optional<std::chrono::steady_clock::time_point> deadline);
};

}  // namespace vercano::platform

#include "vercano/platform/SystemNamesEnd.h"
