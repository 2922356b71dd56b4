// The application object: the UI thread's message loop and queue, the
// process-wide message hook, the application's own window, message boxes,
// and the backend that does the waiting and the showing.
#pragma once

#include "vercano/Export.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vercano/platform/Classes.h"
#include "vercano/platform/System.h"
#include "vercano/platform/Windows.h"

#include "vercano/platform/SystemNamesBegin.h"

namespace vercano::platform {

class TWebBrowser;

// The message hook's type: the message record and Handled, by reference.
using TMessageEvent = TMethod<MSG&, bool&>;

// A window procedure.
using TWndProc = std::function<LRESULT(const MSG&)>;

// A window of the UI thread with its procedure, for as long as the object
// lives. Messages sent or posted to it after that are dropped.
class VERCANO_PLATFORM_API TWindow {
 public:
  explicit TWindow(TWndProc procedure);
  TWindow(const TWindow&) = delete;
  TWindow& operator=(const TWindow&) = delete;
  ~TWindow();
  HWND Handle() const { return handle_; }

 private:
  HWND handle_;
};

// What differs between a headless host and a desktop one. The headless
// backend is installed by default; a host may install another at start,
// before any worker runs.
class VERCANO_PLATFORM_API TApplicationBackend {
 public:
  virtual ~TApplicationBackend() = default;
  // Blocks the UI thread until Wake is called or the deadline has passed
  // (no deadline: until Wake). Spurious returns are allowed.
  virtual void WaitForWork(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // Ends a WaitForWork in progress or the next one; any thread.
  virtual void Wake() = 0;
  // Shows a modal box on the UI thread and returns the button pressed.
  virtual int ShowMessageBox(const AnsiString& text, const AnsiString& caption, UINT flags) = 0;
  // Shows the same box without waiting for it (UI thread): answered gets
  // the button once the box closes, on the UI thread; a box the backend
  // closes as the application ends answers IDOK. By default the box is
  // shown and answered at once through ShowMessageBox.
  virtual void ShowMessageBoxThen(const AnsiString& text, const AnsiString& caption, UINT flags,
                                  std::function<void(int)> answered) {
    const int button = ShowMessageBox(text, caption, flags);
    if (answered) answered(button);
  }
  // The browser control's current document changed (UI thread).
  virtual void DocumentChanged(TWebBrowser& browser) = 0;
  // The browser control is being destroyed (UI thread).
  virtual void BrowserDestroyed(TWebBrowser&) {}
  // Handles, without blocking, what the backend's own event source holds
  // now (a display's input, say). ProcessMessages calls it first; UI
  // thread.
  virtual void ProcessPending() {}
};

// The application's message hook slot, one per process. Assigning it from
// any thread replaces the hook whole: the UI thread calls either the old
// pair or the new one, never a mix. Reading it per message takes no lock
// and allocates nothing.
class VERCANO_PLATFORM_API TMessageHook {
 public:
  TMessageHook& operator=(const TMessageEvent& hook);
  TMessageEvent Load() const;
  // Clears the hook only if it is still `own`; then waits until a call of
  // it that is in progress on the UI thread has returned, so the caller
  // may free the hook's object. True when it cleared.
  bool ClearIfOwn(const TMessageEvent& own);

 private:
  friend class TApplication;
  // Calls the hook (if any) for msg; the UI thread only.
  void Call(MSG& msg, bool& handled);

  std::atomic<std::uint64_t> sequence_{0};  // odd while a writer changes the pair
  std::atomic<TMessageEvent::Code> code_{nullptr};
  std::atomic<void*> object_{nullptr};
  std::atomic<int> callsInProgress_{0};
  std::mutex writers_;
};

// Watchers of every message the loop dispatches, beside OnMessage: a
// component that must see the user's input (each banner page thread) adds
// its own here instead of taking the host's OnMessage. They run in the
// order added, before OnMessage, each with a Handled of its own that is
// dropped: a watcher never keeps a message from OnMessage or its window.
// Adding and removing copy the list (rare); a dispatched message only reads
// the current copy: no lock, no allocation.
class VERCANO_PLATFORM_API TMessageWatchers {
 public:
  TMessageWatchers() = default;
  TMessageWatchers(const TMessageWatchers&) = delete;
  TMessageWatchers& operator=(const TMessageWatchers&) = delete;
  ~TMessageWatchers();

  // Adds a watcher for the given message numbers (none given: every
  // message); any thread. The same pair added twice is called twice. A
  // message no watcher asked for costs the loop one look at the numbers
  // asked for, whatever the number of watchers.
  void Add(const TMessageEvent& watcher, std::initializer_list<UINT> messages = {});
  // Takes the watcher out (one entry of it); then, off the UI thread,
  // waits until a call of any watcher in progress on the UI thread has
  // returned, so the caller may free the watcher's object. True when it
  // was there.
  bool Remove(const TMessageEvent& watcher);
  bool Contains(const TMessageEvent& watcher) const;
  // Whether a watcher of object's is there.
  bool Watches(const void* object) const;
  std::size_t Count() const;

  // For a watcher that passes the message being dispatched on (a click
  // forwarded to the application's window): true for the first claim of
  // this message, false for every later one, so several watchers send it
  // on once. UI thread, from inside a watcher.
  bool ClaimForward();

 private:
  friend class TApplication;
  struct Entry {
    TMessageEvent watcher;
    std::vector<UINT> messages;  // empty: all
  };
  struct List {
    std::vector<Entry> entries;
    std::vector<UINT> wanted;  // the numbers any entry asked for
    bool wantsAll = false;     // an entry asked for every message
    bool Wants(UINT message) const;
  };
  // The list of entries, with what they want worked out.
  static std::unique_ptr<const List> MakeList(std::vector<Entry> entries);
  // Calls every watcher for msg; the UI thread only.
  void Call(const MSG& msg);
  // Publishes next as the current list and disposes of the old one.
  void Publish(std::unique_ptr<const List> next);
  // Frees the replaced lists; the UI thread, outside any call.
  void FreeRetired();

  std::atomic<const List*> current_{nullptr};
  // Calls in progress on the UI thread (nested loops count again).
  std::atomic<int> callsInProgress_{0};
  // Removers off the UI thread waiting for the calls to end.
  std::atomic<int> waitingRemovers_{0};
  mutable std::mutex writers_;
  std::mutex idleLock_;
  std::condition_variable idle_;
  // Lists replaced while the UI thread was inside a call, freed by it
  // once no call is in progress (UI thread only, under writers_).
  std::vector<std::unique_ptr<const List>> retired_;
  std::atomic<bool> anyRetired_{false};
  // Messages given to the watchers so far, the number of the one in the
  // watchers now (0: none) and of the last one claimed; UI thread only.
  std::uint64_t serial_ = 0;
  std::uint64_t dispatched_ = 0;
  std::uint64_t claimed_ = 0;
};

class VERCANO_PLATFORM_API TApplication : public TComponent {
 public:
  TApplication();
  ~TApplication() override;

  // Called on the UI thread for every message taken from the queue, before
  // it is dispatched, with Handled false. A message whose Handled stays
  // false is dispatched to its window.
  TMessageHook OnMessage;
  // Called before OnMessage for the same messages (see TMessageWatchers);
  // OnMessage stays the host's.
  TMessageWatchers Watchers;

  // The application's own window. What it does with messages is set by
  // SetWindowProcedure (by default it ignores them).
  HWND Handle() const;
  void SetWindowProcedure(TWndProc procedure);

  // Runs the loop until Terminate; then shuts the application down.
  void Run();
  // Handles every message and queued call waiting now, without blocking.
  void ProcessMessages();
  // Waits for one message or queued call and handles it.
  void HandleMessage();
  // Asks the loop to end. Any thread.
  void Terminate();
  // Gives the watchers and OnMessage a message that the backend took from
  // its own event source rather than from the queue, as the loop does for
  // queued ones;
  // Handled comes back in handled. A failure that leaves the hook is
  // reported, as in the loop. UI thread.
  void CallMessageHook(MSG& msg, bool& handled);
  bool Terminated() const { return terminated_.load(); }

  // Shows a modal message box on the UI thread (a worker reaches it
  // through TThread::Synchronize) and returns the button pressed.
  int MessageBox(const AnsiString& text, const AnsiString& caption, UINT flags);
#if defined(_WIN32)
  // The name a host's call takes where <windows.h> makes MessageBox a macro.
  int MessageBoxA(const AnsiString& text, const AnsiString& caption, UINT flags) {
    return MessageBox(text, caption, flags);
  }
#endif

  // Replaces what message boxes do in the headless backend (the default
  // prints the box to standard error and answers IDOK).
  using TMessageBoxPresenter =
      std::function<int(const AnsiString& text, const AnsiString& caption, UINT flags)>;
  void SetMessageBoxPresenter(TMessageBoxPresenter presenter);

  // Installs another backend; call on the UI thread before any worker
  // starts.
  void InstallBackend(std::unique_ptr<TApplicationBackend> backend);
  TApplicationBackend& Backend();

  // Queues work for the UI thread without waiting for it. False (and the
  // work dropped) once the application has shut down.
  bool Queue(std::function<void()> work);

  bool IsUIThread() const;

  // Ends the application: the queue is closed (waiting Synchronize calls
  // raise EApplicationShutdown on their workers), every worker that
  // sleeps or waits is released, and the call waits up to `grace` for the
  // live worker threads to end. Run calls it when its loop ends; it also
  // runs at process exit. A later call releases nothing new; it only waits
  // again for the workers still alive and joins the ended ones.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));
  bool ShuttingDown() const;

  // Number of worker threads whose body has started and not yet finished.
  int LiveThreadCount() const;

 private:
  friend class TThread;
  friend LRESULT SendMessageA(HWND, UINT, WPARAM, LPARAM);
  friend BOOL PostMessageA(HWND, UINT, WPARAM, LPARAM);
  struct State;
  State& state() const { return *state_; }

  std::unique_ptr<State> state_;
  std::atomic<bool> terminated_{false};
};

// The process's application object.
extern VERCANO_PLATFORM_API TApplication* const Application;

}  // namespace vercano::platform

#include "vercano/platform/SystemNamesEnd.h"
