// The banner page thread's cycle: the first fetch, the retry loop, the
// go-ahead rules, the reports, and how a stop ends (or never ends) it.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "banner_support.h"

namespace vercano::bannertest {
namespace {

namespace fs = std::filesystem;
using testsupport::RecordedRequest;
using testsupport::Reply;

class BannerCycleTest : public BannerFixture {
 protected:
  // Serves "page N" for the Nth request; the first one waits for the
  // returned gate.
  std::shared_ptr<Gate> ServePagesHoldingTheFirst(const std::string& path) {
    auto gate = std::make_shared<Gate>();
    HoldGate(gate);
    server.SetHandler(path, [gate, served = std::make_shared<std::atomic<int>>(0)](
                                const RecordedRequest&) {
      const int n = served->fetch_add(1) + 1;
      if (n == 1) gate->Wait();
      return Reply::Ok("page " + std::to_string(n));
    });
    return gate;
  }
  void HoldGate(std::shared_ptr<Gate> gate) { held_.push_back(std::move(gate)); }
  void TearDown() override {
    for (const auto& gate : held_) gate->Open();
    BannerFixture::TearDown();
  }

  // Posts a key press to the test's window and lets the loop take it.
  bool PressKey() { return PostAndDrain(window, {{0, p::WM_KEYDOWN, 0x41, 1, 0}}); }

  RecordingWindow window;

 private:
  std::vector<std::shared_ptr<Gate>> held_;
};

TEST_F(BannerCycleTest, FirstPageIsFetchedAtOnceAndReportedWithTheThreadAsSender) {
  server.SetReply("/banner", Reply::Ok("hello"));
  const auto started = threads.Start(server.Url("/banner"), 0, PagePath(), loads.Handler());
  ASSERT_TRUE(PumpUntil([&] { return loads.Count() == 1; }));
  EXPECT_EQ(loads.senders[0], started.address);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/banner");
  EXPECT_EQ(ReadFile(PagePath()), Page("hello"));
}

TEST_F(BannerCycleTest, EachGoAheadDuringTheWaitBringsExactlyOneMorePage) {
  server.SetReply("/banner", Reply::Ok("again"));
  const auto started = threads.Start(server.Url("/banner"), 0, PagePath(), loads.Handler());
  for (int page = 1; page <= 3; ++page) {
    ASSERT_TRUE(PumpUntil([&] {
      if (loads.Count() < page) WithThread(started.ref, [](ProbeThread& t) { t.VuelveACargar(); });
      return loads.Count() == page;
    })) << "page " << page;
    EXPECT_EQ(server.RequestCount(), static_cast<std::size_t>(page));
  }
  // One report per page, each with the thread as sender.
  EXPECT_EQ(loads.Count(), 3);
  for (p::TObject* sender : loads.senders) EXPECT_EQ(sender, started.address);
}

TEST_F(BannerCycleTest, NegativePauseCountsAsNone) {
  server.SetReply("/banner", Reply::Ok("x"));
  const auto started = threads.Start(server.Url("/banner"), -1, PagePath(), loads.Handler());
  ASSERT_TRUE(PumpUntil([&] { return loads.Count() == 1; }));
  // With the pause taken as unsigned the thread would sleep for ever and
  // no reload could reach it.
  ASSERT_TRUE(PumpUntil([&] {
    WithThread(started.ref, [](ProbeThread& t) { t.VuelveACargar(); });
    return loads.Count() == 2;
  }));
}

// How a go-ahead given before the wait is wiped out: the flag is set, the
// thread clears it after its pause and then waits for a fresh one.
enum class Action { Key, Click, Reload };
enum class Moment { DuringFetch, FromTheReport, DuringThePause };

struct GoAheadCase {
  const char* name;
  Action action;
  Moment moment;
  bool sets;  // the go-ahead flag is set by the action
};

void PrintTo(const GoAheadCase& c, std::ostream* out) { *out << c.name; }

class BannerGoAhead : public BannerCycleTest, public testing::WithParamInterface<GoAheadCase> {};

// Each row is a test of its own, so a row that has to be skipped or fails
// an assertion leaves the others running.
TEST_P(BannerGoAhead, GoAheadBeforeTheWaitIsAbsorbed) {
  const GoAheadCase& c = GetParam();
  const std::string urlPath = "/go";
  auto gate = ServePagesHoldingTheFirst(urlPath);
  LoadRecorder recorder;
  std::optional<p::TThreadRef<ProbeThread>> ref;
  auto act = [&] {
    switch (c.action) {
      case Action::Key:
        return PostAndDrain(window, {{0, p::WM_KEYDOWN, 0x20, 1, 0}});
      case Action::Click:
        return PostAndDrain(window, {{0, p::WM_LBUTTONDOWN, 1, 0x00050005, 0}});
      case Action::Reload:
        WithThread(*ref, [](ProbeThread& t) { t.VuelveACargar(); });
        return true;
    }
    return false;
  };
  bool actedInReport = false;
  // Taken inside the report, before the pause starts: the pause cannot
  // end before this moment plus the pause.
  std::chrono::steady_clock::time_point reported;
  recorder.onLoad = [&](p::TObject*) {
    reported = std::chrono::steady_clock::now();
    if (c.moment == Moment::FromTheReport && recorder.Count() == 1) actedInReport = act();
  };
  const int pause = c.moment == Moment::DuringThePause ? 1500 : 0;
  const auto started = threads.Start(server.Url(urlPath), pause, PagePath("go.html"),
                                     recorder.Handler());
  ref = started.ref;
  ASSERT_TRUE(PumpUntil([&] { return RequestsFor(urlPath) == 1; }));
  ASSERT_TRUE(PumpUntil([&] { return HookIs(started.address); }));

  if (c.moment == Moment::DuringFetch) {
    ASSERT_TRUE(act());
    WithThread(started.ref, [&](ProbeThread& t) { EXPECT_EQ(t.GoAhead(), c.sets); });
  }
  gate->Open();
  ASSERT_TRUE(PumpUntil([&] { return recorder.Count() == 1; }));
  if (c.moment == Moment::FromTheReport) {
    EXPECT_TRUE(actedInReport);
  }
  if (c.moment == Moment::DuringThePause) {
    // Well inside the pause, not at its very start, where the worker may
    // still be on its way from the report.
    const auto inThePause = reported + std::chrono::milliseconds(pause / 4);
    ASSERT_TRUE(PumpUntil([&] { return std::chrono::steady_clock::now() >= inThePause; }));
    ASSERT_TRUE(act());
    if (std::chrono::steady_clock::now() >= reported + std::chrono::milliseconds(pause)) {
      GTEST_SKIP() << "the action came too late to be sure it fell in the pause";
    }
    WithThread(started.ref, [&](ProbeThread& t) { EXPECT_TRUE(t.GoAhead()); });
  }

  if (c.sets) {
    // Cleared by the thread at the end of its pause: it now waits.
    ASSERT_TRUE(PumpUntil([&] {
      bool given = true;
      WithThread(started.ref, [&](ProbeThread& t) { given = t.GoAhead(); });
      return !given;
    }));
    EXPECT_EQ(RequestsFor(urlPath), 1u);
    ASSERT_TRUE(PressKey());
    ASSERT_TRUE(PumpUntil([&] { return RequestsFor(urlPath) == 2; }));
  } else {
    // Nothing to absorb; the next key press in the wait still counts.
    ASSERT_TRUE(PumpUntil([&] {
      if (RequestsFor(urlPath) < 2) PressKey();
      return RequestsFor(urlPath) >= 2;
    }));
  }
  // At least: a press of the loop above may land after the second page
  // was reported, and rightly brings a third.
  ASSERT_TRUE(PumpUntil([&] { return recorder.Count() >= 2; }));
  WithThread(started.ref, [](ProbeThread& t) { t.DetachAlfinalizar(); });
}

INSTANTIATE_TEST_SUITE_P(
    Moments, BannerGoAhead,
    testing::Values(
        GoAheadCase{"key press during the fetch", Action::Key, Moment::DuringFetch, true},
        GoAheadCase{"left click during the fetch", Action::Click, Moment::DuringFetch, true},
        GoAheadCase{"reload before the page was reported", Action::Reload, Moment::DuringFetch, false},
        GoAheadCase{"reload from inside the report", Action::Reload, Moment::FromTheReport, true},
        GoAheadCase{"key press during the pause", Action::Key, Moment::DuringThePause, true},
        GoAheadCase{"left click during the pause", Action::Click, Moment::DuringThePause, true},
        GoAheadCase{"reload during the pause", Action::Reload, Moment::DuringThePause, true}),
    [](const auto& row) {
      std::string name = row.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(BannerCycleTest, WithoutAHandlerPagesAreStoredButOnlyActivityMovesOn) {
  auto gate = ServePagesHoldingTheFirst("/banner");
  const auto started = threads.Start(server.Url("/banner"), 0, PagePath(), std::nullopt);
  ASSERT_TRUE(server.WaitForRequests(1));
  ASSERT_TRUE(PumpUntil([&] { return HookIs(started.address); }));
  ASSERT_TRUE(PressKey());  // absorbed by the pause, shows when the wait begins
  gate->Open();
  ASSERT_TRUE(PumpUntil([&] {
    bool given = true;
    WithThread(started.ref, [&](ProbeThread& t) { given = t.GoAhead(); });
    return !given;
  }));
  EXPECT_EQ(ReadFile(PagePath()), Page("page 1"));
  WithThread(started.ref, [](ProbeThread& t) {
    EXPECT_EQ(t.completions.load(), 1);
    EXPECT_FALSE(t.Reported());
    // Nothing was reported, so a reload is refused.
    t.VuelveACargar();
    EXPECT_FALSE(t.GoAhead());
  });
  ASSERT_TRUE(PressKey());
  ASSERT_TRUE(server.WaitForRequests(2));
  ASSERT_TRUE(PumpUntil([&] { return ReadFile(PagePath()) == Page("page 2"); }));
}

// Every failure of one attempt is repeated at once on the same client; the
// first attempt that succeeds stores and reports the page.
struct FailureCase {
  const char* name;
  Reply failing;
};

TEST_F(BannerCycleTest, FailedAttemptsAreRepeatedUntilOneSucceeds) {
  const FailureCase cases[] = {
      {"server error", Reply::Status(500, "broken")},
      {"not found", Reply::Status(404)},
      {"transfer cut short", Reply::Cut(std::string(4000, 'c'), 100)},
      {"connection reset", [] {
         Reply r = Reply::Cut(std::string(4000, 'r'), 10);
         r.resetOnCut = true;
         return r;
       }()},
  };
  constexpr int kFailures = 5;
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string urlPath = "/retry" + std::to_string(&c - cases);
    server.SetHandler(urlPath, [failing = c.failing, served = std::make_shared<std::atomic<int>>(0)](
                                   const RecordedRequest&) {
      return served->fetch_add(1) < kFailures ? failing : Reply::Ok("finally");
    });
    LoadRecorder recorder;
    const std::string path = PagePath("retry" + std::to_string(&c - cases) + ".html");
    const auto started = threads.Start(server.Url(urlPath), 0, path, recorder.Handler());
    ASSERT_TRUE(PumpUntil([&] { return recorder.Count() == 1; }));
    EXPECT_EQ(ReadFile(path), Page("finally"));
    std::size_t attempts = 0;
    for (const auto& r : server.Requests()) attempts += r.path == urlPath ? 1 : 0;
    EXPECT_EQ(attempts, static_cast<std::size_t>(kFailures + 1));
    EXPECT_TRUE(Boxes().empty());
    WithThread(started.ref, [](ProbeThread& t) { t.DetachAlfinalizar(); });
  }
}

TEST_F(BannerCycleTest, StopDoesNotEndTheRetriesAndTheLatePageIsNotStored) {
  server.SetReply("/banner", Reply::Status(503));
  const auto started = threads.Start(server.Url("/banner"), 0, PagePath(), loads.Handler(),
                                     nullptr, QuickRetries);
  ASSERT_TRUE(server.WaitForRequests(20));
  WithThread(started.ref, [](ProbeThread& t) { t.Terminar(); });
  const std::size_t atStop = server.RequestCount();
  ASSERT_TRUE(server.WaitForRequests(atStop + 20)) << "the stop ended the retries";
  server.SetReply("/banner", Reply::Ok("late"));
  ASSERT_TRUE(PumpUntil([] { return FetchClientsAlive() == 0; }));
  EXPECT_EQ(loads.Count(), 0);
  EXPECT_FALSE(fs::exists(PagePath()));
  EXPECT_TRUE(started.ref.Alive());
}

TEST_F(BannerCycleTest, AFailingReportIsAFailedAttemptAndTheGetIsRepeated) {
  // Whatever the handler throws, also what is no std::exception.
  const std::pair<const char*, std::function<void()>> throwers[] = {
      {"std::runtime_error", [] { throw std::runtime_error("host handler failed"); }},
      {"an int", [] { throw 42; }},
  };
  for (const auto& [name, thrower] : throwers) {
    SCOPED_TRACE(name);
    const std::string urlPath = std::string("/twice-") + (name[0] == 's' ? "std" : "int");
    server.SetReply(urlPath, Reply::Ok("twice"));
    LoadRecorder recorder;
    recorder.onLoad = [&recorder, &thrower](p::TObject*) {
      if (recorder.Count() == 1) thrower();
    };
    const auto started =
        threads.Start(server.Url(urlPath), 0, PagePath("twice.html"), recorder.Handler());
    // No go-ahead is given: the second fetch is the retry of the first.
    ASSERT_TRUE(PumpUntil([&] { return recorder.Count() == 2; }));
    EXPECT_EQ(RequestsFor(urlPath), 2u);
    EXPECT_TRUE(started.ref.Alive());
    WithThread(started.ref, [](ProbeThread& t) { t.DetachAlfinalizar(); });
  }
}

TEST(BannerBackOff, PausesDoubleFromTheFirstUpToTheCapWithTheirVariation) {
  const TAjustesBanner ajustes;  // 100 ms doubling to 30 s, +-20 %
  struct Row {
    int fallos;
    double azar;
    p::DWORD pause;
  };
  const Row rows[] = {
      {0, 0.0, 0},        {1, 1.0, 0},         // the first retry follows at once
      {2, 0.0, 100},      {3, 0.0, 200},       {4, 0.0, 400},     {10, 0.0, 25600},
      {11, 0.0, 30000},   {1000, 0.0, 30000},  // capped, also far on
      {2, 1.0, 120},      {2, -1.0, 80},       {1000, 1.0, 36000}, {1000, -1.0, 24000},
      {3, 7.0, 240},      // a draw out of range counts as its bound
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ajustes.PausaTrasFallos(row.fallos, row.azar), row.pause)
        << row.fallos << " failures, variation " << row.azar;
  }
  TAjustesBanner none;
  none.PrimeraPausa = 0;
  EXPECT_EQ(none.PausaTrasFallos(5, 1.0), 0u) << "no first pause: no back-off";
}

TEST_F(BannerCycleTest, FailedAttemptsBackOffUntilOneSucceeds) {
  // Each attempt's arrival, as the server sees it.
  struct Arrivals {
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> at;
    std::atomic<bool> succeed{false};
  };
  auto arrivals = std::make_shared<Arrivals>();
  server.SetHandler("/backoff", [arrivals](const RecordedRequest&) {
    {
      std::lock_guard guard(arrivals->lock);
      arrivals->at.push_back(std::chrono::steady_clock::now());
    }
    return arrivals->succeed.load() ? Reply::Ok("up") : Reply::Status(404, "<h1>gone</h1>");
  });
  constexpr int kFirst = 40;
  constexpr int kCap = 160;
  const auto started = threads.Start(server.Url("/backoff"), 0, PagePath(), loads.Handler(),
                                     nullptr, [](ProbeThread& t) {
                                       t.Ajustes.PrimeraPausa = kFirst;
                                       t.Ajustes.MaxPausa = kCap;
                                     });
  constexpr std::size_t kAttempts = 7;
  // The server records a request before its handler runs: wait for the
  // handler's own record of each arrival.
  std::vector<std::chrono::steady_clock::time_point> seen;
  ASSERT_TRUE(PumpUntil(
      [&] {
        std::lock_guard guard(arrivals->lock);
        seen = arrivals->at;
        return seen.size() >= kAttempts;
      },
      20s));
  // After the n-th failure (n >= 2) the pause is at least 80 % of
  // 40 ms * 2^(n-2), capped at 160 ms. A slow machine only makes gaps longer.
  for (std::size_t n = 2; n < kAttempts; ++n) {
    const double expected = std::min<double>(kFirst * std::exp2(n - 2), kCap);
    const auto gap = std::chrono::duration<double, std::milli>(seen[n] - seen[n - 1]).count();
    EXPECT_GE(gap, 0.8 * expected) << "pause after failure " << n;
  }
  // Once the server answers, the page is stored and reported.
  arrivals->succeed = true;
  ASSERT_TRUE(PumpUntil([&] { return loads.Count() == 1; }));
  EXPECT_EQ(ReadFile(PagePath()), Page("up"));
  EXPECT_TRUE(Boxes().empty());
}

// The stop, by the moment it comes. Each row runs its own thread with a
// handler assigned; after the stop the test keeps asking for reloads and
// pressing keys, and watches whether the thread ends and whether anything
// more is fetched.
struct StopContext {
  std::function<bool()> requested;  // the row's first request has arrived
  std::function<bool()> pressKey;
  p::TThreadRef<ProbeThread> ref;
  std::shared_ptr<Gate> gate;
  void Stop() const {
    WithThread(ref, [](ProbeThread& t) { t.Terminar(); });
  }
};

// Lets the held fetch end, waits until its page has been dealt with, then
// stops the thread.
void StopAfterTheFetch(StopContext& ctx, LoadRecorder&) {
  ctx.gate->Open();
  ASSERT_TRUE(PumpUntil([&] {
    int done = 0;
    WithThread(ctx.ref, [&](ProbeThread& t) { done = t.completions.load(); });
    return done == 1 && FetchClientsAlive() == 0;
  }));
  ctx.Stop();
}

struct StopCase {
  const char* when;
  const char* file;  // page file, under the test's directory
  bool silent;       // the thread reports nothing of its loads
  bool handler;
  std::function<void(ProbeThread&, StopContext&)> beforeResume;
  std::function<void(StopContext&, LoadRecorder&)> whileRunning;  // on the UI thread
  bool ends;
  int reports;
};

TEST_F(BannerCycleTest, StopEndsTheThreadOnlyInACycleThatReportedItsPage) {
  const StopCase cases[] = {
      {"before Resume", "s0.html", false, true,
       [](ProbeThread& t, StopContext&) { t.Terminar(); },
       [](StopContext&, LoadRecorder&) {}, false, 0},
      {"during the fetch, before the success handler", "s1.html", false, true, nullptr,
       [](StopContext& ctx, LoadRecorder&) {
         ASSERT_TRUE(PumpUntil(ctx.requested));
         ctx.Stop();
         ctx.gate->Open();
         ASSERT_TRUE(PumpUntil([] { return FetchClientsAlive() == 0; }));
       },
       false, 0},
      {"inside the success handler, before its report", "missing/twice/s2.html", false, true,
       nullptr,
       [](StopContext& ctx, LoadRecorder& recorder) {
         // The storing fails, and the box shows while the handler runs.
         BoxRecorder::Instance().onShow = [&ctx] { ctx.Stop(); };
         ctx.gate->Open();
         ASSERT_TRUE(PumpUntil([&] { return recorder.Count() == 1; }));
         EXPECT_EQ(BoxRecorder::Instance().boxes.size(), 1u);
       },
       true, 1},
      {"from inside the report", "s3.html", false, true, nullptr,
       [](StopContext& ctx, LoadRecorder& recorder) {
         recorder.onLoad = [&ctx](p::TObject*) { ctx.Stop(); };
         ctx.gate->Open();
         ASSERT_TRUE(PumpUntil([&] { return recorder.Count() == 1; }));
       },
       true, 1},
      {"after the report, during the pause", "s4.html", false, true, nullptr,
       [](StopContext& ctx, LoadRecorder& recorder) {
         ctx.gate->Open();
         ASSERT_TRUE(PumpUntil([&] { return recorder.Count() == 1; }));
         ctx.Stop();
       },
       true, 1},
      {"during the wait", "s5.html", false, true, nullptr,
       [](StopContext& ctx, LoadRecorder& recorder) {
         ASSERT_TRUE(PumpUntil(ctx.requested));
         ASSERT_TRUE(ctx.pressKey());  // wiped after the pause
         ctx.gate->Open();
         ASSERT_TRUE(PumpUntil([&] { return recorder.Count() == 1; }));
         ASSERT_TRUE(PumpUntil([&] {
           bool given = true;
           WithThread(ctx.ref, [&](ProbeThread& t) { given = t.GoAhead(); });
           return !given;
         }));
         ctx.Stop();
       },
       true, 1},
      {"after a cycle that reported nothing", "s6.html", true, true, nullptr,
       StopAfterTheFetch,
       false, 0},
      {"without a handler, after the page was stored", "s7.html", false, false, nullptr,
       StopAfterTheFetch,
       false, 0},
  };

  // A pause that the "during the pause" row can act in; the other rows do
  // not depend on it.
  constexpr int kPause = 300;
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.when);
    const std::string urlPath = "/stop" + std::to_string(&c - cases);
    auto gate = ServePagesHoldingTheFirst(urlPath);
    LoadRecorder recorder;
    EndRecorder ended;
    StopContext ctx{[this, urlPath] { return RequestsFor(urlPath) >= 1; },
                    [this] { return PressKey(); }, {}, gate};
    const auto started = threads.Start(
        server.Url(urlPath), kPause, dir.File(c.file).string(),
        c.handler ? std::optional(recorder.Handler()) : std::nullopt, &ended,
        [&](ProbeThread& t) {
          t.silent = c.silent;
          ctx.ref = t.Ref<ProbeThread>();
          if (c.beforeResume) c.beforeResume(t, ctx);
        });
    ASSERT_TRUE(PumpUntil([&] { return HookIs(started.address); }));
    c.whileRunning(ctx, recorder);
    if (HasFatalFailure()) return;
    const std::size_t requestsAtStop = RequestsFor(urlPath);

    // Ask for more in every way there is.
    auto nudge = [&] {
      WithThread(started.ref, [](ProbeThread& t) { t.VuelveACargar(); });
      PostAndDrain(window, {{0, p::WM_KEYDOWN, 0x41, 1, 0}, {0, p::WM_LBUTTONDOWN, 1, 0, 0}});
    };
    if (c.ends) {
      ASSERT_TRUE(PumpUntil([&] {
        nudge();
        return ended.Ended(started.address);
      })) << "the thread did not end";
      // The end is announced just before the object frees itself.
      EXPECT_TRUE(PumpUntil([&] { return !started.ref.Alive(); }));
    } else {
      const auto until = std::chrono::steady_clock::now() + kQuietWindow;
      PumpUntil([&] {
        nudge();
        return std::chrono::steady_clock::now() >= until;
      });
      EXPECT_TRUE(started.ref.Alive()) << "the thread ended";
      EXPECT_TRUE(ended.ended.empty());
    }
    EXPECT_EQ(RequestsFor(urlPath), requestsAtStop) << "fetched after the stop";
    EXPECT_EQ(recorder.Count(), c.reports);
    if (c.reports == 0 && !c.silent && c.handler) {
      EXPECT_FALSE(fs::exists(dir.File(c.file))) << "a page was stored after the stop";
    }
    WithThread(started.ref, [](ProbeThread& t) { t.DetachAlfinalizar(); });
    BoxRecorder::Instance().Reset();
  }
}

}  // namespace
}  // namespace vercano::bannertest
