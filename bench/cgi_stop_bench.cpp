// Stopping a CGI banner thread, and what one costs a server that is down:
//   Abandonar: from the call to the thread's end, in each state of the
//   cycle (a CGI or image request that hangs, the pause after a hand-off,
//   the wait for the go-ahead, the back-off between failed cycles, a
//   hand-off waiting in the queue), in alternating rounds beside what a
//   careful user would write: a thread of one's own, stopped through a flag
//   its libcurl progress callback reads (for a hanging request) or its
//   condition variable (for a wait), and joined.
//   Retries: requests per minute from one THilo with Reintentar to a port
//   that closes every connection at once, in the first minute and per
//   minute after it, counted at the port over the whole real window; beside
//   a host that starts a new thread as soon as the last one ended (what it
//   had to do without Reintentar), timed for five seconds and scaled.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "closing_port.h"
#include "curl_baseline.h"
#include "paired.h"
#include "support/Images.h"
#include "support/LocalAddress.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"

namespace {

namespace p = vercano::platform;
namespace vb = vercano::bench;
namespace ts = vercano::testsupport;
using vercano::TAjustesHilo;
using vercano::THilo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTenMinutes = 600000;
constexpr int kSamplesPerRound = 3;

enum class State { CgiFetch, ImageFetch, Pause, Wait, BackOff, HandOffQueued };

// What the host owns for one thread.
struct Host {
  p::TPicture picture;
  std::array<char, 64> link{};
  std::array<char, 64> alterna{};
  int arrivals = 0;
  void Arrived(p::TObject*, const vercano::TLlegada&) { ++arrivals; }
};

class Servers {
 public:
  Servers() {
    ts::UseLocalAddress("bench-host", "10.3.3.3");
    server_.SetReply("/i.gif", ts::Reply::Ok(gif_, "image/gif"));
    server_.SetReply("/silent.gif", ts::Reply::NeverAnswer());
    server_.SetReply("/silent-cgi", ts::Reply::NeverAnswer());
    server_.SetReply("/failing-cgi", ts::Reply::Status(500));
    server_.SetReply("/cgi", ts::Reply::Ok(Banner("/i.gif")));
    server_.SetReply("/cgi-silent-image", ts::Reply::Ok(Banner("/silent.gif")));
  }

  std::string Banner(const std::string& image) const {
    return "<A HREF=\"L\"><IMG SRC=\"" + server_.Url(image) + "\" ALT=\"A\"></A>";
  }
  std::size_t CountFor(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : server_.Requests()) count += request.path == path ? 1 : 0;
    return count;
  }

  const std::string gif_ = ts::Gif(10, 13, 26);
  ts::LoopbackServer server_;
  ts::TempDir dir_;
  int files_ = 0;
};

// A thread brought into the state; false when it did not get there.
bool Reach(Servers& s, State state, Host& host, p::TThreadRef<THilo>& hilo) {
  const std::filesystem::path file = s.dir_.File("b" + std::to_string(s.files_++) + ".gif");
  TAjustesHilo ajustes;
  std::string path = "/cgi";
  int intervalo = 0;
  switch (state) {
    case State::CgiFetch: path = "/silent-cgi"; break;
    case State::ImageFetch: path = "/cgi-silent-image"; break;
    case State::Pause: intervalo = kTenMinutes; break;
    case State::BackOff:
      path = "/failing-cgi";
      ajustes.Reintentar = true;
      ajustes.PrimeraPausa = kTenMinutes;
      break;
    case State::Wait:
    case State::HandOffQueued: break;
  }
  const std::size_t before = s.CountFor(path);
  const std::size_t silentImages = s.CountFor("/silent.gif");
  hilo = THilo::Crear(&host.picture, s.server_.Url(path), file.string(), intervalo, host.link,
                      host.alterna, {}, ajustes, vercano::TLlegadaEvent::Bind<&Host::Arrived>(&host));
  switch (state) {
    case State::CgiFetch:
      return ts::PumpUntil([&] { return s.CountFor(path) > before; });
    case State::ImageFetch:
      return ts::PumpUntil([&] { return s.CountFor("/silent.gif") > silentImages; });
    case State::Pause:
      return ts::PumpUntil([&] { return host.arrivals == 1; });
    case State::Wait:
      return ts::PumpUntil([&] {
        auto t = hilo.Lock();
        return t && host.arrivals == 1 && !t->Repetir;
      });
    case State::BackOff:
      // The second cycle follows at once; the third waits ten minutes.
      return ts::PumpUntil([&] { return s.CountFor(path) >= before + 2; });
    case State::HandOffQueued: {
      // Nothing pumps: the hand-off stays in the queue.
      const auto until = Clock::now() + 10s;
      while (Clock::now() < until) {
        std::error_code ignored;
        if (std::filesystem::file_size(file, ignored) == s.gif_.size()) return true;
        std::this_thread::sleep_for(100us);
      }
      return false;
    }
  }
  return false;
}

// Seconds from Abandonar to the thread's end; negative when it failed.
double AbandonOne(Servers& s, State state) {
  auto host = std::make_unique<Host>();
  p::TThreadRef<THilo> hilo;
  if (!Reach(s, state, *host, hilo)) return -1;
  const auto start = Clock::now();
  if (auto t = hilo.Lock()) t->Abandonar();
  while (hilo.Alive()) p::Application->ProcessMessages();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  host.reset();
  return seconds;
}

// A careful user's own worker: libcurl for a request, with a progress
// callback that reads the stop flag; a condition variable for a wait.
class OwnWorker {
 public:
  OwnWorker(bool fetch, std::string url) {
    thread_ = std::thread([this, fetch, url] {
      if (fetch) {
        vb::EasyHandle easy = vb::NewEasy();
        std::string body;
        curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, &OwnWorker::Progress);
        curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, this);
        started_.store(true);
        vb::EasyGetString(easy.get(), url, body);
        return;
      }
      std::unique_lock guard(lock_);
      started_.store(true);
      changed_.wait_for(guard, std::chrono::milliseconds(kTenMinutes), [this] { return stop_.load(); });
    });
  }
  bool Started() const { return started_.load(); }
  void Stop() {
    {
      const std::lock_guard guard(lock_);
      stop_.store(true);
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<OwnWorker*>(self)->stop_.load() ? 1 : 0;
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::thread thread_;
};

double StopOwnWorker(Servers& s, State state) {
  const bool fetch = state == State::CgiFetch || state == State::ImageFetch;
  const std::string path = state == State::CgiFetch ? "/silent-cgi" : "/silent.gif";
  const std::size_t before = s.CountFor(path);
  OwnWorker worker(fetch, s.server_.Url(path));
  const auto until = Clock::now() + 10s;
  while (!(worker.Started() && (!fetch || s.CountFor(path) > before)) && Clock::now() < until) {
    std::this_thread::sleep_for(100us);
  }
  const auto start = Clock::now();
  worker.Stop();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_AbandonarToEnd(benchmark::State& bench) {
  const auto state = static_cast<State>(bench.range(0));
  Servers servers;
  for (auto _ : bench) {
    vb::Rounds rounds;
    std::vector<double> all;
    for (int round = 0; round < vb::kRounds; ++round) {
      std::vector<double> value;
      std::vector<double> baseline;
      for (int i = 0; i < kSamplesPerRound; ++i) {
        const bool valueFirst = (round + i) % 2 == 0;
        if (!valueFirst) baseline.push_back(StopOwnWorker(servers, state));
        const double v = AbandonOne(servers, state);
        if (v < 0) {
          bench.SkipWithError("the thread did not reach its state");
          return;
        }
        value.push_back(v);
        all.push_back(v);
        if (valueFirst) baseline.push_back(StopOwnWorker(servers, state));
      }
      rounds.value.push_back(vb::Median(value));
      rounds.baseline.push_back(vb::Median(baseline));
    }
    rounds.Report(bench);
    bench.counters["value_p100"] = *std::max_element(all.begin(), all.end());
  }
}
BENCHMARK(BM_AbandonarToEnd)
    ->ArgNames({"state"})
    ->Arg(static_cast<int>(State::CgiFetch))
    ->Arg(static_cast<int>(State::ImageFetch))
    ->Arg(static_cast<int>(State::Pause))
    ->Arg(static_cast<int>(State::Wait))
    ->Arg(static_cast<int>(State::BackOff))
    ->Arg(static_cast<int>(State::HandOffQueued))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A host without Reintentar that wants its banner all the same: a new
// thread as soon as the last one ended.
class Restarter {
 public:
  Restarter(std::string cgi, std::string file) : cgi_(std::move(cgi)), file_(std::move(file)) {}
  void Start() {
    hilo_ = THilo::Crear(&picture_, cgi_, file_, 0, link_, alterna_,
                         p::TNotifyEvent::Bind<&Restarter::Ended>(this));
  }
  void Ended(p::TObject*) {
    if (!stopped_) p::Application->Queue([this] { Start(); });
  }
  void Stop() { stopped_ = true; }
  bool Alive() const { return hilo_.Alive(); }

 private:
  std::string cgi_;
  std::string file_;
  p::TPicture picture_;
  std::array<char, 64> link_{};
  std::array<char, 64> alterna_{};
  p::TThreadRef<THilo> hilo_;
  bool stopped_ = false;
};

void BM_CgiRetriesPerMinute(benchmark::State& bench) {
  ts::UseLocalAddress("bench-host", "10.3.3.3");
  for (auto _ : bench) {
    vb::ClosingPort closing;
    ts::TempDir dir;

    // The restarting host first, in the same process, on the same port.
    const int plainBefore = closing.Accepted();
    {
      Restarter restarter(closing.Url("/cgi"), dir.File("plain.gif").string());
      restarter.Start();
      const auto until = Clock::now() + 5s;
      ts::PumpUntil([&] { return Clock::now() >= until; }, 6s);
      restarter.Stop();
      ts::PumpUntil([&] { return !restarter.Alive(); });
      ts::PumpPending();
    }
    const double plainPerMinute = (closing.Accepted() - plainBefore) * 12.0;

    TAjustesHilo ajustes;
    ajustes.Reintentar = true;
    p::TPicture picture;
    std::array<char, 64> link{};
    std::array<char, 64> alterna{};
    const int before = closing.Accepted();
    const auto start = Clock::now();
    auto hilo = THilo::Crear(&picture, closing.Url("/cgi"), dir.File("b.gif").string(), 0, link,
                             alterna, {}, ajustes);
    ts::PumpUntil([&] { return Clock::now() >= start + 60s; }, 61s);
    const int firstMinute = closing.Accepted() - before;
    const auto total = std::chrono::seconds(vb::BackOffSeconds());
    ts::PumpUntil([&] { return Clock::now() >= start + total; }, total + 1s);
    const int later = closing.Accepted() - before - firstMinute;
    const double laterMinutes = std::chrono::duration<double>(total - 60s).count() / 60.0;
    if (auto t = hilo.Lock()) t->Abandonar();
    ts::PumpUntil([&] { return !hilo.Alive(); });

    bench.counters["first_minute"] = firstMinute;
    bench.counters["per_minute_after"] = later / laterMinutes;
    bench.counters["plain_per_minute"] = plainPerMinute;
  }
}
BENCHMARK(BM_CgiRetriesPerMinute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
