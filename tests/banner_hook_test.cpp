// The banner page thread's message hook: which messages give the go-ahead,
// what is forwarded to the application's window, whose hook is in place,
// and that an ended thread leaves no hook behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "banner_support.h"

namespace vercano::bannertest {
namespace {

using testsupport::RecordedRequest;
using testsupport::Reply;

// Holds real banner threads inside a gated fetch, posts input at them and reads back two results:
// each thread's go-ahead flag and what the application's window received. StartHeld brings a
// thread to that fixed state, PostAndDrain delivers the input, and GoAhead reads the flag before
// Release or ReleaseAll opens the gate. The server, the threads and both recording windows are
// shared by the cases of one test, so the looping tests use fresh paths and clear the records or
// stop the threads between cases. EndThread serves the tests about a thread that has finished,
// where no thread of its kind may remain hooked.
class BannerHookTest : public BannerFixture {
 protected:
  // A thread held in its first fetch (its go-ahead flag is clear there and
  // the hook already installed), with no handler.
  StartedThreads::Started StartHeld(const std::string& urlPath, std::shared_ptr<Gate>& gate,
                                    std::optional<p::TNotifyEvent> handler = std::nullopt) {
    // The gated reply is set before the thread starts, so its first fetch cannot finish until the
    // gate is opened.
    gate = SetGatedReply(urlPath, Reply::Ok("held"));
    // Requests are counted over the whole test, so the wait is for one more than now: with two
    // already served, it waits for the third.
    const std::size_t before = server.RequestCount();
    auto started = threads.Start(server.Url(urlPath), 0, PagePath(urlPath.substr(1) + ".html"),
                                 handler);
    // The request shows that the fetch has begun, and the hook is then awaited while pumping.
    // Input posted after this function returns therefore meets a thread in both states.
    EXPECT_TRUE(server.WaitForRequests(before + 1));
    EXPECT_TRUE(PumpUntil([&] { return HookIs(started.address); }));
    return started;
  }
  // Lets the held fetch end; the thread then waits for good.
  void Release(const std::shared_ptr<Gate>& gate) {
    gate->Open();
    EXPECT_TRUE(PumpUntil([] { return FetchClientsAlive() == 0; }));
  }
  // FetchClientsAlive counts the clients of all threads together. Calling Release for one of
  // several held threads would wait on clients still behind closed gates, so every gate is opened
  // before the wait.
  void ReleaseAll(const std::vector<std::shared_ptr<Gate>>& gates) {
    for (const auto& gate : gates) gate->Open();
    EXPECT_TRUE(PumpUntil([] { return FetchClientsAlive() == 0; }));
  }
  static bool GoAhead(const StartedThreads::Started& started) {
    // Stays false unless the callback runs and reads a set flag.
    bool given = false;
    WithThread(started.ref, [&](ProbeThread& t) { given = t.GoAhead(); });
    return given;
  }

  // Posted input is addressed to `window`, while forwards land in `applicationWindow`, so a
  // click's own delivery and its forward are counted apart.
  RecordingWindow window;
  ApplicationWindowRecorder applicationWindow;
};

// `counts` is the expected go-ahead. It does not by itself mean a forward: a key down counts but
// is not passed on.
struct MessageCase {
  const char* name;
  p::UINT message;
  bool counts;
};

TEST_F(BannerHookTest, OnlyKeyDownAndLeftButtonDownCount) {
  const MessageCase cases[] = {
      {"key down", p::WM_KEYDOWN, true},
      {"left button down", p::WM_LBUTTONDOWN, true},
      {"key up", p::WM_KEYUP, false},
      {"character", p::WM_CHAR, false},
      {"system key down (Alt, F10)", p::WM_SYSKEYDOWN, false},
      {"system key up", p::WM_SYSKEYUP, false},
      {"left button up", p::WM_LBUTTONUP, false},
      {"left double click", p::WM_LBUTTONDBLCLK, false},
      {"right button down", p::WM_RBUTTONDOWN, false},
      {"right button up", p::WM_RBUTTONUP, false},
      {"middle button down", p::WM_MBUTTONDOWN, false},
      {"mouse wheel", p::WM_MOUSEWHEEL, false},
      {"mouse move", p::WM_MOUSEMOVE, false},
      {"click on the title bar", p::WM_NCLBUTTONDOWN, false},
      {"timer", p::WM_TIMER, false},
      {"paint", p::WM_PAINT, false},
      {"null message", p::WM_NULL, false},
      {"user message", p::WM_USER, false},
  };
  // Both parameters are non-zero and differ, so a forward that dropped or swapped them would show.
  const p::WPARAM wParam = 0x0009;       // button and modifier state
  const p::LPARAM lParam = 0x00C80064;   // y 200, x 100
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Gate> gate;
    // The index of the case gives each one its own path, /m0, /m1 and so on, and with it its own
    // gate and page file.
    const auto started = StartHeld("/m" + std::to_string(&c - cases), gate);
    // Cleared after StartHeld, not before, because StartHeld pumps messages and the windows also
    // keep what earlier cases sent.
    applicationWindow.received.clear();
    window.received.clear();

    ASSERT_TRUE(PostAndDrain(window, {{0, c.message, wParam, lParam, 0}}));
    EXPECT_EQ(GoAhead(started), c.counts);
    // The hook only watches: the message still reaches its window.
    EXPECT_EQ(window.CountOf(c.message), 1);
    // Only a counting left click goes on to the application's window, once,
    // with its own parameters.
    const int forwarded = applicationWindow.CountOf(p::WM_LBUTTONDOWN);
    if (c.message == p::WM_LBUTTONDOWN) {
      // Ends the test here if nothing was forwarded, before received[0] is read from an empty
      // record.
      ASSERT_EQ(forwarded, 1);
      EXPECT_EQ(applicationWindow.received[0].wParam, wParam);
      EXPECT_EQ(applicationWindow.received[0].lParam, lParam);
    } else {
      EXPECT_EQ(forwarded, 0);
      // Also rules out a forward of the message under its own number, which the count of left
      // clicks would miss.
      EXPECT_TRUE(applicationWindow.received.empty());
    }
    // The thread object outlives the case, so it is stopped to keep it from reacting to the next
    // case's input.
    WithThread(started.ref, [](ProbeThread& t) { t.Terminar(); });
    Release(gate);
  }
}

struct SequenceCase {
  const char* name;
  std::vector<p::MSG> messages;
  int forwards;
};

// Once the go-ahead is given, further input adds nothing until the thread takes it. In "key press
// then click" the key gives it, so the click comes too late and 0 are forwarded; in "two clicks"
// the first is forwarded and the second is not, which makes 1.
TEST_F(BannerHookTest, OneUserActionGivesOneGoAhead) {
  const SequenceCase cases[] = {
      {"key held down",
       {{0, p::WM_KEYDOWN, 0x41, 1, 0},
        {0, p::WM_KEYDOWN, 0x41, 0x40000001, 0},
        {0, p::WM_KEYDOWN, 0x41, 0x40000001, 0},
        {0, p::WM_KEYDOWN, 0x41, 0x40000001, 0},
        {0, p::WM_KEYUP, 0x41, static_cast<p::LPARAM>(0xC0000001), 0}},
       0},
      {"double click",
       {{0, p::WM_LBUTTONDOWN, 1, 0x00100010, 0},
        {0, p::WM_LBUTTONUP, 0, 0x00100010, 0},
        {0, p::WM_LBUTTONDBLCLK, 1, 0x00100010, 0},
        {0, p::WM_LBUTTONUP, 0, 0x00100010, 0}},
       1},
      {"key press then click", {{0, p::WM_KEYDOWN, 0x41, 1, 0}, {0, p::WM_LBUTTONDOWN, 1, 0, 0}}, 0},
      {"two clicks", {{0, p::WM_LBUTTONDOWN, 1, 0, 0}, {0, p::WM_LBUTTONDOWN, 1, 0, 0}}, 1},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Gate> gate;
    const auto started = StartHeld("/s" + std::to_string(&c - cases), gate);
    applicationWindow.received.clear();
    window.received.clear();
    ASSERT_TRUE(PostAndDrain(window, c.messages));
    EXPECT_TRUE(GoAhead(started));
    EXPECT_EQ(applicationWindow.CountOf(p::WM_LBUTTONDOWN), c.forwards);
    // Every message of the action still reached its window, in order.
    std::vector<p::UINT> reached;
    for (const p::MSG& m : window.received) {
      // The sentinel is not part of the user's action, so it is left out of the comparison.
      if (m.message != kSentinel) reached.push_back(m.message);
    }
    std::vector<p::UINT> sent;
    for (const p::MSG& m : c.messages) sent.push_back(m.message);
    // Comparing whole lists catches a lost, repeated or reordered message at once.
    EXPECT_EQ(reached, sent);
    // Stopped, it takes no part in the next case: every thread sees input.
    WithThread(started.ref, [](ProbeThread& t) { t.Terminar(); });
    Release(gate);
  }
}

TEST_F(BannerHookTest, AfterAStopNothingCountsAndNothingIsForwarded) {
  std::shared_ptr<Gate> gate;
  const auto started = StartHeld("/stopped", gate);
  // The fetch is still held, so the thread is stopped but has not ended: this covers the stop
  // itself, not the removal of the hook at the end.
  WithThread(started.ref, [](ProbeThread& t) { t.Terminar(); });
  applicationWindow.received.clear();
  ASSERT_TRUE(PostAndDrain(window, {{0, p::WM_KEYDOWN, 0x41, 1, 0}, {0, p::WM_LBUTTONDOWN, 1, 7, 0}}));
  EXPECT_FALSE(GoAhead(started));
  EXPECT_EQ(applicationWindow.CountOf(p::WM_LBUTTONDOWN), 0);
  EXPECT_EQ(window.CountOf(p::WM_KEYDOWN), 1);
  EXPECT_EQ(window.CountOf(p::WM_LBUTTONDOWN), 1);
  Release(gate);
}

TEST_F(BannerHookTest, AFailingForwardIsSwallowedAndTheGoAheadStays) {
  std::shared_ptr<Gate> gate;
  const auto started = StartHeld("/failing", gate);
  // Throws while the application's window takes the forwarded click. One recorded attempt, a kept
  // go-ahead and a normal delivery to `window` are expected all the same.
  applicationWindow.onMessage = [](const p::MSG& msg) {
    if (msg.message == p::WM_LBUTTONDOWN) throw std::runtime_error("window failed");
  };
  ASSERT_TRUE(PostAndDrain(window, {{0, p::WM_LBUTTONDOWN, 1, 3, 0}}));
  EXPECT_TRUE(GoAhead(started));
  EXPECT_EQ(applicationWindow.CountOf(p::WM_LBUTTONDOWN), 1);
  EXPECT_EQ(window.CountOf(p::WM_LBUTTONDOWN), 1);
  // Removed before Release, which pumps messages again.
  applicationWindow.onMessage = nullptr;
  Release(gate);
}

// A hook the host had set, counting what it sees.
struct HostHook {
  void OnMessage(p::MSG& msg, bool&) {
    if (msg.message != p::WM_KEYDOWN) return;
    ++keys;
    // Without `beforeMe` the hook only counts keys. With it, a key that arrives while some banner
    // has no go-ahead yet is noted as seen too early.
    if (beforeMe && !beforeMe()) ++seenFirst;
  }
  // Each call builds a new event bound to the same object and method. The tests rely on such
  // events comparing equal, both to recognise the hook and to clear it.
  p::TMessageEvent Hook() { return p::TMessageEvent::Bind<&HostHook::OnMessage>(this); }
  int keys = 0;
  int seenFirst = 0;  // keys that reached this hook before a banner's hook
  std::function<bool()> beforeMe;
};

// Several threads held in their first fetch, their hooks in place.
struct HeldThreads {
  std::vector<StartedThreads::Started> started;
  // Holds the gate of the thread at the same index in `started`.
  std::vector<std::shared_ptr<Gate>> gates;
};

TEST_F(BannerHookTest, TheHostsOwnHookStaysWhetherSetBeforeOrAfterTheThreads) {
  for (const bool setBefore : {true, false}) {
    SCOPED_TRACE(setBefore ? "host hook set before" : "host hook set after");
    HostHook host;
    if (setBefore) p::Application->OnMessage = host.Hook();
    HeldThreads held;
    for (const char* path : {"/one", "/two"}) {
      // An empty gate is added first because StartHeld fills it through a reference. The vector
      // does not grow again until that call is over, so the reference stays valid.
      held.gates.emplace_back();
      held.started.push_back(StartHeld(std::string(path) + (setBefore ? "b" : "a"), held.gates.back()));
    }
    if (!setBefore) p::Application->OnMessage = host.Hook();
    // The first key is the one that proves the order, since no banner has a go-ahead before it.
    // The second shows that the host still sees keys the banners no longer need.
    host.beforeMe = [&] {
      return std::all_of(held.started.begin(), held.started.end(), [](const auto& s) { return GoAhead(s); });
    };
    ASSERT_TRUE(PostAndDrain(window, {{0, p::WM_KEYDOWN, 0x41, 1, 0}, {0, p::WM_KEYDOWN, 0x42, 1, 0}}));
    EXPECT_EQ(host.keys, 2);
    EXPECT_EQ(host.seenFirst, 0) << "the banners' hooks run before the host's";
    for (const auto& s : held.started) EXPECT_TRUE(GoAhead(s));
    EXPECT_TRUE(p::Application->OnMessage.Load() == host.Hook());
    ReleaseAll(held.gates);
    // `host` ends with this pass, so its hook must be out of the application before then.
    EXPECT_TRUE(p::Application->OnMessage.ClearIfOwn(host.Hook()));
  }
}

TEST_F(BannerHookTest, EveryThreadSeesInputAndAClickIsForwardedOnce) {
  HeldThreads held;
  for (const char* path : {"/first", "/second", "/third"}) {
    held.gates.emplace_back();
    held.started.push_back(StartHeld(path, held.gates.back()));
  }
  ASSERT_TRUE(PostAndDrain(window, {{0, p::WM_LBUTTONDOWN, 1, 7, 0}}));
  for (const auto& s : held.started) EXPECT_TRUE(GoAhead(s));
  // Three hooks see the same click and each thread gets its go-ahead, yet the total is 1 forward
  // and not 3.
  EXPECT_EQ(applicationWindow.CountOf(p::WM_LBUTTONDOWN), 1);
  EXPECT_EQ(window.CountOf(p::WM_LBUTTONDOWN), 1);
  ReleaseAll(held.gates);
}

// Ends a thread waiting after a reported page: stop, then reload until it
// has gone.
void EndThread(const StartedThreads::Started& started, EndRecorder& ends) {
  WithThread(started.ref, [](ProbeThread& t) { t.Terminar(); });
  // A waiting thread has to be woken to notice the stop. The request is repeated on each turn
  // because one made before the wait begins can be lost. A failed assertion here leaves only this
  // function, and the calling test goes on.
  ASSERT_TRUE(PumpUntil([&] {
    WithThread(started.ref, [](ProbeThread& t) { t.VuelveACargar(); });
    return ends.Ended(started.address);
  }));
}

TEST_F(BannerHookTest, AnEndedThreadTakesItsHookOut) {
  server.SetReply("/ending", Reply::Ok("x"));
  const auto started =
      threads.Start(server.Url("/ending"), 0, PagePath(), loads.Handler(), &ends);
  ASSERT_TRUE(PumpUntil([&] { return loads.Count() == 1; }));
  ASSERT_TRUE(HookIs(started.address));
  EndThread(started, ends);
  // This test starts a single thread, so the list of hooks must be empty and not just shorter.
  EXPECT_EQ(p::Application->Watchers.Count(), 0u);
  // Input after the end reaches no freed thread (the sanitizers would see).
  ASSERT_TRUE(PostAndDrain(window, {{0, p::WM_KEYDOWN, 0x41, 1, 0}, {0, p::WM_LBUTTONDOWN, 1, 0, 0}}));
  EXPECT_EQ(applicationWindow.CountOf(p::WM_LBUTTONDOWN), 0);
}

TEST_F(BannerHookTest, AnEndingThreadLeavesALaterThreadsHookInPlace) {
  server.SetReply("/earlier", Reply::Ok("x"));
  const auto earlier =
      threads.Start(server.Url("/earlier"), 0, PagePath("earlier.html"), loads.Handler(), &ends);
  // The earlier thread has reported before the later one starts, which fixes the order in which
  // their hooks went in.
  ASSERT_TRUE(PumpUntil([&] { return loads.Count() == 1; }));
  std::shared_ptr<Gate> gate;
  const auto later = StartHeld("/later", gate);
  EndThread(earlier, ends);
  EXPECT_TRUE(HookIs(later.address));
  ASSERT_TRUE(PostAndDrain(window, {{0, p::WM_KEYDOWN, 0x41, 1, 0}}));
  EXPECT_TRUE(GoAhead(later));
  Release(gate);
}

}  // namespace
}  // namespace vercano::bannertest
