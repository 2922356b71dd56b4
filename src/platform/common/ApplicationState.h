// Internal to the framework layer: the state behind the application object
// (queue, waits, live workers, backends) and the window registry.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <atomic>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "NeverDestroyed.h"
#include "Waits.h"
#include "vercano/platform/Forms.h"

namespace vercano::platform {
namespace detail {

// Window handle -> procedure. Procedures are shared so that a call made
// after the lookup (unlocked) survives the window's destruction.
class WindowRegistry {
 public:
  HWND Add(TWndProc procedure);
  void Replace(HWND window, TWndProc procedure);
  void Remove(HWND window);
  std::shared_ptr<const TWndProc> Find(HWND window) const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<HWND, std::shared_ptr<const TWndProc>> procedures_;
  HWND next_ = 1;
};

WindowRegistry& Windows();

// What the headless backend shows message boxes with.
class PresenterSlot {
 public:
  void Set(TApplication::TMessageBoxPresenter presenter);
  int Present(const AnsiString& text, const AnsiString& caption, UINT flags) const;
  // Whether a host has set a presenter.
  bool Assigned() const;

 private:
  mutable std::mutex lock_;
  TApplication::TMessageBoxPresenter presenter_;
};

#if defined(_WIN32)
// The Windows backend (src/platform/win32): the UI thread waits in its
// message queue, a message-only window wakes it, boxes are MessageBoxA's
// unless the host has set a presenter.
std::unique_ptr<TApplicationBackend> NewWindowsBackend(const PresenterSlot& presenter);
#endif

// A call a worker waits for. The UI thread runs it (Done) or shutdown
// cancels it while still queued (Cancelled); never both. The worker waits
// on its own parker, which whoever settles the call wakes: no spin, and a
// wake reaches only that worker.
struct SyncCall {
  enum class Status { Queued, Running, Done, Cancelled };

  // Made on the worker that will wait for it.
  explicit SyncCall(const std::function<void()>* callersMethod);
  void Run();
  void Cancel();
  // Blocks until run or cancelled; re-raises what the method raised and
  // raises EApplicationShutdown when cancelled.
  void Await();

  const std::function<void()>* method;  // the caller's, alive while it waits
  Parker* const waiter;                 // the caller's own
  // error is written before status becomes Done.
  std::atomic<Status> status{Status::Queued};
  std::exception_ptr error;

 private:
  void Settle(Status final);
};

// The stack of a worker thread, instead of the system's default of
// 8 MiB. The deepest work a worker does (a fetch, the CGI cycle's steps,
// decoding an image: 64 KiB of it is the image library's own read buffer)
// reaches about 70 KiB, also under the address sanitizer, since the deep
// frames are the system libraries'; this leaves more than three times
// that. The system keeps a thread's static thread-local storage at the top
// of its stack, a few KiB here but most of a MiB under the thread
// sanitizer, which gets that much more.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kWorkerStackSize = std::size_t{1280} << 10;
#else
inline constexpr std::size_t kWorkerStackSize = std::size_t{256} << 10;
#endif

// A joinable platform thread with a stack of the size set at its start.
class WorkerThread {
 public:
  // Starts body on a new thread; raises std::system_error when the system
  // refuses one.
  WorkerThread(std::function<void()> body, std::size_t stackSize);
  WorkerThread(WorkerThread&& other) noexcept;
  WorkerThread& operator=(WorkerThread&& other) noexcept;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // A thread still joinable here is detached: it ends on its own.
  ~WorkerThread();

  pthread_t Handle() const { return handle_; }
  bool IsCurrent() const { return joinable_ && pthread_equal(handle_, pthread_self()) != 0; }
  // Waits for the thread's end, its thread-local clean-up included.
  void Join();

 private:
  pthread_t handle_{};
  bool joinable_ = false;
};

// One entry of the application's queue: a posted message, queued work, or
// a call a worker waits for.
using QueueItem = std::variant<MSG, std::function<void()>, std::shared_ptr<SyncCall>>;

}  // namespace detail

struct TApplication::State {
  std::thread::id uiThread;
  std::unique_ptr<TWindow> window;

  // The backend in use. Every backend ever installed is kept, so a Wake
  // from a worker that loaded the pointer just before a switch is safe.
  std::atomic<TApplicationBackend*> backend{nullptr};
  std::mutex backendsLock;
  std::vector<std::unique_ptr<TApplicationBackend>> backends;
  detail::PresenterSlot presenter;

  // The queue; closed for good by Shutdown.
  std::mutex queueLock;
  std::deque<detail::QueueItem> queue;
  bool queueClosed = false;

  // Worker threads whose body has started and not finished. Their
  // platform threads are kept joinable: one whose body has finished is
  // joined later (at the next start, and at Shutdown), so its thread-local
  // clean-up has run before the process goes on to exit.
  std::mutex liveLock;
  std::condition_variable liveChanged;
  int live = 0;
  std::unordered_map<pthread_t, detail::WorkerThread> running;
  std::vector<detail::WorkerThread> finished;

  std::atomic<bool> shutdownStarted{false};

  TApplicationBackend& Backend() const { return *backend.load(std::memory_order_acquire); }
  bool Push(detail::QueueItem item);
  bool TryPop(detail::QueueItem& item);
  std::size_t QueueSize();
  // Runs method on the UI thread from another thread and waits for it.
  void RunOnUIThread(const std::function<void()>& method);

  // Starts body on a new platform thread and counts it as live.
  void StartThread(std::function<void()> body);
  // The last call of a worker's body. finishedFlag (may be null) is set
  // under the same lock, so a WaitFor that sees it knows the worker no
  // longer touches its object.
  void ThreadFinished(std::atomic<bool>* finishedFlag);
  // Joins the platform threads whose body has finished.
  void JoinFinishedThreads();
};

}  // namespace vercano::platform
