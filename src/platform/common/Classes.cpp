// Components, worker threads and wake signals.
#include "vercano/platform/Classes.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "ApplicationState.h"
#include "Threads.h"
#include "vercano/platform/Forms.h"

namespace vercano::platform {

// --- TComponent ------------------------------------------------------------

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_ != nullptr) owner_->InsertComponent(this);
}

TComponent::~TComponent() {
  // Owned components go first; each takes itself out of the list as it
  // goes, so the list's lock is not held while one is destroyed.
  for (;;) {
    TComponent* child = nullptr;
    {
      std::lock_guard guard(componentsLock_);
      if (components_.empty()) break;
      child = components_.back();
    }
    delete child;
  }
  if (owner_ != nullptr) owner_->RemoveComponent(this);
}

int TComponent::ComponentCount() const {
  std::lock_guard guard(componentsLock_);
  return static_cast<int>(components_.size());
}

void TComponent::ForEachComponent(const std::function<void(TComponent&)>& visit) const {
  std::lock_guard guard(componentsLock_);
  for (TComponent* child : components_) visit(*child);
}

void TComponent::InsertComponent(TComponent* child) {
  std::lock_guard guard(componentsLock_);
  components_.push_back(child);
}

void TComponent::RemoveComponent(TComponent* child) {
  std::lock_guard guard(componentsLock_);
  auto found = std::find(components_.begin(), components_.end(), child);
  if (found != components_.end()) components_.erase(found);
}

// --- TThread ---------------------------------------------------------------

TThread::TThread() : link_(std::make_shared<detail::ThreadLink>()) { link_->thread = this; }

TThread::~TThread() {
  // A thread freed by its owner while its body still runs: stop and wait,
  // unless this is the body freeing itself.
  if (started_.load() && !finished_.load() && !FreeOnTerminate && detail::CurrentWorker() != this) {
    Terminate();
    WaitFor();
  }
  std::lock_guard guard(link_->lock);
  link_->thread = nullptr;
}

void TThread::Resume() {
  if (started_.exchange(true)) return;
  try {
    detail::Workers().Start([this] { Body(this); });
  } catch (const std::system_error& error) {
    started_.store(false);
    throw EThread(AnsiString("cannot start thread: ") + error.what());
  }
}

void TThread::WaitFor() {
  if (FreeOnTerminate) throw EThread("WaitFor on a thread that frees itself");
  if (detail::CurrentWorker() == this) throw EThread("a thread cannot wait for itself");
  if (!started_.load()) return;
  detail::WorkerThreads& workers = detail::Workers();
  if (Application->IsUIThread()) {
    // The body may still need the UI thread (OnTerminate, Synchronize):
    // keep handling queued calls while waiting.
    for (;;) {
      if (workers.HasFinished(finished_)) return;
      Application->ProcessMessages();
      if (workers.HasFinished(finished_)) return;
      Application->Backend().WaitForWork(std::nullopt);
    }
  }
  workers.AwaitFinished(finished_);
}

TThread* TThread::Current() { return detail::CurrentWorker(); }

void TThread::Synchronize(const std::function<void()>& method) {
  if (Application->IsUIThread()) {
    method();
    return;
  }
  Application->state().RunOnUIThread(method);
}

void TThread::DoTerminate() {
  if (!OnTerminate.Assigned() || Application->ShuttingDown()) return;
  try {
    Synchronize([this] {
      if (OnTerminate.Assigned()) OnTerminate(this);
    });
  } catch (const EApplicationShutdown&) {
    // The application ended while the notification waited: skip it.
  }
}

void TThread::Wake() {
  // Parkers are never freed: a late wake reaches at worst the thread that
  // took this one's parker after it ended, as one extra wake-up.
  if (detail::Parker* parker = parker_.load()) parker->Unpark();
}

void TThread::Body(TThread* self) {
  detail::SetCurrentWorker(self);
  self->parker_.store(&detail::ThisThreadParker());
  try {
    self->Execute();
  } catch (...) {
    // An exception leaving the body (EApplicationShutdown included) ends
    // the thread quietly.
  }
  try {
    self->DoTerminate();
  } catch (...) {
  }
  // Everything needed after the object is gone is copied first.
  const std::shared_ptr<detail::ThreadLink> link = self->link_;
  const bool freeOnTerminate = self->FreeOnTerminate;
  {
    // Waits for accesses in progress; from here Lock() gives empty.
    std::lock_guard guard(link->lock);
    link->thread = nullptr;
  }
  detail::SetCurrentWorker(nullptr);
  if (freeOnTerminate) {
    self->finished_.store(true);
    delete self;
    detail::Workers().Finished(nullptr);
  } else {
    // From here the owner may delete the object at any moment.
    detail::Workers().Finished(&self->finished_);
    // A WaitFor on the UI thread waits in the backend.
    Application->Backend().Wake();
  }
}

// --- TWakeSignal -----------------------------------------------------------

bool TWakeSignal::WaitFor(DWORD ms) { return WaitTill(detail::DeadlineAfter(ms)); }

bool TWakeSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) { return WaitTill(deadline); }

bool TWakeSignal::WaitTill(std::optional<std::chrono::steady_clock::time_point> deadline) {
  detail::Parker& self = detail::ThisThreadParker();
  // Published before the count is tested, and Notify counts before it
  // looks for a waiter (both sequentially consistent): either Notify finds
  // this parker and wakes it, or the test below sees its count.
  waiter_.store(&self);
  // Unpublished however the wait ends, the shutdown's exception included.
  struct Unpublish {
    std::atomic<detail::Parker*>& waiter;
    detail::Parker* own;
    ~Unpublish() { waiter.compare_exchange_strong(own, nullptr); }
  } unpublish{waiter_, &self};
  detail::ParkUntilOrShutdown(deadline, [&] { return notifications_.load() != consumed_; });
  const std::uint64_t seen = notifications_.load();
  if (seen == consumed_) return false;
  consumed_ = seen;
  return true;
}

void TWakeSignal::Notify() {
  notifications_.fetch_add(1);
  // A parker found here just after its wait ended gets one extra wake-up,
  // which its next wait absorbs; parkers are never freed.
  if (detail::Parker* waiter = waiter_.load()) waiter->Unpark();
}

}  // namespace vercano::platform
