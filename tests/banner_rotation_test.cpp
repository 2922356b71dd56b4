// Rotation with several banners in one application and the automatic
// refresh: every thread sees the user's keys beside the host's own hook,
// and a refresh brings pages without input, never before the pause and not
// while the page cannot be seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "banner_support.h"

namespace vercano::bannertest {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Reply;

// The time of every report, per thread.
struct Reports {
  // Reports are keyed by sender, so one object can serve several banners; a thread's first report
  // creates its entry.
  void OnLoad(p::TObject* sender) { times[sender].push_back(Clock::now()); }
  p::TNotifyEvent Handler() { return p::TNotifyEvent::Bind<&Reports::OnLoad>(this); }
  // Looks up without adding, so a thread that has not reported gives 0. The cast from a plain
  // pointer relies on the TObject base lying at the thread's own address.
  int Of(const void* thread) const {
    const auto found = times.find(static_cast<const p::TObject*>(thread));
    return found == times.end() ? 0 : static_cast<int>(found->second.size());
  }
  std::map<const p::TObject*, std::vector<Clock::time_point>> times;
};

// Counts the keys the host's own hook sees.
struct HostKeys {
  void OnMessage(p::MSG& msg, bool&) { keys += msg.message == p::WM_KEYDOWN ? 1 : 0; }
  p::TMessageEvent Hook() { return p::TMessageEvent::Bind<&HostKeys::OnMessage>(this); }
  int keys = 0;
};

class BannerRotationTest : public BannerFixture {
 protected:
  // A key down alone is enough, because the key up gives no go-ahead.
  bool PressKey() { return PostAndDrain(window, {{0, p::WM_KEYDOWN, 0x41, 1, 0}}); }
  RecordingWindow window;
};

struct RotationCase {
  int banners;
  bool hostHookFirst;
};

TEST_F(BannerRotationTest, EveryBannerRotatesOncePerKeyAfterItsPause) {
  constexpr int kKeys = 4;
  constexpr auto kPause = 50ms;
  const RotationCase cases[] = {{2, true}, {2, false}, {3, true}, {3, false}};
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.banners) + " banners, host hook set " +
                 (c.hostHookFirst ? "before" : "after"));
    HostKeys host;
    if (c.hostHookFirst) p::Application->OnMessage = host.Hook();
    Reports reports;
    std::vector<StartedThreads::Started> started;
    for (int i = 0; i < c.banners; ++i) {
      const std::string path = "/b" + std::to_string(i);
      server.SetReply(path, Reply::Ok("banner " + std::to_string(i)));
      // Starting with the go-ahead set makes a clear flag meaningful: it then shows that the
      // thread has reached its wait, not that it has yet to begin.
      started.push_back(threads.Start(server.Url(path), static_cast<int>(kPause.count()),
                                      PagePath("b" + std::to_string(i) + ".html"), reports.Handler(),
                                      nullptr, [](ProbeThread& t) { t.GoAheadFromTheStart(); }));
    }
    if (!c.hostHookFirst) p::Application->OnMessage = host.Hook();
    // Reported `pages` times and waiting after the pause (its go-ahead
    // cleared).
    const auto allWaitingAt = [&](int pages) {
      // Both conditions are needed. The flag shows that the banner is ready for a key, and the
      // exact count catches one that rotated twice on a single key, since it would never match
      // again and the wait would fail.
      return std::all_of(started.begin(), started.end(), [&](const auto& s) {
        bool waiting = false;
        WithThread(s.ref, [&](ProbeThread& t) { waiting = !t.GoAhead(); });
        return waiting && reports.Of(s.address) == pages;
      });
    };
    for (int key = 1; key <= kKeys; ++key) {
      // A key pressed during a report or a pause is absorbed, so every banner must be waiting
      // before the next one is sent.
      ASSERT_TRUE(PumpUntil([&] { return allWaitingAt(key); })) << "before key " << key;
      ASSERT_TRUE(PressKey());
    }
    // The first page comes without a key and each key brings one more, so 4 keys make 5 pages per
    // banner.
    ASSERT_TRUE(PumpUntil([&] { return allWaitingAt(kKeys + 1); }));
    // The host sees each key once, however many banners are watching.
    EXPECT_EQ(host.keys, kKeys);
    EXPECT_TRUE(p::Application->OnMessage.Load() == host.Hook());
    for (const auto& s : started) {
      const auto& times = reports.times[static_cast<const p::TObject*>(static_cast<const void*>(s.address))];
      // Five reports give four gaps, and each must be at least the 50 ms pause.
      for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], kPause);
    }
    // The hook is bound to `host`, which ends with this pass, so it is taken out first.
    EXPECT_TRUE(p::Application->OnMessage.ClearIfOwn(host.Hook()));
  }
}

// A thread with the refresh set, started with its reports recorded.
StartedThreads::Started StartRefreshing(StartedThreads& threads, const std::string& url, int pause,
                                        int refresh, const std::string& file, Reports& reports) {
  return threads.Start(url, pause, file, reports.Handler(), nullptr, [refresh](ProbeThread& t) {
    // The pause is an argument of Start, but the refresh is a setting on the thread and goes in
    // through this callback, which keeps its own copy of the value.
    t.Ajustes.Refresco = refresh;
    t.GoAheadFromTheStart();
  });
}

// EnEspera tells a host when input counts: never in the report or the
// pause that follows it (a key then is absorbed), once the thread waits,
// and no longer once a key gave the go-ahead; a key while it says so
// always brings the next page.
TEST_F(BannerRotationTest, EnEsperaSaysWhenAKeyBringsTheNextPage) {
  constexpr auto kPause = 150ms;
  server.SetReply("/hold", Reply::Ok("x"));
  struct Report {
    Clock::time_point at;
    bool waiting;
  };
  std::vector<Report> seen;
  // Filled in by the callback given to Start. The handler is built before the thread exists, so it
  // holds the address of this pointer and not its value.
  ProbeThread* probe = nullptr;
  struct Handler {
    // EnEspera is asked inside the report itself, the moment at which it must still say no.
    void OnLoad(p::TObject*) { seen->push_back({Clock::now(), (*probe)->EnEspera()}); }
    std::vector<Report>* seen;
    ProbeThread** probe;
  } handler{&seen, &probe};
  const auto started = threads.Start(server.Url("/hold"), static_cast<int>(kPause.count()), PagePath("hold.html"),
                                     p::TNotifyEvent::Bind<&Handler::OnLoad>(&handler), nullptr,
                                     [&](ProbeThread& t) { probe = &t; });
  const auto waits = [&] {
    bool waiting = false;
    WithThread(started.ref, [&](ProbeThread& t) { waiting = t.EnEspera(); });
    return waiting;
  };
  // Collects what `waits` answers after each key press, for the check at the end of the test.
  const KeyPressAnswers afterTheKey(waits);
  constexpr std::size_t kPages = 3;
  for (std::size_t page = 1; page <= kPages; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    ASSERT_TRUE(PumpUntil([&] { return seen.size() == page; }));
    EXPECT_FALSE(seen.back().waiting) << "in the report";
    ASSERT_TRUE(PumpUntil(waits));
    // The clock is read after the wait was seen, so a slow turn of the loop only lengthens the
    // span. A failure can only mean that the thread spoke too early.
    EXPECT_GE(Clock::now() - seen.back().at, kPause) << "said before the pause was over";
    ASSERT_TRUE(PressKey());
    // Page 1 came by itself, so the key pressed in pass 1 must bring page 2, and the one in pass 3
    // brings page 4.
    EXPECT_TRUE(PumpUntil([&] { return seen.size() == page + 1; })) << "the key did not count";
  }
  // Comparing with a list of three also fails if a key press left no answer or more than one.
  EXPECT_EQ(afterTheKey.answers, std::vector<bool>(kPages, false)) << "still said after the go-ahead";
}

TEST_F(BannerRotationTest, TheRefreshBringsPagesWithoutInputNeverBeforeThePause) {
  // `lowerBound` is the larger of the two times: pause 0 with refresh 60 gives 60, and pause 120
  // with refresh 40 gives 120.
  struct Case {
    int pause;
    int refresh;
    int lowerBound;  // what the spacing of reports may not fall under
  };
  // The refresh counts from the page shown; the pause stays the lower bound.
  const Case cases[] = {{0, 60, 60}, {120, 40, 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE("pause " + std::to_string(c.pause) + " ms, refresh " + std::to_string(c.refresh) + " ms");
    server.SetReply("/refresh", Reply::Ok("x"));
    Reports reports;
    const auto started = StartRefreshing(threads, server.Url("/refresh"), c.pause, c.refresh,
                                         PagePath("refresh.html"), reports);
    // At least four, since a refreshing thread may report again before the condition is looked at.
    // That leaves three gaps or more to measure.
    ASSERT_TRUE(PumpUntil([&] { return reports.Of(started.address) >= 4; }));
    // A refreshing thread goes on without input, so it is stopped before the next case uses the
    // same path.
    WithThread(started.ref, [](ProbeThread& t) { t.Terminar(); });
    const auto& times = reports.times[static_cast<const p::TObject*>(static_cast<const void*>(started.address))];
    for (std::size_t i = 1; i < times.size(); ++i)
      EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(c.lowerBound)) << "report " << i;
  }
}

TEST_F(BannerRotationTest, WithoutTheRefreshNothingComesWithoutInput) {
  server.SetReply("/still", Reply::Ok("x"));
  Reports reports;
  const auto started = threads.Start(server.Url("/still"), 0, PagePath("still.html"), reports.Handler());
  ASSERT_TRUE(PumpUntil([&] { return reports.Of(started.address) == 1; }));
  // With no pause to hold it back, a refresh of 60 ms, as used in the test above, would have come
  // about five times in this span.
  PumpFor(300ms);
  EXPECT_EQ(reports.Of(started.address), 1);
}

TEST_F(BannerRotationTest, ActivityAfterThePauseComesBeforeTheRefresh) {
  server.SetReply("/soon", Reply::Ok("x"));
  Reports reports;
  // The refresh is a minute away, so a second page soon after the key is owed to the key.
  const auto started = StartRefreshing(threads, server.Url("/soon"), 0, 60000, PagePath("soon.html"), reports);
  // The key is sent only once the thread has cleared its go-ahead and waits; sent earlier, it
  // could be absorbed and the second page would not come.
  ASSERT_TRUE(PumpUntil([&] {
    bool waiting = false;
    WithThread(started.ref, [&](ProbeThread& t) { waiting = !t.GoAhead(); });
    return waiting && reports.Of(started.address) == 1;
  }));
  ASSERT_TRUE(PressKey());
  ASSERT_TRUE(PumpUntil([&] { return reports.Of(started.address) == 2; }));
}

TEST_F(BannerRotationTest, AHiddenPageWaitsAndComesOnceVisibleAgain) {
  server.SetReply("/hidden", Reply::Ok("x"));
  Reports reports;
  const auto started = threads.Start(server.Url("/hidden"), 0, PagePath("hidden.html"), reports.Handler(),
                                     nullptr, [](ProbeThread& t) {
                                       t.Ajustes.Refresco = 50;
                                       // Hidden from the start, yet the first page is still
                                       // expected: being hidden holds back the refresh, not the
                                       // first fetch.
                                       t.SetVisible(false);
                                     });
  ASSERT_TRUE(PumpUntil([&] { return reports.Of(started.address) == 1; }));
  // Several refresh periods pass while hidden: nothing comes.
  PumpFor(400ms);
  // Eight periods of 50 ms fit into the 400 ms, so a refresh that ignored visibility would have
  // raised the count.
  EXPECT_EQ(reports.Of(started.address), 1);
  WithThread(started.ref, [](ProbeThread& t) { t.SetVisible(true); });
  // Once visible, the refresh keeps running, so more than one page may be in by the time the count
  // is read.
  ASSERT_TRUE(PumpUntil([&] { return reports.Of(started.address) >= 2; }));
  WithThread(started.ref, [](ProbeThread& t) { t.Terminar(); });
}

TEST_F(BannerRotationTest, AStoppedThreadRefreshesNoMore) {
  server.SetReply("/stopped", Reply::Ok("x"));
  Reports reports;
  const auto started =
      StartRefreshing(threads, server.Url("/stopped"), 0, 40, PagePath("stopped.html"), reports);
  ASSERT_TRUE(PumpUntil([&] { return reports.Of(started.address) == 1; }));
  WithThread(started.ref, [](ProbeThread& t) { t.Terminar(); });
  // Taken after the stop, so that what follows is measured against the reports already in.
  const int seen = reports.Of(started.address);
  PumpFor(300ms);
  // About seven periods of 40 ms pass in the 300 ms, so a thread that went on refreshing would go
  // well past the one extra report allowed.
  EXPECT_LE(reports.Of(started.address), seen + 1);  // one may have been under way
}

}  // namespace
}  // namespace vercano::bannertest
