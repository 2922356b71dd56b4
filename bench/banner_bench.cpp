// Banner page thread figures: how fast a go-ahead in the wait starts the
// next GET, what storing a large page costs against one fwrite (time and
// copies alive), and what the activity hook costs the message loop.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "arrivals.h"
#include "paired.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/HiloBanner.h"
#include "vercano/platform/Classes.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Http.h"
#include "vercano/platform/Windows.h"

// Counting allocator for the whole process: live bytes and their peak, and
// the number of allocations made on each thread.
namespace {
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};
thread_local long long allocationsHere = 0;

void* Allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  ++allocationsHere;
  const long long now =
      liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(block))) +
      static_cast<long long>(malloc_usable_size(block));
  long long peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return block;
}
void Release(void* block) {
  if (block == nullptr) return;
  liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(block)));
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }

namespace {

namespace p = vercano::platform;
namespace vb = vercano::bench;
namespace ts = vercano::testsupport;
using vercano::THiloBanner;
using Clock = std::chrono::steady_clock;

// A banner thread whose go-ahead flag the benchmark can watch.
class WatchedThread : public THiloBanner {
 public:
  using THiloBanner::THiloBanner;
  bool GoAhead() const { return FRecargar.load(); }
};

struct Reports {
  void OnLoad(p::TObject*) { ++count; }
  int count = 0;
};

enum class GoAheadBy { Reload, KeyPress };

// From the go-ahead, given while the thread waits after a reported page,
// to the next GET arriving at the server.
void GoAheadLatency(benchmark::State& state, GoAheadBy by) {
  ts::LoopbackServer server;
  ts::TempDir dir;
  vb::Arrivals arrivals;
  server.SetHandler("/banner", [&](const ts::RecordedRequest&) {
    arrivals.Add();
    return ts::Reply::Ok("banner");
  });
  Reports reports;
  p::TWindow window([](const p::MSG&) { return p::LRESULT{0}; });

  auto* thread = new WatchedThread(server.Url("/banner"), 0, dir.File("page.html").string());
  const auto ref = thread->Ref<WatchedThread>();
  thread->SetAlfinalizar(p::TNotifyEvent::Bind<&Reports::OnLoad>(&reports));
  thread->Resume();
  if (!ts::PumpUntil([&] { return reports.count == 1; })) {
    state.SkipWithError("no first page");
    return;
  }
  // The first wait: a reload has to be repeated until it lands in it.
  ts::PumpUntil([&] {
    if (auto t = ref.Lock()) t->VuelveACargar();
    return reports.count == 2;
  });

  std::vector<double> samples;
  for (auto _ : state) {
    // The go-ahead of the last cycle is cleared after the pause: then the
    // thread waits.
    ts::PumpUntil([&] {
      auto t = ref.Lock();
      return t && !t->GoAhead();
    });
    const std::size_t before = arrivals.Count();
    const int reportsAfter = reports.count + 1;
    const auto start = Clock::now();
    if (by == GoAheadBy::Reload) {
      if (auto t = ref.Lock()) t->VuelveACargar();
    } else {
      p::PostMessageA(window.Handle(), p::WM_KEYDOWN, 0x41, 1);
    }
    ts::PumpUntil([&] { return arrivals.Count() > before; });
    if (arrivals.Count() <= before) {
      state.SkipWithError("no GET after the go-ahead");
      break;
    }
    const double seconds = std::chrono::duration<double>(arrivals.At(before) - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e3);
    ts::PumpUntil([&] { return reports.count >= reportsAfter; });
  }
  if (!samples.empty()) {
    state.counters["median_ms"] = vb::Quantile(samples, 0.5);
    state.counters["p90_ms"] = vb::Quantile(samples, 0.9);
    state.counters["p99_ms"] = vb::Quantile(samples, 0.99);
    state.counters["max_ms"] = vb::Quantile(samples, 1.0);
  }
  if (auto t = ref.Lock()) {
    t->DetachAlfinalizar();
    t->Terminar();
  }
  // A stopped thread after a reported page ends on its next reload.
  ts::PumpUntil([&] {
    if (auto t = ref.Lock()) t->VuelveACargar();
    return !ref.Alive();
  });
}
BENCHMARK_CAPTURE(GoAheadLatency, Reload, GoAheadBy::Reload)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK_CAPTURE(GoAheadLatency, KeyPress, GoAheadBy::KeyPress)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

// Stores one page through the success handler, as a fetch would: the
// body arrives in the client, the handler wraps it and writes the file.
class StoringThread : public THiloBanner {
 public:
  using THiloBanner::THiloBanner;
  // Not started: the object is an ordinary one and deleted normally.
  void Store(std::string body) {
    FHTTP = std::make_unique<p::TNMHTTP>(p::Application);
    FHTTP->Body = std::move(body);
    HTTPSuccess(p::CmdType::CmdGET);
    FHTTP.reset();
  }
};

std::string BigBody(std::size_t size) {
  std::string body(size, 'x');
  for (std::size_t i = 0; i < size; i += 61) body[i] = static_cast<char>('a' + i % 26);
  for (std::size_t i = 80; i < size; i += 81) body[i] = '\n';
  return body;
}

constexpr std::size_t kBigBody = 10u << 20;

void StoreTenMegabytePage(benchmark::State& state) {
  ts::TempDir dir;
  StoringThread storing("http://127.0.0.1/unused", 0, dir.File("page.html").string());
  const std::string pattern = BigBody(kBigBody);
  double copiesAlive = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = pattern;
    const long long before = liveBytes.load();
    peakBytes.store(before);
    state.ResumeTiming();
    storing.Store(std::move(body));
    state.PauseTiming();
    // The body itself was alive before; everything above is extra.
    copiesAlive = std::max(copiesAlive, 1.0 + static_cast<double>(peakBytes.load() - before) /
                                                  static_cast<double>(kBigBody));
    state.ResumeTiming();
  }
  state.counters["copies_alive"] = copiesAlive;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBody));
}
BENCHMARK(StoreTenMegabytePage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same bytes (page head, body, tail, CR LF) with one fwrite.
void FwriteTenMegabytes(benchmark::State& state) {
  ts::TempDir dir;
  const std::string path = dir.File("page.html").string();
  const std::string page = std::string(THiloBanner::PageHead) + BigBody(kBigBody) +
                           std::string(THiloBanner::PageTail) + "\r\n";
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
      state.SkipWithError("cannot open");
      break;
    }
    std::fwrite(page.data(), 1, page.size(), file);
    std::fclose(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBody));
}
BENCHMARK(FwriteTenMegabytes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A banner thread's hook, installed on the application the way the thread
// body does it, without a thread running.
class HookedThread : public THiloBanner {
 public:
  using THiloBanner::THiloBanner;
  p::TMessageEvent Hook() { return p::TMessageEvent::Bind<&HookedThread::AppMessage>(this); }
};

// Allocations made by the hook for uncounted messages: called directly.
void HookOnUncountedMessage(benchmark::State& state) {
  HookedThread hooked("http://127.0.0.1/unused", 0, "/dev/null");
  const p::TMessageEvent hook = hooked.Hook();
  const p::UINT uncounted[] = {p::WM_MOUSEMOVE, p::WM_TIMER, p::WM_PAINT, p::WM_KEYUP,
                               p::WM_LBUTTONUP, p::WM_RBUTTONDOWN};
  long long allocations = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    p::MSG msg{0, uncounted[i++ % std::size(uncounted)], 1, 2, 0};
    bool handled = false;
    const long long before = allocationsHere;
    hook(msg, handled);
    allocations += allocationsHere - before;
    benchmark::DoNotOptimize(handled);
  }
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(HookOnUncountedMessage);

// Messages through the application's loop (post, take, hook, dispatch),
// in batches, without a hook and with the banner thread's.
enum class WithHook { None, Banner };

void DispatchThroughput(benchmark::State& state, WithHook with) {
  HookedThread hooked("http://127.0.0.1/unused", 0, "/dev/null");
  long long dispatched = 0;
  p::TWindow window([&](const p::MSG&) {
    ++dispatched;
    return p::LRESULT{0};
  });
  p::Application->OnMessage = with == WithHook::Banner ? hooked.Hook() : p::TMessageEvent();
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) p::PostMessageA(window.Handle(), p::WM_MOUSEMOVE, 0, i);
    p::Application->ProcessMessages();
  }
  p::Application->OnMessage.ClearIfOwn(hooked.Hook());
  p::Application->OnMessage = p::TMessageEvent();
  state.SetItemsProcessed(dispatched);
  if (dispatched != static_cast<long long>(state.iterations()) * kBatch) {
    state.SkipWithError("messages lost");
  }
}
BENCHMARK_CAPTURE(DispatchThroughput, NoHook, WithHook::None)->MinTime(1.0);
BENCHMARK_CAPTURE(DispatchThroughput, BannerHook, WithHook::Banner)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
