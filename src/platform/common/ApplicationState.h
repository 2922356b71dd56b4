// Internal to the framework layer: the state behind the application object
// (queue, waited-for calls, backends) and the window registry.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <atomic>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "NeverDestroyed.h"
#include "Threads.h"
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

  TApplicationBackend& Backend() const { return *backend.load(std::memory_order_acquire); }
  bool Push(detail::QueueItem item);
  bool TryPop(detail::QueueItem& item);
  std::size_t QueueSize();
  // Runs method on the UI thread from another thread and waits for it.
  void RunOnUIThread(const std::function<void()>& method);
};

}  // namespace vercano::platform
