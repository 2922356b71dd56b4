// The UI thread while a large banner image arrives.
//
//   A ticker thread queues a small call for the UI thread every 1 ms; the UI
//   thread handles them while it pumps, and the longest gap between two
//   handled calls is the longest the UI thread could not answer. One THilo
//   cycle fetches a 4096 x 4096 PNG (16 Mi pixels) from a loopback server,
//   decodes it and hands it to the host's picture. Baseline, in the same
//   process, alternating round for round: what a host would otherwise
//   write, gdk_pixbuf_new_from_file of the same file on the UI thread. A
//   third round in turn does nothing, for the ticker's own floor.
//
// The processor time of one decoding of the costliest input of each format
// within the size caps (a progressive JPEG with as many scans as allowed, a
// 16-bit interlaced PNG, a GIF frame of noise, a GIF of as many frames as
// allowed, a 1-bit BMP), against the budget of 1 s. Baseline, alternating
// round for round on the same file: gdk_pixbuf_new_from_file, which has no
// budget.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "paired.h"
#include "support/CostlyImages.h"
#include "support/Images.h"
#include "support/LocalAddress.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"
#include "vercano/platform/WinSock.h"

namespace {

namespace p = vercano::platform;
namespace vb = vercano::bench;
namespace ts = vercano::testsupport;
using vercano::THilo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSide = 4096;
constexpr int kRounds = 7;

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const noexcept { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// A kSide x kSide RGB PNG of smooth gradients: every pixel differs from its
// neighbours, yet the file stays a few megabytes.
std::optional<std::string> WriteLargePng(const ts::TempDir& dir, const char* name) {
  const std::filesystem::path path = dir.File(name);
  Pixbuf image(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, kSide, kSide));
  if (!image) return std::nullopt;
  const int rowstride = gdk_pixbuf_get_rowstride(image.get());
  guint8* pixels = gdk_pixbuf_get_pixels(image.get());
  for (int y = 0; y < kSide; ++y) {
    guint8* row = pixels + static_cast<std::ptrdiff_t>(rowstride) * y;
    for (int x = 0; x < kSide; ++x) {
      row[3 * x] = static_cast<guint8>(x);
      row[3 * x + 1] = static_cast<guint8>(y);
      row[3 * x + 2] = static_cast<guint8>((x + y) / 3);
    }
  }
  GError* error = nullptr;
  if (!gdk_pixbuf_save(image.get(), path.c_str(), "png", &error, nullptr)) {
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  return dir.Read(name);
}

// Queues a call for the UI thread every millisecond while it lives; the
// calls note when the UI thread got to them.
class Ticker {
 public:
  Ticker() : thread_([this] { Run(); }) {}
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // UI thread: forget what was handled so far.
  void Restart() { handled_->assign(1, Clock::now()); }
  // UI thread: the longest gap between handled calls since Restart, up to
  // now, in milliseconds.
  double LongestGapMs() const {
    std::vector<Clock::time_point> marks = *handled_;
    marks.push_back(Clock::now());
    double longest = 0;
    for (std::size_t i = 1; i < marks.size(); ++i) {
      const std::chrono::duration<double, std::milli> gap = marks[i] - marks[i - 1];
      longest = std::max(longest, gap.count());
    }
    return longest;
  }

 private:
  void Run() {
    auto next = Clock::now();
    while (!stop_) {
      next += 1ms;
      std::this_thread::sleep_until(next);
      p::Application->Queue([handled = handled_] { handled->push_back(Clock::now()); });
    }
  }

  std::atomic<bool> stop_{false};
  // UI thread only. Shared with the queued calls, which the UI thread may
  // still run after the ticker has gone.
  std::shared_ptr<std::vector<Clock::time_point>> handled_ =
      std::make_shared<std::vector<Clock::time_point>>();
  std::thread thread_;
};

// Runs the UI thread's queue until done() or 60 s have passed.
bool Pump(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + 60s;
  for (;;) {
    p::Application->ProcessMessages();
    if (done()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    p::Application->Backend().WaitForWork(now + 200us);
  }
}

// A CGI naming the large PNG, the PNG, and a THilo on them.
struct Rig {
  ts::LoopbackServer server;
  ts::TempDir dir;
  p::TPicture picture;
  std::array<char, 256> link{};
  std::array<char, 256> alt{};
  p::TThreadRef<THilo> hilo;

  explicit Rig(std::shared_ptr<const std::string> png) {
    ts::UseLocalAddress("bench-host", "127.0.0.1");
    ts::Reply image = ts::Reply::Ok("", "image/png");
    image.sharedBody = std::move(png);
    server.SetReply("/banner.png", image);
    server.SetReply("/cgi", ts::Reply::Ok("<A HREF=\"http://ads.example/\"><IMG SRC=\"" +
                                          server.Url("/banner.png") + "\" ALT=\"Bench\"></A>"));
    hilo = THilo::Crear(&picture, server.Url("/cgi"), dir.File("banner.png").string(), 0, link,
                        alt);
  }

  ~Rig() {
    // No CGI, no image, no file: the next cycle fails and the thread ends.
    server.Stop();
    std::filesystem::remove(dir.File("banner.png"));
    ts::PumpUntil([this] {
      if (auto t = hilo.Lock()) t->Repetir = true;
      return !hilo.Alive();
    });
    ts::UseRealLocalAddress();
  }

  std::size_t ImagesServed() const {
    std::size_t n = 0;
    for (const auto& request : server.Requests()) n += request.path == "/banner.png" ? 1 : 0;
    return n;
  }

  bool Waiting() const {
    auto t = hilo.Lock();
    return t && !t->Repetir;
  }

  void GoAhead() {
    if (auto t = hilo.Lock()) t->Repetir = true;
  }

  // Gives the go-ahead and pumps until the cycle has handed its image over
  // and waits again. A go-ahead given before the last cycle has cleared the
  // flag is lost, so it is given again until the next CGI request arrives.
  bool RunCycle() {
    const std::size_t requests = server.RequestCount();
    const std::size_t served = ImagesServed();
    const bool started = Pump([&] {
      if (server.RequestCount() > requests || !hilo.Alive()) return true;
      if (Waiting()) GoAhead();
      return false;
    });
    return started && Pump([&] { return Waiting() || !hilo.Alive(); }) && hilo.Alive() &&
           ImagesServed() == served + 1 && picture.Width() == kSide;
  }
};

void BM_UiStallWhileAnImageArrives(benchmark::State& state) {
  ts::TempDir dir;
  const std::filesystem::path file = dir.File("large.png");
  const std::optional<std::string> png = WriteLargePng(dir, "large.png");
  if (!png) {
    state.SkipWithError("cannot write the PNG");
    return;
  }
  std::vector<double> threadStalls, baselineStalls, idleStalls, cycles;
  for (auto _ : state) {
    Rig rig(std::make_shared<const std::string>(*png));
    // The first cycle runs by itself; it warms up the server, the decoder
    // and the allocator.
    if (!Pump([&] { return rig.picture.Width() == kSide && rig.Waiting(); })) {
      state.SkipWithError("first cycle failed");
      return;
    }
    Ticker ticker;
    for (int round = 0; round < kRounds; ++round) {
      ticker.Restart();
      const auto start = Clock::now();
      if (!rig.RunCycle()) {
        state.SkipWithError("cycle failed");
        return;
      }
      cycles.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      threadStalls.push_back(ticker.LongestGapMs());

      ticker.Restart();
      bool loaded = false;
      p::Application->Queue([&] {
        GError* error = nullptr;
        Pixbuf image(gdk_pixbuf_new_from_file(file.c_str(), &error));
        if (error != nullptr) g_error_free(error);
        loaded = image && gdk_pixbuf_get_width(image.get()) == kSide;
      });
      if (!Pump([&] { return loaded; })) {
        state.SkipWithError("baseline load failed");
        return;
      }
      baselineStalls.push_back(ticker.LongestGapMs());

      // Nothing to do for as long as a cycle takes: the ticker's own floor
      // on this machine.
      ticker.Restart();
      const auto idleUntil =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double, std::milli>(cycles.back()));
      Pump([&] { return Clock::now() >= idleUntil; });
      idleStalls.push_back(ticker.LongestGapMs());
    }
  }
  state.counters["png_mb"] = static_cast<double>(png->size()) / (1 << 20);
  state.counters["thread_median_ms"] = vb::Quantile(threadStalls, 0.5);
  state.counters["thread_min_ms"] = vb::Quantile(threadStalls, 0);
  state.counters["thread_max_ms"] = vb::Quantile(threadStalls, 1);
  state.counters["baseline_median_ms"] = vb::Quantile(baselineStalls, 0.5);
  state.counters["baseline_min_ms"] = vb::Quantile(baselineStalls, 0);
  state.counters["baseline_max_ms"] = vb::Quantile(baselineStalls, 1);
  state.counters["idle_median_ms"] = vb::Quantile(idleStalls, 0.5);
  state.counters["idle_max_ms"] = vb::Quantile(idleStalls, 1);
  state.counters["cycle_median_ms"] = vb::Quantile(cycles, 0.5);
  state.counters["rounds"] = static_cast<double>(threadStalls.size());
}
BENCHMARK(BM_UiStallWhileAnImageArrives)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();


// ------------------------------------------------- decoding within budget

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct CostlyInput {
  const char* name;
  std::string (*make)();
};

const CostlyInput kCostlyInputs[] = {
    {"progressive JPEG, 8192x2048, 100 scans",
     [] { return ts::ScanBombJpeg(8192, 2048, p::TDecodeLimits().MaxScans - 1); }},
    {"interlaced 16-bit PNG, 4096x4096", [] { return ts::InterlacedPng(4096, 4096); }},
    {"GIF, one 8192x2048 frame of noise", [] { return ts::NoisyGif(8192, 2048); }},
    {"GIF, 1000 frames of 8192x2048",
     [] { return ts::ManyFrameGif(8192, 2048, p::TDecodeLimits().MaxFrames); }},
    {"1-bit BMP, 8192x2048", [] { return ts::OneBitBmp(8192, 2048); }},
};

void BM_DecodeCpuOfTheWorstInput(benchmark::State& state) {
  const CostlyInput& input = kCostlyInputs[state.range(0)];
  state.SetLabel(input.name);
  ts::TempDir dir;
  const std::string path = dir.Write("costly", input.make()).string();
  int refused = 0;
  const auto decode = [&] {
    try {
      p::TPictureData::FromFile(path);
    } catch (const p::EInvalidGraphic&) {
      ++refused;
    }
    return true;
  };
  const auto baseline = [&] {
    GError* error = nullptr;
    Pixbuf image(gdk_pixbuf_new_from_file(path.c_str(), &error));
    if (error != nullptr) g_error_free(error);
    return true;
  };
  const auto cpu = [](const std::function<bool()>& call) {
    const double start = ThreadCpuSeconds();
    call();
    return ThreadCpuSeconds() - start;
  };
  vb::Rounds rounds;
  for (auto _ : state) {
    cpu(decode);  // warm-up: the decoders' modules are loaded
    refused = 0;
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        rounds.value.push_back(cpu(decode));
        rounds.baseline.push_back(cpu(baseline));
      } else {
        rounds.baseline.push_back(cpu(baseline));
        rounds.value.push_back(cpu(decode));
      }
    }
  }
  rounds.Report(state);
  const double budget = static_cast<double>(p::TDecodeLimits().CpuMilliseconds) / 1000;
  std::vector<double> ofBudget;
  for (const double v : rounds.value) ofBudget.push_back(v / budget);
  vb::SetSpread(state, "of_budget", ofBudget);
  state.counters["refused"] = refused;
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
}
BENCHMARK(BM_DecodeCpuOfTheWorstInput)
    ->DenseRange(0, static_cast<int>(std::size(kCostlyInputs)) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
