// The figures that need a baseline of their own, and the cost of growth:
//   - a plain condition-variable round trip between two threads, beside
//     which the Synchronize round trip is put;
//   - how long a GET takes to reach the loopback server when issued
//     directly (HTTP client and internet operations), beside which the
//     go-ahead latencies are put;
//   - the CPU that 100 banner page threads use while they wait for a
//     go-ahead, beside 100 threads that poll a flag every 500 ms with a
//     plain sleep;
//   - CGI cycles per second and resident memory with 1, 10 and 100 CGI
//     banner threads;
//   - the time from the application's Terminate to the process's exit with
//     workers in each blocking state, beside a program with no worker.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"
#include "shutdown_states.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/Hilo.h"
#include "vercano/HiloBanner.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Http.h"
#include "vercano/platform/WinInet.h"

extern char** environ;

namespace {

namespace p = vercano::platform;
namespace ts = vercano::testsupport;
namespace states = vercano::shutdownstates;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
}

void SetLatencyCounters(benchmark::State& state, const std::vector<double>& samples,
                        const char* unit) {
  state.counters[std::string("median_") + unit] = Percentile(samples, 0.5);
  state.counters[std::string("p90_") + unit] = Percentile(samples, 0.9);
  state.counters[std::string("p99_") + unit] = Percentile(samples, 0.99);
  state.counters[std::string("max_") + unit] = Percentile(samples, 1.0);
}

// ------------------------------------------------ round trip baseline

// One thread hands a call to another and waits for it, the plain way: a
// mutex, a condition variable, a flag each way.
void BM_CondvarRoundTrip(benchmark::State& state) {
  constexpr int kCalls = 20000;
  std::vector<double> micros;
  for (auto _ : state) {
    std::mutex lock;
    std::condition_variable changed;
    bool requested = false;
    bool answered = false;
    bool stop = false;
    int ran = 0;
    std::thread server([&] {
      std::unique_lock guard(lock);
      for (;;) {
        changed.wait(guard, [&] { return requested || stop; });
        if (stop) return;
        requested = false;
        ++ran;
        answered = true;
        changed.notify_all();
      }
    });
    std::vector<double> samples(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      const auto start = Clock::now();
      std::unique_lock guard(lock);
      requested = true;
      changed.notify_all();
      changed.wait(guard, [&] { return answered; });
      answered = false;
      guard.unlock();
      samples[i] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    {
      std::lock_guard guard(lock);
      stop = true;
    }
    changed.notify_all();
    server.join();
    if (ran != kCalls) state.SkipWithError("calls lost");
    micros.insert(micros.end(), samples.begin(), samples.end());
  }
  SetLatencyCounters(state, micros, "us");
}
BENCHMARK(BM_CondvarRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond);

// ------------------------------------------------ request arrival baseline

// Times from the start of a call to the request's arrival at the server.
class Arrivals {
 public:
  void Add() {
    std::lock_guard guard(lock_);
    times_.push_back(Clock::now());
  }
  std::size_t Count() const {
    std::lock_guard guard(lock_);
    return times_.size();
  }
  Clock::time_point At(std::size_t i) const {
    std::lock_guard guard(lock_);
    return times_.at(i);
  }

 private:
  mutable std::mutex lock_;
  std::vector<Clock::time_point> times_;
};

enum class Client { Http, Internet };

// A GET issued at once (a fresh client or session each time, as a new
// cycle has), from the call to the request at the server.
void RequestArrival(benchmark::State& state, Client client) {
  ts::LoopbackServer server;
  Arrivals arrivals;
  server.SetHandler("/banner", [&](const ts::RecordedRequest&) {
    arrivals.Add();
    return ts::Reply::Ok("banner");
  });
  const std::string url = server.Url("/banner");
  std::vector<double> millis;
  for (auto _ : state) {
    const std::size_t before = arrivals.Count();
    const auto start = Clock::now();
    if (client == Client::Http) {
      p::TNMHTTP http(p::Application);
      http.Get(url);
    } else {
      p::TInternetHandle session(
          p::InternetOpenA("Quelvaro", p::INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
      p::TInternetHandle request(p::InternetOpenUrlA(session.get(), url.c_str(), nullptr, 0,
                                                     p::INTERNET_FLAG_RELOAD, 0));
      if (!request) state.SkipWithError("no request handle");
    }
    if (arrivals.Count() <= before) {
      state.SkipWithError("the request did not arrive");
      break;
    }
    const double seconds = std::chrono::duration<double>(arrivals.At(before) - start).count();
    state.SetIterationTime(seconds);
    millis.push_back(seconds * 1e3);
  }
  SetLatencyCounters(state, millis, "ms");
}
BENCHMARK_CAPTURE(RequestArrival, Http, Client::Http)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK_CAPTURE(RequestArrival, Internet, Client::Internet)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

// ------------------------------------------------ idle CPU of waiting threads

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

constexpr int kIdleThreads = 100;
constexpr auto kIdleWindow = 3s;

// CPU used by the whole process over the window while the UI thread
// sleeps, as a percentage of one core.
double IdleCpuPercent() {
  const double cpuBefore = ProcessCpuSeconds();
  const auto wallBefore = Clock::now();
  std::this_thread::sleep_for(kIdleWindow);
  const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
  return 100.0 * (ProcessCpuSeconds() - cpuBefore) / wall;
}

class WaitingBanner : public vercano::THiloBanner {
 public:
  using THiloBanner::THiloBanner;
  bool Waiting() const { return FFinalizado.load() && !FRecargar.load(); }
};

struct Loads {
  void OnLoad(p::TObject*) { ++count; }
  int count = 0;
};

void BM_IdleBannerThreads(benchmark::State& state) {
  ts::LoopbackServer server;
  ts::TempDir dir;
  server.SetReply("/page", ts::Reply::Ok("<p>idle</p>"));
  Loads loads;
  std::vector<p::TThreadRef<WaitingBanner>> threads;
  for (int i = 0; i < kIdleThreads; ++i) {
    auto* thread =
        new WaitingBanner(server.Url("/page"), 0, dir.File(std::to_string(i) + ".html").string());
    threads.push_back(thread->Ref<WaitingBanner>());
    thread->SetAlfinalizar(p::TNotifyEvent::Bind<&Loads::OnLoad>(&loads));
    thread->Resume();
  }
  const bool waiting = ts::PumpUntil([&] {
    if (loads.count < kIdleThreads) return false;
    for (const auto& ref : threads) {
      auto t = ref.Lock();
      if (!t || !t->Waiting()) return false;
    }
    return true;
  });
  if (!waiting) state.SkipWithError("the threads did not reach their wait");
  double percent = 0;
  for (auto _ : state) percent = IdleCpuPercent();
  state.counters["cpu_percent_of_one_core"] = percent;
  for (const auto& ref : threads) {
    if (auto t = ref.Lock()) t->Terminar();
  }
  ts::PumpUntil([&] {
    bool any = false;
    for (const auto& ref : threads) {
      if (auto t = ref.Lock()) {
        t->VuelveACargar();
        any = true;
      }
    }
    return !any;
  });
}
BENCHMARK(BM_IdleBannerThreads)->Iterations(1)->Unit(benchmark::kSecond);

// The same wait written by hand: test a flag, sleep 500 ms, again.
void BM_IdlePlainPollThreads(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kIdleThreads; ++i) {
    threads.emplace_back([&stop] {
      while (!stop.load()) std::this_thread::sleep_for(500ms);
    });
  }
  std::this_thread::sleep_for(100ms);
  double percent = 0;
  for (auto _ : state) percent = IdleCpuPercent();
  state.counters["cpu_percent_of_one_core"] = percent;
  stop.store(true);
  for (auto& thread : threads) thread.join();
}
BENCHMARK(BM_IdlePlainPollThreads)->Iterations(1)->Unit(benchmark::kSecond);

// ------------------------------------------------ CGI cycles with N threads

long ResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct CgiHost {
  p::TPicture picture;
  std::array<char, 256> link{};
  std::array<char, 256> alt{};
  p::TThreadRef<vercano::THilo> hilo;
  std::string file;
};

// N threads against one loopback server (CGI reply, 20 kB image), each
// given its go-ahead again as soon as it waits; cycles counted at the CGI.
void BM_CgiCycles(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  p::SetHostNameSource([] { return std::optional<std::string>("bench-host"); });
  p::SetResolver([](const std::string&) {
    p::IN_ADDR address;
    inet_pton(AF_INET, "127.0.0.1", &address.s_addr);
    return std::optional<std::vector<p::IN_ADDR>>(std::vector{address});
  });
  ts::LoopbackServer server;
  ts::TempDir dir;
  std::atomic<long> cgiRequests{0};
  server.SetReply("/banner.gif",
                  ts::Reply::Ok(vercano::reliability::Gif(1, 2, 3, 20 * 1024), "image/gif"));
  const std::string reply = "<A HREF=\"http://ads.example/\"><IMG SRC=\"" +
                            server.Url("/banner.gif") + "\" ALT=\"Bench\"></A>";
  server.SetHandler("/cgi", [&](const ts::RecordedRequest&) {
    cgiRequests.fetch_add(1);
    return ts::Reply::Ok(reply);
  });

  const long rssBefore = ResidentKilobytes();
  std::vector<std::unique_ptr<CgiHost>> hosts;
  for (int i = 0; i < count; ++i) {
    auto host = std::make_unique<CgiHost>();
    host->file = dir.File(std::to_string(i) + ".gif").string();
    host->hilo = vercano::THilo::Crear(&host->picture, server.Url("/cgi?ip=$remote_addr"),
                                       host->file, 0, host->link, host->alt);
    hosts.push_back(std::move(host));
  }
  // Every thread has run its first cycle.
  ts::PumpUntil([&] { return cgiRequests.load() >= count; });

  const auto driveFor = [&](std::chrono::milliseconds window) {
    const auto until = Clock::now() + window;
    while (Clock::now() < until) {
      p::Application->ProcessMessages();
      for (const auto& host : hosts) {
        if (auto t = host->hilo.Lock(); t && !t->Repetir) t->Repetir = true;
      }
      p::Application->Backend().WaitForWork(Clock::now() + 200us);
    }
  };
  driveFor(500ms);  // warm up

  double cyclesPerSecond = 0;
  long rssDuring = 0;
  for (auto _ : state) {
    const long before = cgiRequests.load();
    const auto start = Clock::now();
    driveFor(3000ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cyclesPerSecond = static_cast<double>(cgiRequests.load() - before) / seconds;
    rssDuring = ResidentKilobytes();
  }
  int alive = 0;
  for (const auto& host : hosts) alive += host->hilo.Alive() ? 1 : 0;
  if (alive != count) state.SkipWithError("threads ended during the run");
  state.counters["threads"] = count;
  state.counters["cycles_per_s"] = cyclesPerSecond;
  state.counters["rss_growth_mb"] = static_cast<double>(rssDuring - rssBefore) / 1024.0;
  state.counters["rss_kb_per_thread"] = static_cast<double>(rssDuring - rssBefore) / count;

  // End the threads: no server, no image file, so each next hand-off fails.
  server.Stop();
  for (const auto& host : hosts) std::filesystem::remove(host->file);
  ts::PumpUntil([&] {
    bool any = false;
    for (const auto& host : hosts) {
      if (auto t = host->hilo.Lock()) {
        t->Repetir = true;
        any = true;
      }
    }
    return !any;
  }, 60s);
  p::SetHostNameSource({});
  p::SetResolver({});
}
BENCHMARK(BM_CgiCycles)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

// ------------------------------------------------ shutdown with workers

// Runs the shutdown program for one state in a fresh process (this program
// with --shutdown-state) and times, from its Terminate, the return of its
// loop (the application's shutdown) and its exit.
void ShutdownToExit(benchmark::State& state, states::WorkerState worker) {
  std::vector<double> toReturn;
  std::vector<double> toExit;
  for (auto _ : state) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end first: it may be fd 3 itself.
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    char self[] = "/proc/self/exe";
    char flag[] = "--shutdown-state";
    std::string number = std::to_string(static_cast<int>(worker));
    char* argv[] = {self, flag, number.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    std::int64_t times[2] = {0, 0};
    std::size_t got = 0;
    while (spawned == 0 && got < sizeof times) {
      const ssize_t n = read(pipeFds[0], reinterpret_cast<char*>(times) + got, sizeof times - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    close(pipeFds[0]);
    int status = 0;
    if (spawned == 0) waitpid(child, &status, 0);
    const std::int64_t end = states::MonotonicNanos();
    if (got != sizeof times || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the shutdown program failed");
      return;
    }
    toReturn.push_back(static_cast<double>(times[1] - times[0]) / 1e6);
    toExit.push_back(static_cast<double>(end - times[0]) / 1e6);
  }
  state.counters["median_to_loop_return_ms"] = Percentile(toReturn, 0.5);
  state.counters["median_to_exit_ms"] = Percentile(toExit, 0.5);
  state.counters["max_to_exit_ms"] = Percentile(toExit, 1.0);
}

void RegisterShutdownBenchmarks() {
  const auto add = [](const char* name, states::WorkerState worker) {
    benchmark::RegisterBenchmark((std::string("BM_ShutdownWith/") + name).c_str(),
                                 [worker](benchmark::State& state) { ShutdownToExit(state, worker); })
        ->Iterations(10)
        ->Unit(benchmark::kMillisecond);
  };
  add("NoWorker", states::WorkerState::NoWorker);
  for (const states::NamedState& named : states::kWorkerStates) add(named.name, named.state);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--shutdown-state") == 0) {
    return states::RunProgram(static_cast<states::WorkerState>(std::atoi(argv[2])), 3);
  }
  RegisterShutdownBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
