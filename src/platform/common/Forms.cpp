// The application object: queue, loop, message hook, windows, backends.
#include "vercano/platform/Forms.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "ApplicationState.h"
#include "PrivateFiles.h"
#include "SystemCalls.h"
#include "Waits.h"
#include "vercano/platform/SysUtils.h"

namespace vercano::platform {
namespace detail {

HWND WindowRegistry::Add(TWndProc procedure) {
  std::lock_guard guard(lock_);
  const HWND window = next_++;
  procedures_.emplace(window, std::make_shared<const TWndProc>(std::move(procedure)));
  return window;
}

void WindowRegistry::Replace(HWND window, TWndProc procedure) {
  auto shared = std::make_shared<const TWndProc>(std::move(procedure));
  std::lock_guard guard(lock_);
  auto found = procedures_.find(window);
  if (found != procedures_.end()) found->second.swap(shared);
  // The old procedure (now in shared) is released after the lock.
}

void WindowRegistry::Remove(HWND window) {
  std::shared_ptr<const TWndProc> removed;
  std::lock_guard guard(lock_);
  auto found = procedures_.find(window);
  if (found == procedures_.end()) return;
  removed.swap(found->second);
  procedures_.erase(found);
}

std::shared_ptr<const TWndProc> WindowRegistry::Find(HWND window) const {
  std::lock_guard guard(lock_);
  auto found = procedures_.find(window);
  return found == procedures_.end() ? nullptr : found->second;
}

WindowRegistry& Windows() {
  static NeverDestroyed<WindowRegistry> registry;
  return registry.get();
}

void PresenterSlot::Set(TApplication::TMessageBoxPresenter presenter) {
  std::lock_guard guard(lock_);
  presenter_ = std::move(presenter);
}

int PresenterSlot::Present(const AnsiString& text, const AnsiString& caption, UINT flags) const {
  TApplication::TMessageBoxPresenter presenter;
  {
    std::lock_guard guard(lock_);
    presenter = presenter_;
  }
  if (presenter) return presenter(text, caption, flags);
  std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
  return IDOK;
}

bool PresenterSlot::Assigned() const {
  std::lock_guard guard(lock_);
  return static_cast<bool>(presenter_);
}

SyncCall::SyncCall(const std::function<void()>* callersMethod)
    : method(callersMethod), waiter(&ThisThreadParker()) {}

void SyncCall::Run() {
  Status queued = Status::Queued;
  if (!status.compare_exchange_strong(queued, Status::Running)) return;
  try {
    (*method)();
  } catch (...) {
    error = std::current_exception();
  }
  Settle(Status::Done);
}

void SyncCall::Cancel() {
  Status queued = Status::Queued;
  if (status.compare_exchange_strong(queued, Status::Running)) Settle(Status::Cancelled);
}

void SyncCall::Settle(Status final) {
  // The waiter may free the call as soon as it sees the final status, so
  // its parker (which is never freed) is taken first.
  Parker* const own = waiter;
  status.store(final, std::memory_order_release);
  own->Unpark();
}

void SyncCall::Await() {
  const auto settled = [this] {
    const Status seen = status.load(std::memory_order_acquire);
    return seen == Status::Done || seen == Status::Cancelled;
  };
  waiter->ParkUntil(std::nullopt, settled);
  if (status.load(std::memory_order_acquire) == Status::Cancelled) throw EApplicationShutdown();
  // Taken out of the call, which the UI thread may free at any time: the
  // exception then lives and ends on this thread only.
  if (std::exception_ptr failure = std::move(error)) std::rethrow_exception(failure);
}

namespace {

// The body a new thread runs; owned by the thread from its first statement.
void* RunBody(void* body) {
  {
    const std::unique_ptr<std::function<void()>> own(static_cast<std::function<void()>*>(body));
    (*own)();
  }
  ReleaseThisThreadsParker();
  return nullptr;
}

// Sets attributes up and releases them on every way out.
class ThreadAttributes {
 public:
  explicit ThreadAttributes(std::size_t stackSize) {
    Check(pthread_attr_init(&attributes_), "pthread_attr_init");
    const int set = pthread_attr_setstacksize(&attributes_, stackSize);
    if (set != 0) {
      pthread_attr_destroy(&attributes_);
      Check(set, "pthread_attr_setstacksize");
    }
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  ~ThreadAttributes() { pthread_attr_destroy(&attributes_); }
  const pthread_attr_t* get() const { return &attributes_; }

  static void Check(int error, const char* what) {
    if (error != 0) throw std::system_error(error, std::generic_category(), what);
  }

 private:
  pthread_attr_t attributes_;
};

}  // namespace

WorkerThread::WorkerThread(std::function<void()> body, std::size_t stackSize) {
  const ThreadAttributes attributes(stackSize);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  ThreadAttributes::Check(pthread_create(&handle_, attributes.get(), &RunBody, owned.get()),
                          "pthread_create");
  static_cast<void>(owned.release());  // the thread's now
  joinable_ = true;
}

WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    if (joinable_) pthread_detach(handle_);
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

WorkerThread::~WorkerThread() {
  if (joinable_) pthread_detach(handle_);
}

void WorkerThread::Join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(handle_, nullptr);
}

}  // namespace detail

namespace {

// The default backend: no display; the loop waits on a condition variable.
class HeadlessBackend final : public TApplicationBackend {
 public:
  explicit HeadlessBackend(const detail::PresenterSlot& presenter) : presenter_(presenter) {}

  void WaitForWork(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    std::unique_lock guard(lock_);
    const auto woken = [this] { return woken_; };
    if (deadline)
      wakeRequested_.wait_until(guard, *deadline, woken);
    else
      wakeRequested_.wait(guard, woken);
    woken_ = false;
  }

  void Wake() override {
    {
      std::lock_guard guard(lock_);
      woken_ = true;  // sticky: a Wake before the wait ends the next wait
    }
    wakeRequested_.notify_one();
  }

  int ShowMessageBox(const AnsiString& text, const AnsiString& caption, UINT flags) override {
    return presenter_.Present(text, caption, flags);
  }

  void DocumentChanged(TWebBrowser&) override {}

 private:
  const detail::PresenterSlot& presenter_;
  std::mutex lock_;
  std::condition_variable wakeRequested_;
  bool woken_ = false;
};

template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

LRESULT IgnoreMessage(const MSG&) { return 0; }

// The seqlock's write side; the caller holds the writers' mutex.
void StorePair(std::atomic<std::uint64_t>& sequence, std::atomic<TMessageEvent::Code>& code,
               std::atomic<void*>& object, TMessageEvent::Code newCode, void* newObject) {
  // The acquire half keeps the stores below after the odd mark.
  const std::uint64_t start = sequence.fetch_add(1, std::memory_order_acq_rel);
  code.store(newCode, std::memory_order_release);
  object.store(newObject, std::memory_order_release);
  sequence.store(start + 2, std::memory_order_seq_cst);
}

// The seqlock's read side: no lock, no allocation.
TMessageEvent LoadPair(const std::atomic<std::uint64_t>& sequence,
                       const std::atomic<TMessageEvent::Code>& code,
                       const std::atomic<void*>& object) {
  for (;;) {
    const std::uint64_t before = sequence.load(std::memory_order_seq_cst);
    if ((before & 1) != 0) {
      std::this_thread::yield();
      continue;
    }
    // Acquire loads: the hook's object is seen as its installer left it,
    // and the second sequence read cannot move above them.
    TMessageEvent::Code c = code.load(std::memory_order_acquire);
    void* o = object.load(std::memory_order_acquire);
    if (sequence.load(std::memory_order_relaxed) == before) return TMessageEvent(c, o);
  }
}

void ReportHandlerException(const char* what) {
  ReportFailure(std::string("Exception in a message handler: ") + what);
}

// Runs a message handler or queued work. A failure that leaves it is
// reported and the loop goes on; the application's shutdown passes.
template <typename Handler>
void ReportingFailures(Handler&& handler) {
  try {
    handler();
  } catch (const EApplicationShutdown&) {
    throw;
  } catch (const std::exception& error) {
    ReportHandlerException(error.what());
  } catch (...) {
    // Not one of ours nor the standard library's: it must not reach the
    // host's loop either.
    ReportHandlerException("not a std::exception");
  }
}

TApplication& TheApplication() {
  static detail::NeverDestroyed<TApplication> application;
#if !defined(_WIN32)  // Windows: the Forms unit's finalization (Package.cpp)
  static const bool shutdownAtExit = [] {
    // Releases and joins the workers when the process ends normally.
    std::atexit([] { TheApplication().Shutdown(); });
    return true;
  }();
  (void)shutdownAtExit;
#endif
  return application.get();
}

}  // namespace

TApplication* const Application = &TheApplication();

// --- TWindow ---------------------------------------------------------------

TWindow::TWindow(TWndProc procedure) : handle_(detail::Windows().Add(std::move(procedure))) {}

TWindow::~TWindow() { detail::Windows().Remove(handle_); }

// --- TMessageHook ----------------------------------------------------------

TMessageHook& TMessageHook::operator=(const TMessageEvent& hook) {
  std::lock_guard guard(writers_);
  StorePair(sequence_, code_, object_, hook.CodePart(), hook.ObjectPart());
  return *this;
}

TMessageEvent TMessageHook::Load() const { return LoadPair(sequence_, code_, object_); }

bool TMessageHook::ClearIfOwn(const TMessageEvent& own) {
  if (!own.Assigned()) return false;
  bool cleared = false;
  {
    std::lock_guard guard(writers_);
    if (LoadPair(sequence_, code_, object_) == own) {
      StorePair(sequence_, code_, object_, nullptr, nullptr);
      cleared = true;
    }
  }
  // A call that read our pair before the clear, or before a later thread
  // replaced it, has already counted itself in; wait for it so the caller
  // may free the hook's object. On the UI thread no such call can be in
  // progress but our own caller.
  if (!Application->IsUIThread()) {
    while (callsInProgress_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
  return cleared;
}

void TMessageHook::Call(MSG& msg, bool& handled) {
  struct InProgress {
    std::atomic<int>& count;
    explicit InProgress(std::atomic<int>& c) : count(c) { count.fetch_add(1, std::memory_order_seq_cst); }
    ~InProgress() { count.fetch_sub(1, std::memory_order_release); }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;
  } inProgress(callsInProgress_);
  const TMessageEvent hook = LoadPair(sequence_, code_, object_);
  if (hook.Assigned()) hook(msg, handled);
}

// --- TMessageWatchers ------------------------------------------------------
//
// Only the UI thread reads the lists, so only it frees a list that was
// replaced: at once when it replaced the list outside any call, else once
// its outermost call has returned. Writers on other threads leave their
// old list to it.

TMessageWatchers::~TMessageWatchers() {
  const std::unique_ptr<const List> last(current_.exchange(nullptr));
}

bool TMessageWatchers::List::Wants(UINT message) const {
  return wantsAll || std::find(wanted.begin(), wanted.end(), message) != wanted.end();
}

std::unique_ptr<const TMessageWatchers::List> TMessageWatchers::MakeList(std::vector<Entry> entries) {
  auto list = std::make_unique<List>();
  for (const Entry& entry : entries) {
    if (entry.messages.empty()) list->wantsAll = true;
    for (UINT message : entry.messages) {
      if (std::find(list->wanted.begin(), list->wanted.end(), message) == list->wanted.end())
        list->wanted.push_back(message);
    }
  }
  list->entries = std::move(entries);
  return list;
}

void TMessageWatchers::Add(const TMessageEvent& watcher, std::initializer_list<UINT> messages) {
  if (!watcher.Assigned()) return;
  std::lock_guard guard(writers_);
  const List* now = current_.load(std::memory_order_seq_cst);
  std::vector<Entry> entries = now != nullptr ? now->entries : std::vector<Entry>();
  entries.push_back({watcher, std::vector<UINT>(messages)});
  Publish(MakeList(std::move(entries)));
}

bool TMessageWatchers::Remove(const TMessageEvent& watcher) {
  if (!watcher.Assigned()) return false;
  bool removed = false;
  {
    std::lock_guard guard(writers_);
    const List* now = current_.load(std::memory_order_seq_cst);
    if (now != nullptr) {
      std::vector<Entry> entries = now->entries;
      const auto found = std::find_if(entries.begin(), entries.end(),
                                      [&](const Entry& entry) { return entry.watcher == watcher; });
      if (found != entries.end()) {
        entries.erase(found);
        Publish(MakeList(std::move(entries)));
        removed = true;
      }
    }
  }
  if (removed && !Application->IsUIThread()) {
    // A call that read the old list may be running; the UI thread wakes
    // us when no call is in progress (see Call). On the UI thread no call
    // can be in progress but our own caller's.
    waitingRemovers_.fetch_add(1, std::memory_order_seq_cst);
    {
      std::unique_lock guard(idleLock_);
      idle_.wait(guard, [this] { return callsInProgress_.load(std::memory_order_seq_cst) == 0; });
    }
    waitingRemovers_.fetch_sub(1, std::memory_order_seq_cst);
  }
  return removed;
}

bool TMessageWatchers::Contains(const TMessageEvent& watcher) const {
  std::lock_guard guard(writers_);
  const List* now = current_.load(std::memory_order_seq_cst);
  return now != nullptr && std::any_of(now->entries.begin(), now->entries.end(),
                                       [&](const Entry& entry) { return entry.watcher == watcher; });
}

bool TMessageWatchers::Watches(const void* object) const {
  std::lock_guard guard(writers_);
  const List* now = current_.load(std::memory_order_seq_cst);
  return now != nullptr && std::any_of(now->entries.begin(), now->entries.end(), [&](const Entry& entry) {
           return entry.watcher.ObjectPart() == object;
         });
}

std::size_t TMessageWatchers::Count() const {
  std::lock_guard guard(writers_);
  const List* now = current_.load(std::memory_order_seq_cst);
  return now != nullptr ? now->entries.size() : 0;
}

bool TMessageWatchers::ClaimForward() {
  if (!Application->IsUIThread()) return false;
  if (dispatched_ == 0) return true;  // not called by the loop: nobody else claims
  if (claimed_ == dispatched_) return false;
  claimed_ = dispatched_;
  return true;
}

void TMessageWatchers::Publish(std::unique_ptr<const List> next) {
  std::unique_ptr<const List> old(current_.exchange(next.release(), std::memory_order_seq_cst));
  const bool uiIdle =
      Application->IsUIThread() && callsInProgress_.load(std::memory_order_seq_cst) == 0;
  if (uiIdle) {
    retired_.clear();  // old goes with them as it leaves scope
    anyRetired_.store(false, std::memory_order_relaxed);
    return;
  }
  retired_.push_back(std::move(old));
  anyRetired_.store(true, std::memory_order_release);
}

void TMessageWatchers::FreeRetired() {
  std::lock_guard guard(writers_);
  retired_.clear();
  anyRetired_.store(false, std::memory_order_relaxed);
}

void TMessageWatchers::Call(const MSG& msg) {
  // Only this thread frees lists, so a look without counting in is safe;
  // most messages (moves, timers, paints) end here.
  const List* glance = current_.load(std::memory_order_acquire);
  if (glance == nullptr || !glance->Wants(msg.message)) {
    // Lists that workers replaced wait for this thread to be outside any
    // call; without input that is here.
    if (anyRetired_.load(std::memory_order_relaxed) && callsInProgress_.load(std::memory_order_relaxed) == 0)
      FreeRetired();
    return;
  }
  // Counted in before the list is read again: a remover that sees no call
  // in progress knows every later call reads its new list.
  callsInProgress_.fetch_add(1, std::memory_order_seq_cst);
  struct Leaving {
    TMessageWatchers& watchers;
    std::uint64_t outer;
    ~Leaving() {
      watchers.dispatched_ = outer;
      if (watchers.callsInProgress_.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
      if (watchers.waitingRemovers_.load(std::memory_order_seq_cst) != 0) {
        std::lock_guard guard(watchers.idleLock_);
        watchers.idle_.notify_all();
      }
      if (watchers.anyRetired_.load(std::memory_order_acquire)) watchers.FreeRetired();
    }
  } leaving{*this, dispatched_};
  const List* list = current_.load(std::memory_order_seq_cst);
  if (list == nullptr) return;
  const std::uint64_t serial = ++serial_;
  for (const Entry& entry : list->entries) {
    if (!entry.messages.empty() &&
        std::find(entry.messages.begin(), entry.messages.end(), msg.message) == entry.messages.end())
      continue;
    // A watcher before this one may have taken this one out (a host's
    // handler destroying a component): the walk goes on over the old
    // list, which stays alive, but calls only who is still there.
    if (const List* now = current_.load(std::memory_order_acquire); now != list) {
      if (now == nullptr || std::none_of(now->entries.begin(), now->entries.end(), [&](const Entry& e) {
            return e.watcher == entry.watcher;
          }))
        continue;
    }
    // Each sees the message as dispatched; what one changes, or its
    // Handled, reaches no one.
    MSG seen = msg;
    bool handled = false;
    dispatched_ = serial;  // a nested loop inside the last watcher moved it
    ReportingFailures([&] { entry.watcher(seen, handled); });
  }
}

// --- TApplication::State ---------------------------------------------------

bool TApplication::State::Push(detail::QueueItem item) {
  {
    std::lock_guard guard(queueLock);
    if (queueClosed) return false;
    queue.push_back(std::move(item));
  }
  Backend().Wake();
  return true;
}

bool TApplication::State::TryPop(detail::QueueItem& item) {
  std::lock_guard guard(queueLock);
  if (queue.empty()) return false;
  item = std::move(queue.front());
  queue.pop_front();
  return true;
}

std::size_t TApplication::State::QueueSize() {
  std::lock_guard guard(queueLock);
  return queue.size();
}

void TApplication::State::RunOnUIThread(const std::function<void()>& method) {
  auto call = std::make_shared<detail::SyncCall>(&method);
  if (!Push(call)) throw EApplicationShutdown();
  call->Await();
}

void TApplication::State::StartThread(std::function<void()> body) {
  JoinFinishedThreads();
  // Under the lock, so the body cannot report its end before its thread
  // is on the list.
  std::lock_guard guard(liveLock);
  detail::WorkerThread thread(std::move(body), detail::kWorkerStackSize);
  const pthread_t handle = thread.Handle();
  running.emplace(handle, std::move(thread));
  ++live;
}

void TApplication::State::ThreadFinished(std::atomic<bool>* finishedFlag) {
  {
    std::lock_guard guard(liveLock);
    if (finishedFlag != nullptr) finishedFlag->store(true);
    --live;
    auto own = running.find(pthread_self());
    if (own != running.end()) {
      finished.push_back(std::move(own->second));
      running.erase(own);
    }
  }
  liveChanged.notify_all();
  // A WaitFor on the UI thread waits in the backend.
  if (finishedFlag != nullptr) Backend().Wake();
}

// --- TApplication ----------------------------------------------------------

TApplication::TApplication() : TComponent(nullptr), state_(std::make_unique<State>()) {
  State& st = *state_;
  st.uiThread = std::this_thread::get_id();
#if defined(_WIN32)
  std::unique_ptr<TApplicationBackend> initial = detail::NewWindowsBackend(st.presenter);
#else
  std::unique_ptr<TApplicationBackend> initial = std::make_unique<HeadlessBackend>(st.presenter);
#endif
  st.backend.store(initial.get(), std::memory_order_release);
  st.backends.push_back(std::move(initial));
  st.window = std::make_unique<TWindow>(&IgnoreMessage);
}

TApplication::~TApplication() { Shutdown(); }

HWND TApplication::Handle() const { return state().window->Handle(); }

void TApplication::SetWindowProcedure(TWndProc procedure) {
  detail::Windows().Replace(Handle(), procedure ? std::move(procedure) : TWndProc(&IgnoreMessage));
}

namespace {

void RequireUIThread(const TApplication& app, const char* what) {
  if (!app.IsUIThread()) throw Exception(AnsiString(what) + " must be called on the UI thread");
}

// Handles one queue item on the UI thread; a waited-for call carries its
// failure back to its caller instead. callHook reaches the hook's private
// call, which only the application may make.
void HandleItem(TMessageHook& hook, detail::QueueItem& item,
                void (*callHook)(TMessageHook&, MSG&, bool&)) {
  ReportingFailures([&] {
    std::visit(Overloaded{
                   [&](MSG& msg) {
                     bool handled = false;
                     callHook(hook, msg, handled);
                     if (handled) return;
                     if (auto procedure = detail::Windows().Find(msg.hwnd); procedure && *procedure)
                       (*procedure)(msg);
                   },
                   [](std::function<void()>& work) {
                     if (work) work();
                   },
                   [](std::shared_ptr<detail::SyncCall>& call) { call->Run(); },
               },
               item);
  });
}

}  // namespace

void TApplication::Run() {
  RequireUIThread(*this, "Run");
  while (!Terminated()) HandleMessage();
  Shutdown();
}

void TApplication::ProcessMessages() {
  RequireUIThread(*this, "ProcessMessages");
  State& st = state();
  st.Backend().ProcessPending();
  // The watchers first, then the host's hook.
  const auto callHook = [](TMessageHook& hook, MSG& msg, bool& handled) {
    Application->Watchers.Call(msg);
    hook.Call(msg, handled);
  };
  // Only what is queued now: work that queues more does not keep us here.
  std::size_t pending = st.QueueSize();
  detail::QueueItem item;
  while (pending-- > 0 && st.TryPop(item)) HandleItem(OnMessage, item, callHook);
}

void TApplication::HandleMessage() {
  RequireUIThread(*this, "HandleMessage");
  State& st = state();
  // The watchers first, then the host's hook.
  const auto callHook = [](TMessageHook& hook, MSG& msg, bool& handled) {
    Application->Watchers.Call(msg);
    hook.Call(msg, handled);
  };
  detail::QueueItem item;
  for (;;) {
    if (st.TryPop(item)) {
      HandleItem(OnMessage, item, callHook);
      return;
    }
    if (Terminated() || ShuttingDown()) return;
    st.Backend().WaitForWork(std::nullopt);
  }
}

void TApplication::CallMessageHook(MSG& msg, bool& handled) {
  RequireUIThread(*this, "CallMessageHook");
  Watchers.Call(msg);
  ReportingFailures([&] { OnMessage.Call(msg, handled); });
}

void TApplication::Terminate() {
  terminated_.store(true);
  state().Backend().Wake();
}

int TApplication::MessageBox(const AnsiString& text, const AnsiString& caption, UINT flags) {
  State& st = state();
  if (IsUIThread()) return st.Backend().ShowMessageBox(text, caption, flags);
  int result = 0;
  st.RunOnUIThread([&] { result = st.Backend().ShowMessageBox(text, caption, flags); });
  return result;
}

void TApplication::SetMessageBoxPresenter(TMessageBoxPresenter presenter) {
  state().presenter.Set(std::move(presenter));
}

void TApplication::InstallBackend(std::unique_ptr<TApplicationBackend> backend) {
  if (!backend) return;
  State& st = state();
  TApplicationBackend* installed = backend.get();
  {
    std::lock_guard guard(st.backendsLock);
    st.backends.push_back(std::move(backend));
  }
  st.backend.store(installed, std::memory_order_release);
  // A Wake that went to the old backend during the switch is not lost.
  installed->Wake();
}

TApplicationBackend& TApplication::Backend() { return state().Backend(); }

bool TApplication::Queue(std::function<void()> work) { return state().Push(std::move(work)); }

bool TApplication::IsUIThread() const { return std::this_thread::get_id() == state().uiThread; }

void TApplication::Shutdown(std::chrono::milliseconds grace) {
  State& st = state();
  if (!st.shutdownStarted.exchange(true)) {
    // Every wait tests this flag under its own parker's lock; the walk
    // below wakes each parker once.
    shuttingDown_.store(true);
    terminated_.store(true);
    std::deque<detail::QueueItem> abandoned;
    {
      std::lock_guard guard(st.queueLock);
      st.queueClosed = true;
      abandoned.swap(st.queue);
    }
    // Outside the queue's lock: waiting workers wake and raise, dropped
    // work is destroyed.
    for (auto& item : abandoned) {
      if (auto* call = std::get_if<std::shared_ptr<detail::SyncCall>>(&item)) (*call)->Cancel();
    }
    abandoned.clear();
    detail::UnparkAll();
    st.Backend().Wake();
  }

  // Every call waits for the workers and joins the ones that have ended
  // since the last call (the one at exit joins those that ended after an
  // earlier Shutdown). A worker that shuts the application down does not
  // wait for itself.
  const int self = TThread::Current() != nullptr ? 1 : 0;
  {
    std::unique_lock guard(st.liveLock);
    st.liveChanged.wait_for(guard, grace, [&] { return st.live <= self; });
  }
  st.JoinFinishedThreads();
  // The workers are done with the private files (or the grace is over).
  detail::RemovePrivateDirectory();
  // The connections kept alive for the next transfer are closed.
  detail::CloseKeptTransfers();
}

void TApplication::State::JoinFinishedThreads() {
  std::vector<detail::WorkerThread> done;
  {
    std::lock_guard guard(liveLock);
    done.swap(finished);
  }
  // Each has returned from its body's last statement; joining only waits
  // for its thread-local clean-up. A worker never joins itself: its own
  // entry is detached as it goes out of scope.
  for (detail::WorkerThread& thread : done) {
    if (!thread.IsCurrent()) thread.Join();
  }
}

int TApplication::LiveThreadCount() const {
  std::lock_guard guard(state().liveLock);
  return state().live;
}

}  // namespace vercano::platform
