// Rotation with many banners and the automatic refresh:
// - the message loop's cost per dispatched message with 1, 10 and 100
//   banner hooks watching, against the same loop with none, and the
//   allocations the dispatch makes per message (counted by the operator
//   new below);
// - how late the automatic refresh brings each page over 100 periods of
//   100 ms (from the page shown to the next request at the server), beside
//   a host's own timer thread that asks for each page with VuelveACargar
//   on the same schedule.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "paired.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/HiloBanner.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Windows.h"

namespace {
// Allocations made on each thread.
thread_local long long allocationsHere = 0;

void* Allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  ++allocationsHere;
  return block;
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

namespace p = vercano::platform;
namespace bench = vercano::bench;
using Clock = std::chrono::steady_clock;
using vercano::testsupport::LoopbackServer;
using vercano::testsupport::PumpUntil;
using vercano::testsupport::Reply;
using vercano::testsupport::TempDir;

// What a banner page thread's hook does with a message it does not count:
// one comparison of the message number (the flags it would test next are
// read only for key presses and clicks).
struct BannerLikeHook {
  void OnMessage(p::MSG& msg, bool&) {
    if (msg.message != p::WM_KEYDOWN && msg.message != p::WM_LBUTTONDOWN) return;
    if (goAhead.load() || stopped.load()) return;
    goAhead.store(true);
  }
  std::atomic<bool> goAhead{false};
  std::atomic<bool> stopped{false};
};

// Posts a batch of mouse moves and dispatches them; the seconds per
// message and the allocations made while dispatching.
struct Batch {
  double secondsPerMessage;
  long long allocations;
};
Batch DispatchBatch(p::HWND window, int messages, p::UINT message) {
  for (int i = 0; i < messages; ++i) p::PostMessageA(window, message, 0, i);
  const long long before = allocationsHere;
  const auto start = Clock::now();
  p::Application->ProcessMessages();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds / messages, allocationsHere - before};
}

void BM_DispatchWithWatchers(benchmark::State& state) {
  const int watchers = static_cast<int>(state.range(0));
  // Mostly the loop carries messages no banner counts (moves, timers,
  // paints); key presses are the other case.
  const p::UINT message = state.range(1) != 0 ? p::WM_KEYDOWN : p::WM_MOUSEMOVE;
  constexpr int kMessages = 2000;
  constexpr int kBatchesPerSide = 50;
  std::uint64_t handled = 0;
  p::TWindow window([&](const p::MSG&) -> p::LRESULT {
    ++handled;
    return 0;
  });
  std::vector<std::unique_ptr<BannerLikeHook>> hooks;
  for (int i = 0; i < watchers; ++i) hooks.push_back(std::make_unique<BannerLikeHook>());
  const auto bound = [&](int i) { return p::TMessageEvent::Bind<&BannerLikeHook::OnMessage>(hooks[static_cast<std::size_t>(i)].get()); };

  long long allocations = 0;
  long long hookedMessages = 0;
  // One side's batches; the median batch stands for the side in its round.
  const auto side = [&](bool hooked) {
    if (hooked)
      for (int i = 0; i < watchers; ++i) p::Application->Watchers.Add(bound(i), {p::WM_KEYDOWN, p::WM_LBUTTONDOWN});
    std::vector<double> perMessage;
    for (int b = 0; b < kBatchesPerSide; ++b) {
      const Batch batch = DispatchBatch(window.Handle(), kMessages, message);
      perMessage.push_back(batch.secondsPerMessage);
      if (hooked) {
        allocations += batch.allocations;
        hookedMessages += kMessages;
      }
    }
    if (hooked)
      for (int i = 0; i < watchers; ++i) p::Application->Watchers.Remove(bound(i));
    return bench::Median(perMessage);
  };
  bench::Rounds rounds;
  for (auto _ : state) {
    side(true);  // warm-up
    side(false);
    for (int round = 0; round < bench::kRounds; ++round) {
      if (round % 2 == 0) {
        rounds.value.push_back(side(true));
        rounds.baseline.push_back(side(false));
      } else {
        rounds.baseline.push_back(side(false));
        rounds.value.push_back(side(true));
      }
    }
  }
  rounds.Report(state);
  state.counters["allocations_per_message"] =
      hookedMessages == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(hookedMessages);
  state.SetLabel(std::to_string(watchers) + " watchers vs none, " + (state.range(1) != 0 ? "key presses" : "mouse moves"));
  if (handled == 0) state.SkipWithError("no message dispatched");
}
BENCHMARK(BM_DispatchWithWatchers)
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({10, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Records when each page was reported (UI thread).
struct ReportTimes {
  void OnLoad(p::TObject*) { times.push_back(Clock::now()); }
  p::TNotifyEvent Handler() { return p::TNotifyEvent::Bind<&ReportTimes::OnLoad>(this); }
  std::vector<Clock::time_point> times;
};

constexpr auto kPeriod = std::chrono::milliseconds(100);

// When each page request reached the server (its thread).
struct Arrivals {
  void Record() {
    const std::lock_guard guard(lock);
    times.push_back(Clock::now());
  }
  std::vector<Clock::time_point> Take() {
    const std::lock_guard guard(lock);
    return std::exchange(times, {});
  }
  std::mutex lock;
  std::vector<Clock::time_point> times;
};

// How late each request for the next page came, in ms: from the page
// shown before it plus the period to the request's arrival at the server.
std::vector<double> Lateness(const std::vector<Clock::time_point>& shown,
                             const std::vector<Clock::time_point>& requested) {
  std::vector<double> late;
  for (std::size_t i = 1; i < requested.size() && i <= shown.size(); ++i)
    late.push_back(std::chrono::duration<double, std::milli>(requested[i] - shown[i - 1] - kPeriod).count());
  return late;
}

// One banner page thread against the server until `pages` pages came;
// with the refresh, or asked for by a timer thread of the host's.
std::vector<double> RunPeriods(LoopbackServer& server, Arrivals& arrivals, const TempDir& dir, int pages,
                               bool refresh) {
  arrivals.Take();
  ReportTimes reports;
  auto* hilo = new vercano::THiloBanner(server.Url("/banner"), 0, dir.File("banner.html").string());
  const auto ref = hilo->Ref<vercano::THiloBanner>();
  hilo->SetAlfinalizar(reports.Handler());
  if (refresh) hilo->Ajustes.Refresco = static_cast<int>(kPeriod.count());
  hilo->Resume();
  std::atomic<bool> done{false};
  std::thread timer;
  if (!refresh) {
    // A careful host's timer: one period after each page it asks, and
    // asks again every millisecond until the next page came (a go-ahead
    // before the thread waits is lost).
    timer = std::thread([&] {
      while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        p::Application->Queue([&] {
          if (reports.times.empty() || Clock::now() < reports.times.back() + kPeriod) return;
          if (auto t = ref.Lock()) t->VuelveACargar();
        });
      }
    });
  }
  PumpUntil([&] { return static_cast<int>(reports.times.size()) >= pages + 1; }, std::chrono::seconds(60));
  done.store(true);
  if (timer.joinable()) timer.join();
  if (auto t = ref.Lock()) {
    t->DetachAlfinalizar();
    t->Abandonar();
  }
  PumpUntil([&] { return !ref.Alive(); }, std::chrono::seconds(10));
  return Lateness(reports.times, arrivals.Take());
}

void BM_RefreshDrift(benchmark::State& state) {
  LoopbackServer server;
  Arrivals arrivals;
  server.SetHandler("/banner", [&arrivals](const vercano::testsupport::RecordedRequest&) {
    arrivals.Record();
    return Reply::Ok("<P>banner</P>");
  });
  TempDir dir;
  constexpr int kPagesPerRound = 25;
  constexpr int kRounds = 4;  // 100 periods each side, alternating
  std::vector<double> refresh;
  std::vector<double> timer;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const bool refreshFirst = round % 2 == 0;
      auto first = RunPeriods(server, arrivals, dir, kPagesPerRound, refreshFirst);
      auto second = RunPeriods(server, arrivals, dir, kPagesPerRound, !refreshFirst);
      auto& r = refreshFirst ? first : second;
      auto& t = refreshFirst ? second : first;
      refresh.insert(refresh.end(), r.begin(), r.end());
      timer.insert(timer.end(), t.begin(), t.end());
    }
  }
  state.counters["periods"] = static_cast<double>(refresh.size());
  state.counters["refresh_p50_ms"] = bench::Quantile(refresh, 0.5);
  state.counters["refresh_p99_ms"] = bench::Quantile(refresh, 0.99);
  state.counters["refresh_min_ms"] = refresh.empty() ? 0 : *std::min_element(refresh.begin(), refresh.end());
  state.counters["refresh_max_ms"] = refresh.empty() ? 0 : *std::max_element(refresh.begin(), refresh.end());
  state.counters["timer_p50_ms"] = bench::Quantile(timer, 0.5);
  state.counters["timer_p99_ms"] = bench::Quantile(timer, 0.99);
  state.counters["timer_max_ms"] = timer.empty() ? 0 : *std::max_element(timer.begin(), timer.end());
}
BENCHMARK(BM_RefreshDrift)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
