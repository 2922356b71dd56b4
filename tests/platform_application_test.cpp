// The application's loop: posted messages through the hook to windows,
// sent messages, the hook slot under concurrent installation, queued
// work, message boxes.
#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/UiPump.h"
#include "vercano/platform/Classes.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Windows.h"
#include "support/FunctionThread.h"

namespace {

namespace p = vercano::platform;
using vercano::testsupport::PumpUntil;

using vercano::testsupport::FunctionThread;

// Runs body on a worker and waits (pumping the UI loop) for it to end.
void RunOnWorker(std::function<void()> body) {
  // The UI loop has to keep running while body works: a SendMessageA or MessageBox from the worker
  // needs the UI thread to answer, and a plain WaitFor here would leave both waiting for each
  // other. WaitFor comes after done is set and makes sure that the thread has left the lambda,
  // which refers to locals of this function.
  std::atomic<bool> done{false};
  auto thread = std::make_unique<FunctionThread>([&] {
    body();
    done = true;
  });
  thread->Resume();
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
  thread->WaitFor();
}

// Records what the loop hands to the hook and to a window, in one log.
class Recorder {
 public:
  // The result is wParam + 1000, so a test can tell that SendMessageA handed back what this window
  // returned: 5 gives 1005.
  Recorder()
      : window_([this](const p::MSG& msg) -> p::LRESULT {
          log.push_back("window " + std::to_string(msg.message));
          lastWindowMsg = msg;
          return static_cast<p::LRESULT>(msg.wParam + 1000);
        }) {}
  // Takes the hook out before the object goes. ClearIfOwn does nothing when the slot is empty or
  // holds another hook, so tests that never installed this one are not affected.
  ~Recorder() { p::Application->OnMessage.ClearIfOwn(Hook()); }

  p::TMessageEvent Hook() { return p::TMessageEvent::Bind<&Recorder::OnMessage>(this); }
  p::HWND Window() const { return window_.Handle(); }

  void OnMessage(p::MSG& msg, bool& handled) {
    // Each call of the hook has to start with handled false, whatever an earlier call left in it.
    EXPECT_FALSE(handled);
    log.push_back("hook " + std::to_string(msg.message));
    lastHookMsg = msg;
    if (msg.message == handledMessage) handled = true;
  }

  // The one message the hook marks as handled. Tests that leave it at 0 post no message with that
  // number.
  p::UINT handledMessage = 0;
  std::vector<std::string> log;  // UI thread only
  p::MSG lastHookMsg{};
  p::MSG lastWindowMsg{};

 private:
  // Declared last, so it is made after the log its procedure writes to and destroyed before it.
  p::TWindow window_;
};

// Builds the same text as Recorder writes, so Entry("hook", 513) is "hook 513".
std::string Entry(const char* who, p::UINT message) {
  return std::string(who) + " " + std::to_string(message);
}

TEST(MessageLoopTest, PostedInputReachesTheHookBeforeItsWindow) {
  Recorder recorder;
  p::Application->OnMessage = recorder.Hook();
  ASSERT_NE(p::PostMessageA(recorder.Window(), p::WM_LBUTTONDOWN, 0x0001, 0x00200010), 0);
  ASSERT_TRUE(PumpUntil([&] { return recorder.log.size() == 2; }));
  EXPECT_EQ(recorder.log, (std::vector<std::string>{Entry("hook", p::WM_LBUTTONDOWN),
                                                    Entry("window", p::WM_LBUTTONDOWN)}));
  // The hook and the window must see the same window handle and the same parameters as were
  // posted.
  for (const p::MSG& msg : {recorder.lastHookMsg, recorder.lastWindowMsg}) {
    EXPECT_EQ(msg.hwnd, recorder.Window());
    EXPECT_EQ(msg.wParam, 0x0001u);
    EXPECT_EQ(msg.lParam, 0x00200010);
  }
}

TEST(MessageLoopTest, HandledByTheHookIsNotDispatched) {
  Recorder recorder;
  recorder.handledMessage = p::WM_KEYDOWN;
  p::Application->OnMessage = recorder.Hook();
  p::PostMessageA(recorder.Window(), p::WM_KEYDOWN, 'A', 0);
  p::PostMessageA(recorder.Window(), p::WM_MOUSEMOVE, 0, 0);
  // The mouse move serves as proof: once it has reached the window, the loop is past the key
  // message, so the missing "window" entry for that key is final and not just late. That makes 3
  // entries and not 4.
  ASSERT_TRUE(PumpUntil([&] { return recorder.log.size() == 3; }));
  EXPECT_EQ(recorder.log,
            (std::vector<std::string>{Entry("hook", p::WM_KEYDOWN), Entry("hook", p::WM_MOUSEMOVE),
                                      Entry("window", p::WM_MOUSEMOVE)}));
}

TEST(MessageLoopTest, PostsFromWorkersArriveInOrderWithTheirTime) {
  Recorder recorder;
  // No hook is installed, so the log holds window entries alone. The worker just posts; the log
  // itself is written on the UI thread.
  RunOnWorker([&] {
    for (p::UINT i = 0; i < 100; ++i) p::PostMessageA(recorder.Window(), p::WM_USER + i, i, 0);
  });
  ASSERT_TRUE(PumpUntil([&] { return recorder.log.size() == 100; }));
  for (p::UINT i = 0; i < 100; ++i) EXPECT_EQ(recorder.log[i], Entry("window", p::WM_USER + i));
  // The window can read when the message was posted; 0 would mean that the field had not been
  // filled in.
  EXPECT_NE(recorder.lastWindowMsg.time, 0u);
}

TEST(MessageLoopTest, MessagesForAWindowThatIsGoneAreDropped) {
  std::atomic<int> calls{0};
  auto window = std::make_unique<p::TWindow>([&](const p::MSG&) -> p::LRESULT {
    ++calls;
    return 0;
  });
  const p::HWND handle = window->Handle();
  // This post is accepted, because the window still exists, and waits in the queue while the
  // window is destroyed. The later post and send are refused with 0 at once.
  ASSERT_NE(p::PostMessageA(handle, p::WM_USER, 0, 0), 0);
  window.reset();
  EXPECT_EQ(p::PostMessageA(handle, p::WM_USER, 0, 0), 0);
  EXPECT_EQ(p::SendMessageA(handle, p::WM_USER, 0, 0), 0);
  // Queued behind the stale message. When it runs, the loop has already come past that message, so
  // a count of 0 is final.
  bool sentinel = false;
  p::Application->Queue([&] { sentinel = true; });
  ASSERT_TRUE(PumpUntil([&] { return sentinel; }));
  EXPECT_EQ(calls.load(), 0);
}

TEST(MessageLoopTest, HandleMessageWaitsForOneItem) {
  Recorder recorder;
  p::Application->ProcessMessages();  // nothing left from before
  // The post may come before or after HandleMessage starts to wait; the test holds in both orders.
  std::thread poster([&] { p::PostMessageA(recorder.Window(), p::WM_TIMER, 0, 0); });
  p::Application->HandleMessage();  // returns only once the post has arrived
  poster.join();
  EXPECT_EQ(recorder.log, std::vector<std::string>{Entry("window", p::WM_TIMER)});
}

TEST(MessageLoopTest, ProcessMessagesHandlesOnlyWhatIsQueuedNow) {
  p::Application->ProcessMessages();
  int runs = 0;
  bool requeue = true;
  // Queues itself again on each run. A ProcessMessages that went on until the queue was empty
  // would not return, so each call must take what was there at its start. The runs go 1, 2, 3; the
  // third queues nothing more, and the fourth call leaves the count at 3.
  std::function<void()> work = [&] {
    ++runs;
    if (requeue) p::Application->Queue(work);
  };
  p::Application->Queue(work);
  p::Application->ProcessMessages();
  EXPECT_EQ(runs, 1);
  p::Application->ProcessMessages();
  EXPECT_EQ(runs, 2);
  requeue = false;
  p::Application->ProcessMessages();
  EXPECT_EQ(runs, 3);
  p::Application->ProcessMessages();
  EXPECT_EQ(runs, 3);
}

TEST(MessageLoopTest, QueuedWorkRunsOnTheUIThreadWithoutPassingTheHook) {
  Recorder recorder;
  p::Application->OnMessage = recorder.Hook();
  std::atomic<bool> onUI{false};
  // The worker does no more than queue the inner function. The flag becomes true if that function
  // finds itself on the UI thread, otherwise the pump runs into its deadline.
  RunOnWorker([&] { p::Application->Queue([&] { onUI = p::Application->IsUIThread(); }); });
  ASSERT_TRUE(PumpUntil([&] { return onUI.load(); }));
  EXPECT_TRUE(recorder.log.empty());
}

TEST(MessageLoopTest, AFailingHandlerDoesNotStopTheLoop) {
  // Also what is no std::exception stays inside the loop.
  const std::pair<const char*, std::function<void()>> throwers[] = {
      {"the framework's exception", [] { throw p::Exception("handler failed"); }},
      {"an int", [] { throw 42; }},
  };
  for (const auto& [name, thrower] : throwers) {
    SCOPED_TRACE(name);
    bool later = false;
    p::Application->Queue(thrower);
    // Queued behind the thrower and expected in the same ProcessMessages call, so the failure must
    // end just the one item and not the whole pass.
    p::Application->Queue([&] { later = true; });
    EXPECT_NO_THROW(p::Application->ProcessMessages());
    EXPECT_TRUE(later);
  }
}

struct ThrowingHook {
  int calls = 0;
  void OnMessage(p::MSG&, bool&) {
    ++calls;
    throw 42;
  }
  p::TMessageEvent Hook() { return p::TMessageEvent::Bind<&ThrowingHook::OnMessage>(this); }
};

TEST(MessageLoopTest, AHookThatThrowsAnythingDoesNotStopTheLoop) {
  ThrowingHook hook;
  p::Application->OnMessage = hook.Hook();
  bool later = false;
  // Window 0 is no window of ours, but the message still passes the hook, which is all this test
  // needs.
  p::PostMessageA(0, p::WM_KEYDOWN, 0, 0);
  p::Application->Queue([&] { later = true; });
  EXPECT_NO_THROW(p::Application->ProcessMessages());
  EXPECT_EQ(hook.calls, 1);
  EXPECT_TRUE(later);
  p::MSG msg{};
  bool handled = false;
  // A direct call of the hook has to contain the exception as well, not just the loop around it.
  EXPECT_NO_THROW(p::Application->CallMessageHook(msg, handled));
  EXPECT_EQ(hook.calls, 2);
  EXPECT_TRUE(p::Application->OnMessage.ClearIfOwn(hook.Hook()));
}

TEST(MessageLoopTest, TheLoopRunsOnlyOnTheUIThread) {
  std::atomic<int> refused{0};
  // Both calls are caught here on the worker, so that the exceptions do not leave its thread. Two
  // refusals mean that each of the two calls threw.
  RunOnWorker([&] {
    try {
      p::Application->ProcessMessages();
    } catch (const p::Exception&) {
      ++refused;
    }
    try {
      p::Application->HandleMessage();
    } catch (const p::Exception&) {
      ++refused;
    }
  });
  EXPECT_EQ(refused.load(), 2);
}

// SendMessageA.
TEST(SendMessageTest, FromTheUIThreadCallsTheWindowAtOnce) {
  Recorder recorder;
  // The hook is installed to show that it is left out: with a posted message the log would hold a
  // "hook" entry first.
  p::Application->OnMessage = recorder.Hook();
  EXPECT_EQ(p::SendMessageA(recorder.Window(), p::WM_LBUTTONDOWN, 5, 0x10), 1005);
  // Sent, not posted: the hook is not involved.
  EXPECT_EQ(recorder.log, std::vector<std::string>{Entry("window", p::WM_LBUTTONDOWN)});
  EXPECT_EQ(recorder.lastWindowMsg.lParam, 0x10);
}

TEST(SendMessageTest, FromAWorkerReturnsOnceTheUIThreadHandledIt) {
  std::atomic<bool> handledOnUI{false};
  std::atomic<bool> handled{false};
  // Doubles wParam, so 21 comes back as 42. That the worker gets this value shows that the result
  // travels back between the threads.
  p::TWindow window([&](const p::MSG& msg) -> p::LRESULT {
    handledOnUI = p::Application->IsUIThread();
    handled = true;
    return static_cast<p::LRESULT>(msg.wParam * 2);
  });
  std::atomic<p::LRESULT> result{0};
  std::atomic<bool> handledBeforeReturn{false};
  RunOnWorker([&] {
    result = p::SendMessageA(window.Handle(), p::WM_USER, 21, 0);
    // Read directly after SendMessageA returns. A send that merely posted the message could come
    // back while this is still false.
    handledBeforeReturn = handled.load();
  });
  EXPECT_EQ(result.load(), 42);
  EXPECT_TRUE(handledOnUI.load());
  EXPECT_TRUE(handledBeforeReturn.load());
}

TEST(SendMessageTest, TheApplicationWindowUsesTheProcedureSetForIt) {
  EXPECT_NE(p::Application->Handle(), 0u);
  // Without a procedure of its own the application's window answers 0. The 7 below therefore comes
  // from the procedure set here.
  EXPECT_EQ(p::SendMessageA(p::Application->Handle(), p::WM_LBUTTONDOWN, 1, 2), 0);
  std::vector<p::MSG> received;
  p::Application->SetWindowProcedure([&](const p::MSG& msg) -> p::LRESULT {
    received.push_back(msg);
    return 7;
  });
  std::atomic<p::LRESULT> fromWorker{0};
  RunOnWorker([&] {
    fromWorker = p::SendMessageA(p::Application->Handle(), p::WM_LBUTTONDOWN, 1, 2);
  });
  // The procedure refers to a local vector, so it must be taken out before the test ends.
  p::Application->SetWindowProcedure(nullptr);
  EXPECT_EQ(fromWorker.load(), 7);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].hwnd, p::Application->Handle());
  EXPECT_EQ(received[0].message, p::WM_LBUTTONDOWN);
  EXPECT_EQ(received[0].wParam, 1u);
  EXPECT_EQ(received[0].lParam, 2);
}

// The hook slot.
struct CountingHook {
  std::atomic<int> calls{0};
  void OnMessage(p::MSG&, bool&) { ++calls; }
  p::TMessageEvent Hook() { return p::TMessageEvent::Bind<&CountingHook::OnMessage>(this); }
};

TEST(MessageHookTest, ClearIfOwnLeavesALaterHookInPlace) {
  CountingHook first;
  CountingHook second;
  p::Application->OnMessage = first.Hook();
  p::Application->OnMessage = second.Hook();
  // Installing the second hook replaced the first. Clearing with the first must report false and
  // leave the slot alone, or an owner that goes away late would remove its successor's hook.
  EXPECT_FALSE(p::Application->OnMessage.ClearIfOwn(first.Hook()));
  EXPECT_TRUE(p::Application->OnMessage.Load() == second.Hook());
  p::PostMessageA(0, p::WM_KEYDOWN, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return second.calls.load() == 1; }));
  EXPECT_EQ(first.calls.load(), 0);
  EXPECT_TRUE(p::Application->OnMessage.ClearIfOwn(second.Hook()));
  EXPECT_FALSE(p::Application->OnMessage.Load().Assigned());
  // A second clear finds an empty slot, which does not count as its own hook.
  EXPECT_FALSE(p::Application->OnMessage.ClearIfOwn(second.Hook()));
}

// A hook whose call blocks until told, to see ClearIfOwn wait for it.
struct BlockingHook {
  // Guards entered and clearing, the two steps of the handshake: the call reports that it is
  // inside, then waits until the other thread is about to clear.
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool clearing = false;
  std::atomic<bool> returned{false};
  void OnMessage(p::MSG&, bool&) {
    std::unique_lock guard(lock);
    entered = true;
    changed.notify_all();
    // Waiting releases the lock, so the other thread can set clearing. The 10 s limit keeps a
    // failed handshake from blocking the UI thread for good.
    changed.wait_for(guard, std::chrono::seconds(10), [this] { return clearing; });
    guard.unlock();
    // Stay in the call a little after the clearer has started, so a clear
    // that did not wait would be seen returning first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set as the last thing in the call, so whoever reads true knows that the hook's work is over.
    returned = true;
  }
  p::TMessageEvent Hook() { return p::TMessageEvent::Bind<&BlockingHook::OnMessage>(this); }
};

// The owner of a hook clears it from its own thread while the UI thread
// is inside a call of it; ClearIfOwn must not return before that call has,
// also when a later thread took the slot meanwhile (the call had already
// read the old hook).
TEST(MessageHookTest, ClearIfOwnWaitsForACallInProgress) {
  for (const bool replacedMeanwhile : {false, true}) {
    SCOPED_TRACE(replacedMeanwhile ? "a later hook replaced it" : "still its own");
    BlockingHook hook;
    CountingHook later;
    p::Application->OnMessage = hook.Hook();
    std::atomic<bool> cleared{false};
    std::atomic<bool> callFinishedFirst{false};
    // The order matters: wait until the UI thread is inside the hook, replace it if the case asks
    // for that, let the hook go on, and then clear. The hook needs some 50 ms more, and a clear
    // that did not wait would read returned as false.
    auto clearer = std::make_unique<FunctionThread>([&] {
      {
        std::unique_lock guard(hook.lock);
        hook.changed.wait_for(guard, std::chrono::seconds(10), [&] { return hook.entered; });
      }
      // The slot now holds another hook while the old one is still being called, so comparing the
      // slot's content alone would not tell ClearIfOwn to wait.
      if (replacedMeanwhile) p::Application->OnMessage = later.Hook();
      {
        std::lock_guard guard(hook.lock);
        hook.clearing = true;
      }
      hook.changed.notify_all();
      cleared = p::Application->OnMessage.ClearIfOwn(hook.Hook());
      callFinishedFirst = hook.returned.load();
    });
    clearer->Resume();
    // Sent to no window; its one purpose is to bring the UI thread into the hook during the pump
    // below.
    p::PostMessageA(0, p::WM_KEYDOWN, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return hook.returned.load(); }));
    clearer->WaitFor();
    EXPECT_TRUE(callFinishedFirst.load());
    // Only its own hook is cleared; a later one stays.
    EXPECT_EQ(cleared.load(), !replacedMeanwhile);
    if (replacedMeanwhile) {
      EXPECT_TRUE(p::Application->OnMessage.Load() == later.Hook());
      EXPECT_TRUE(p::Application->OnMessage.ClearIfOwn(later.Hook()));
    }
    EXPECT_FALSE(p::Application->OnMessage.Load().Assigned());
  }
}

// Two hook objects of different types: a call that mixed the code of one
// with the object of the other would see the wrong tag.
struct TaggedHook {
  explicit TaggedHook(int t) : tag(t) {}
  const int tag;
  std::atomic<int> calls{0};
  std::atomic<int> wrongObject{0};
  // Each value of Expected makes a function of its own. OnMessage<1> is bound to the object with
  // tag 1 and OnMessage<2> to the one with tag 2, so a mixed pair sees a tag that differs.
  template <int Expected>
  void OnMessage(p::MSG&, bool&) {
    if (tag != Expected) ++wrongObject;
    ++calls;
  }
};

TEST(MessageHookTest, InstallingFromAWorkerWhileTheUIThreadDispatches) {
  TaggedHook a(1);
  TaggedHook b(2);
  const p::TMessageEvent hookA = p::TMessageEvent::Bind<&TaggedHook::OnMessage<1>>(&a);
  const p::TMessageEvent hookB = p::TMessageEvent::Bind<&TaggedHook::OnMessage<2>>(&b);
  std::atomic<bool> stop{false};
  std::atomic<int> installs{0};
  p::Application->OnMessage = hookA;
  auto installer = std::make_unique<FunctionThread>([&] {
    while (!stop.load()) {
      // fetch_add returns the count before the addition, so the installs alternate: 0 gives hookA,
      // 1 gives hookB, 2 gives hookA again.
      p::Application->OnMessage = (installs.fetch_add(1) % 2 == 0) ? hookA : hookB;
      // Reading the slot must give one of the two whole hooks as well. Anything else is counted
      // with the wrong objects.
      const p::TMessageEvent seen = p::Application->OnMessage.Load();
      if (!(seen == hookA) && !(seen == hookB)) ++a.wrongObject;
    }
  });
  installer->Resume();
  p::TWindow window([](const p::MSG&) -> p::LRESULT { return 0; });
  // Dispatch while the installer runs: at least 2000 messages and 2000
  // installs, within the deadline.
  const auto end = std::chrono::steady_clock::now() + vercano::testsupport::kPumpDeadline;
  // Waits for the first install, so that the dispatching below does not finish before the worker
  // has started.
  ASSERT_TRUE(PumpUntil([&] { return installs.load() > 0; }));
  int rounds = 0;
  // Goes on until both sides have done their 2000, since either may be the faster one. The time
  // limit ends the loop if one of them stalls, and the last check then fails.
  while ((rounds < 2000 || installs.load() < 2000) && std::chrono::steady_clock::now() < end) {
    p::PostMessageA(window.Handle(), p::WM_MOUSEMOVE, 0, 0);
    p::Application->ProcessMessages();
    ++rounds;
  }
  stop = true;
  // The installer must have ended before the clears below, or it could put a hook back that refers
  // to a local object. Just one of the two clears finds its hook in the slot.
  installer->WaitFor();
  p::Application->OnMessage.ClearIfOwn(hookA);
  p::Application->OnMessage.ClearIfOwn(hookB);
  // One message was posted in each round and the slot was filled before the first, so each message
  // must have called exactly one of the hooks, with none lost or doubled.
  EXPECT_EQ(a.calls.load() + b.calls.load(), rounds);
  EXPECT_EQ(a.wrongObject.load(), 0);
  EXPECT_EQ(b.wrongObject.load(), 0);
  EXPECT_GE(installs.load(), 2000);
}

// Message boxes.
TEST(MessageBoxTest, AWorkersBoxIsShownOnTheUIThread) {
  struct Shown {
    std::string text, caption;
    p::UINT flags;
    bool onUI;
  };
  std::vector<Shown> shown;
  p::Application->SetMessageBoxPresenter(
      [&](const p::AnsiString& text, const p::AnsiString& caption, p::UINT flags) {
        // Records the thread inside the presenter, the one place where it can be seen which thread
        // shows the box.
        shown.push_back({text, caption, flags, p::Application->IsUIThread()});
        return 6;
      });
  std::atomic<int> answer{0};
  // The worker waits for its answer while RunOnWorker pumps the loop that shows the box. The
  // second box comes from the UI thread itself.
  RunOnWorker([&] { answer = p::Application->MessageBox("Error de E/S", "Error", p::MB_OK); });
  const int fromUI = p::Application->MessageBox("second", "Caption", 0x30);
  // The presenter refers to the local list, so it has to be removed before the list is gone.
  p::Application->SetMessageBoxPresenter(nullptr);
  EXPECT_EQ(answer.load(), 6);
  EXPECT_EQ(fromUI, 6);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "Error de E/S");
  EXPECT_EQ(shown[0].caption, "Error");
  EXPECT_EQ(shown[0].flags, p::MB_OK);
  EXPECT_TRUE(shown[0].onUI);
  EXPECT_EQ(shown[1].flags, 0x30u);
}

TEST(MessageBoxTest, TheDefaultBoxPrintsAndAnswersOK) {
#if defined(_WIN32)
  GTEST_SKIP() << "on Windows the default box is the system's MessageBoxA, which waits for "
                  "someone to press its button";
#endif
  ::testing::internal::CaptureStderr();
  const int answer = p::Application->MessageBox("text here", "Caption", p::MB_OK);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, p::IDOK);
  EXPECT_EQ(printed, "[Caption] text here\n");
}

// A backend installed by the host takes the waits, wakes and boxes.
class CountingBackend : public p::TApplicationBackend {
 public:
  void WaitForWork(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    ++waits;
    std::unique_lock guard(lock_);
    // The flag holds a wake that comes before the wait begins; a condition variable alone would
    // lose it. Several wakes before one wait count as one.
    const auto woken = [this] { return woken_; };
    if (deadline)
      cv_.wait_until(guard, *deadline, woken);
    else
      cv_.wait(guard, woken);
    // Reset while the lock is still held, so a wake that follows is kept for the next wait.
    woken_ = false;
  }
  void Wake() override {
    ++wakes;
    {
      // The flag is set under the lock that the waiting side checks it with, so the wake cannot
      // fall between that check and the start of the wait.
      std::lock_guard guard(lock_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  // The 99 is a marker that InstallAndUseABackend looks for, to see that the box came through
  // here.
  int ShowMessageBox(const p::AnsiString&, const p::AnsiString&, p::UINT) override { return 99; }
  void DocumentChanged(p::TWebBrowser&) override {}
  std::atomic<int> waits{0};
  std::atomic<int> wakes{0};

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// An installed backend stays for the process: run in a child.
[[noreturn]] void InstallAndUseABackend() {
  auto owned = std::make_unique<CountingBackend>();
  // The pointer is taken before ownership moves to the application, and the checks below use it
  // afterwards.
  CountingBackend* backend = owned.get();
  p::Application->InstallBackend(std::move(owned));
  // Each failing step has its own exit code, 10 to 13, so the death test's report tells which one
  // it was. Success is 0.
  if (&p::Application->Backend() != backend) std::_Exit(10);
  if (p::Application->MessageBox("t", "c", 0) != 99) std::_Exit(11);
  std::atomic<bool> ran{false};
  // Queued from another thread, while this one may already be waiting inside the backend. Without
  // a call of Wake the item would not be noticed.
  std::thread poster([&] { p::Application->Queue([&] { ran = true; }); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ran.load() && std::chrono::steady_clock::now() < end) p::Application->HandleMessage();
  poster.join();
  if (!ran.load()) std::_Exit(12);
  if (backend->wakes.load() < 1) std::_Exit(13);
  std::exit(0);
}

TEST(BackendTest, AnInstalledBackendCarriesTheLoopAndTheBoxes) {
  // In this style the child starts the test program afresh and does not go on from a fork in the
  // middle, which matters because other tests in this process have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InstallAndUseABackend(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// A watcher that records the order of calls and what it is asked to do.
struct OrderedWatcher {
  OrderedWatcher(std::vector<std::string>* o, std::string n, bool handles = false)
      : order(o), name(std::move(n)), setHandled(handles) {}
  std::vector<std::string>* order = nullptr;
  std::string name;
  bool setHandled = false;
  bool forwards = false;  // claims each message it sees
  int claimed = 0;
  // Extra work for a test to do within the call. It runs last, when the entry in the log has been
  // made.
  std::function<void()> inside;
  void OnMessage(p::MSG& msg, bool& handled) {
    // The marker is left out of the log, so the expected orders list just the messages under test.
    if (msg.message == p::WM_USER + 99) return;  // the drain marker
    order->push_back(name);
    if (setHandled) handled = true;
    // Spoils the message on purpose. The later watchers, the host's hook and the window must still
    // get the original number, so a change made here has to stay within this call.
    msg.message = p::WM_NULL;  // reaches nobody after it
    if (forwards && p::Application->Watchers.ClaimForward()) ++claimed;
    if (inside) inside();
  }
  p::TMessageEvent Hook() { return p::TMessageEvent::Bind<&OrderedWatcher::OnMessage>(this); }
};

struct HostHookRecorder {
  explicit HostHookRecorder(std::vector<std::string>* o) : order(o) {}
  std::vector<std::string>* order = nullptr;
  std::vector<p::UINT> seen;
  void OnMessage(p::MSG& msg, bool&) {
    // Leaves the marker out here too, so seen holds exactly the messages that a test posted.
    if (msg.message == p::WM_USER + 99) return;
    order->push_back("host");
    seen.push_back(msg.message);
  }
  p::TMessageEvent Hook() { return p::TMessageEvent::Bind<&HostHookRecorder::OnMessage>(this); }
};

// Posts messages and a marker to a window of ours, and pumps until the
// window has the marker.
bool PostAndDispatch(const std::vector<p::UINT>& messages, int& windowGot) {
  // Messages from one thread arrive in the order they were posted, so once the marker has reached
  // the window all the others have been dealt with. windowGot is added to and not reset, so the
  // caller starts it at 0.
  bool marker = false;
  p::TWindow window([&](const p::MSG& msg) -> p::LRESULT {
    if (msg.message == p::WM_USER + 99)
      marker = true;
    else
      ++windowGot;
    return 0;
  });
  for (p::UINT m : messages) p::PostMessageA(window.Handle(), m, 0, 0);
  p::PostMessageA(window.Handle(), p::WM_USER + 99, 0, 0);
  return PumpUntil([&] { return marker; });
}

}  // namespace

TEST(MessageWatchersTest, RunInOrderBeforeTheHostsHookAndNeverHandleAMessage) {
  std::vector<std::string> order;
  OrderedWatcher first{&order, "first", true};
  OrderedWatcher second{&order, "second", true};
  HostHookRecorder host{&order};
  p::Application->OnMessage = host.Hook();
  p::Application->Watchers.Add(first.Hook());
  p::Application->Watchers.Add(second.Hook());
  int windowGot = 0;
  // Both watchers set handled and change the message. The host still sees the original number and
  // the window still gets its one message.
  ASSERT_TRUE(PostAndDispatch({p::WM_KEYDOWN}, windowGot));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "host"}));
  // Neither the Handled nor the change of a watcher reached the rest.
  EXPECT_EQ(host.seen, std::vector<p::UINT>{p::WM_KEYDOWN});
  EXPECT_EQ(windowGot, 1);
  EXPECT_TRUE(p::Application->Watchers.Remove(first.Hook()));
  EXPECT_TRUE(p::Application->Watchers.Remove(second.Hook()));
  // Already removed, so there is nothing left to find and the result is false.
  EXPECT_FALSE(p::Application->Watchers.Remove(second.Hook()));
  EXPECT_TRUE(p::Application->OnMessage.ClearIfOwn(host.Hook()));
}

TEST(MessageWatchersTest, AWatcherSeesOnlyTheMessagesItAskedFor) {
  std::vector<std::string> order;
  OrderedWatcher keys{&order, "keys"};
  OrderedWatcher all{&order, "all"};
  // The list names the messages this watcher wants; the one added without a list gets all of them.
  p::Application->Watchers.Add(keys.Hook(), {p::WM_KEYDOWN, p::WM_LBUTTONDOWN});
  p::Application->Watchers.Add(all.Hook());
  int windowGot = 0;
  ASSERT_TRUE(PostAndDispatch({p::WM_MOUSEMOVE, p::WM_KEYDOWN, p::WM_TIMER, p::WM_LBUTTONDOWN}, windowGot));
  // The mouse move gives "all", the key gives "keys" and "all", the timer "all", and the button
  // "keys" and "all": six entries, with the order of adding kept within each message.
  EXPECT_EQ(order, (std::vector<std::string>{"all", "keys", "all", "all", "keys", "all"}));
  p::Application->Watchers.Remove(keys.Hook());
  p::Application->Watchers.Remove(all.Hook());
  EXPECT_EQ(p::Application->Watchers.Count(), 0u);
}

TEST(MessageWatchersTest, AMessageIsClaimedForForwardingOnce) {
  std::vector<std::string> order;
  OrderedWatcher watchers[3] = {{&order, "a"}, {&order, "b"}, {&order, "c"}};
  for (auto& w : watchers) {
    w.forwards = true;
    p::Application->Watchers.Add(w.Hook());
  }
  // Two messages pass three watchers that each ask for the claim. The first gets it both times, so
  // it counts 2 and the others 0; the claim must therefore be open again for the second message.
  int windowGot = 0;
  ASSERT_TRUE(PostAndDispatch({p::WM_LBUTTONDOWN, p::WM_LBUTTONDOWN}, windowGot));
  // One claim per message, by the first watcher that asked.
  EXPECT_EQ(watchers[0].claimed, 2);
  EXPECT_EQ(watchers[1].claimed + watchers[2].claimed, 0);
  for (auto& w : watchers) p::Application->Watchers.Remove(w.Hook());
}

TEST(MessageWatchersTest, AWatcherRemovedDuringACallIsNotCalledAgainAndNothingIsFreedUnderIt) {
  std::vector<std::string> order;
  auto second = std::make_unique<OrderedWatcher>(&order, "second");
  OrderedWatcher first{&order, "first"};
  // The first takes the second out (and frees it) from inside its call, as
  // a host's handler may destroy a component; the list being walked must
  // survive, the freed watcher must not be called.
  first.inside = [&] {
    if (second) {
      p::Application->Watchers.Remove(second->Hook());
      // The watcher added here must not run for the message now being dispatched, which is why a
      // single "first" is expected. The marker that follows does not reach this function, as
      // OnMessage returns before it.
      p::Application->Watchers.Add(first.Hook());  // and a list change more
      second.reset();
    }
  };
  p::Application->Watchers.Add(first.Hook());
  p::Application->Watchers.Add(second->Hook());
  int windowGot = 0;
  ASSERT_TRUE(PostAndDispatch({p::WM_KEYDOWN}, windowGot));
  EXPECT_EQ(order, std::vector<std::string>{"first"});
  // The first watcher was added twice, so it is removed until there is nothing more to find, and
  // the count below confirms it.
  while (p::Application->Watchers.Remove(first.Hook())) {
  }
  EXPECT_EQ(p::Application->Watchers.Count(), 0u);
}

TEST(MessageWatchersTest, RemoveOffTheUIThreadWaitsForACallInProgress) {
  BlockingHook hook;
  p::Application->Watchers.Add(hook.Hook());
  std::atomic<bool> removed{false};
  std::atomic<bool> callFinishedFirst{false};
  // The same handshake as for ClearIfOwn, with a watcher in place of the hook: Remove is called
  // once the UI thread is inside the watcher, and must not come back before that call has ended.
  // An owner may free its object right after Remove and relies on this.
  auto remover = std::make_unique<FunctionThread>([&] {
    {
      std::unique_lock guard(hook.lock);
      hook.changed.wait_for(guard, std::chrono::seconds(10), [&] { return hook.entered; });
      hook.clearing = true;
    }
    hook.changed.notify_all();
    removed = p::Application->Watchers.Remove(hook.Hook());
    // Read as soon as Remove returns. It would be false if the call on the UI thread were still in
    // its last 50 ms.
    callFinishedFirst = hook.returned.load();
  });
  remover->Resume();
  p::PostMessageA(0, p::WM_KEYDOWN, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return hook.returned.load(); }));
  remover->WaitFor();
  EXPECT_TRUE(removed.load());
  EXPECT_TRUE(callFinishedFirst.load());
  EXPECT_EQ(p::Application->Watchers.Count(), 0u);
}
