// The figures that need a baseline of their own, and the cost of growth:
//   - a plain condition-variable round trip between two threads, beside
//     which the Synchronize round trip is put;
//   - how long a GET takes to reach the loopback server when issued
//     directly (HTTP client and internet operations), beside which the
//     go-ahead latencies are put;
//   - idle threads measured thread by thread: 100 banner page threads and
//     100 CGI threads waiting for their go-ahead, beside 100 threads of
//     one's own waiting on their own conditions and 100 polling a flag
//     with sleep(500 ms); and the memory each set takes;
//   - CGI cycles per second, context switches per cycle and resident
//     memory with 1, 10, 100 and 1,000 CGI threads, beside as many
//     hand-written threads with one condition each;
//   - the time from the application's Terminate to the process's exit with
//     workers in each blocking state, beside a program with no worker.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <strings.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arrivals.h"
#include "curl_baseline.h"
#include "own_cgi_thread.h"
#include "paired.h"
#include "reliability_support.h"
#include "server_process.h"
#include "shutdown_states.h"
#include "support/LocalAddress.h"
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
namespace vb = vercano::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void SetLatencyCounters(benchmark::State& state, const std::vector<double>& samples,
                        const char* unit) {
  state.counters[std::string("median_") + unit] = vb::Quantile(samples, 0.5);
  state.counters[std::string("p90_") + unit] = vb::Quantile(samples, 0.9);
  state.counters[std::string("p99_") + unit] = vb::Quantile(samples, 0.99);
  state.counters[std::string("max_") + unit] = vb::Quantile(samples, 1.0);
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

enum class Client { Http, Internet };

// A GET issued at once (a fresh client or session each time, as a new
// cycle has), from the call to the request at the server.
void RequestArrival(benchmark::State& state, Client client) {
  ts::LoopbackServer server;
  vb::Arrivals arrivals;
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

// ------------------------------------------------ per-thread costs from /proc

std::vector<pid_t> TaskIds() {
  std::vector<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The threads that exist now and did not before.
std::vector<pid_t> NewTasks(const std::vector<pid_t>& before) {
  std::vector<pid_t> now = TaskIds();
  std::vector<pid_t> added;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  return added;
}

// Time on a CPU and the number of times scheduled onto one (each wake-up
// of a sleeping thread is one), summed over threads.
struct TaskTimes {
  double cpuSeconds = 0;
  double runs = 0;
};

TaskTimes SumTimes(const std::vector<pid_t>& tasks) {
  TaskTimes sum;
  for (pid_t id : tasks) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/schedstat");
    double ns = 0, waited = 0, runs = 0;
    if (in >> ns >> waited >> runs) {
      sum.cpuSeconds += ns / 1e9;
      sum.runs += runs;
    }
  }
  return sum;
}

long StatusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::size_t length = std::strlen(field);
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, length, field) == 0) return std::stol(line.substr(length));
  }
  return 0;
}

long ResidentKilobytes() { return StatusKilobytes("VmRSS:"); }
long VirtualKilobytes() { return StatusKilobytes("VmSize:"); }

struct Memory {
  long rss = ResidentKilobytes();
  long vm = VirtualKilobytes();
};

// ------------------------------------------------ idle waiting threads

constexpr int kIdleThreads = 100;
constexpr auto kIdleWindow = 2s;

class WaitingBanner : public vercano::THiloBanner {
 public:
  using THiloBanner::THiloBanner;
  bool Waiting() const { return FFinalizado.load() && !FRecargar.load(); }
};

struct Loads {
  void OnLoad(p::TObject*) { ++count; }
  int count = 0;
};

struct CgiHost {
  p::TPicture picture;
  std::array<char, 256> link{};
  std::array<char, 256> alt{};
  p::TThreadRef<vercano::THilo> hilo;
  std::string file;
};

// Ends the hosts' CGI threads: with no server and no image file, each
// thread's next hand-off fails.
void EndCgiHosts(ts::LoopbackServer& server, const std::vector<std::unique_ptr<CgiHost>>& hosts,
                 std::chrono::seconds within) {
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
  }, within);
}

// Ends the hosts' CGI threads while the server still answers: each image
// file becomes a directory, so the next cycle cannot write it. A thread
// that wrote its file again between the removal and the directory's
// creation has it made a directory on the next look.
void EndCgiHostsByFile(const std::vector<std::unique_ptr<CgiHost>>& hosts,
                       std::chrono::seconds within) {
  const auto blockFile = [](const std::string& file) {
    std::error_code ignored;
    if (std::filesystem::is_directory(file, ignored)) return;
    std::filesystem::remove(file, ignored);
    std::filesystem::create_directory(file, ignored);
  };
  for (const auto& host : hosts) blockFile(host->file);
  ts::PumpUntil([&] {
    bool any = false;
    for (const auto& host : hosts) {
      if (auto t = host->hilo.Lock()) {
        blockFile(host->file);
        t->Repetir = true;
        any = true;
      }
    }
    return !any;
  }, within);
}

// One set of idle threads, what it cost to create, and its threads.
struct IdleSet {
  std::string name;
  std::vector<pid_t> tasks;
  long rssKb = 0;
  long vmKb = 0;
  std::vector<double> cpuPercent;
  std::vector<double> wakeupsPerThread;
  TaskTimes last;
};

// Idle threads side by side in one process, measured thread by thread over
// the same windows: 100 banner page threads waiting for the go-ahead, 100
// CGI threads waiting for Repetir, 100 threads of one's own each waiting
// on its own condition (the event-driven limit), and 100 that poll a flag
// with sleep(500 ms). Also the memory each set took when it was created,
// once idle.
void BM_IdleThreads(benchmark::State& state) {
  ts::UseLocalAddress("bench-host", "127.0.0.1");
  ts::LoopbackServer server;
  ts::TempDir dir;
  server.SetReply("/page", ts::Reply::Ok("<p>idle</p>"));
  server.SetReply("/img", ts::Reply::Ok(vercano::reliability::Gif(1, 2, 3), "image/gif"));
  server.SetReply("/cgi", ts::Reply::Ok("<A HREF=\"L\"><IMG SRC=\"" + server.Url("/img") +
                                       "\" ALT=\"A\"></A>"));
  std::vector<IdleSet> sets(4);
  // Measured once the set has been idle for a second and a half: a thread
  // that just reached its wait may not have settled yet (a worker gives its
  // unused stack back when a wait lasts 100 ms, and the allocator's free
  // memory within a second after that, as trims are spaced).
  const auto made = [](IdleSet& set, const char* name, const std::vector<pid_t>& before,
                       const Memory& memoryBefore) {
    std::this_thread::sleep_for(1500ms);
    const Memory after;
    set.name = name;
    set.tasks = NewTasks(before);
    set.rssKb = after.rss - memoryBefore.rss;
    set.vmKb = after.vm - memoryBefore.vm;
  };

  // Banner page threads, each in its wait after its first page.
  Loads loads;
  std::vector<p::TThreadRef<WaitingBanner>> banners;
  {
    const auto before = TaskIds();
    const Memory memory;
    for (int i = 0; i < kIdleThreads; ++i) {
      auto* thread = new WaitingBanner(server.Url("/page"), 0,
                                       dir.File(std::to_string(i) + ".html").string());
      banners.push_back(thread->Ref<WaitingBanner>());
      thread->SetAlfinalizar(p::TNotifyEvent::Bind<&Loads::OnLoad>(&loads));
      thread->Resume();
    }
    const bool waiting = ts::PumpUntil([&] {
      if (loads.count < kIdleThreads) return false;
      for (const auto& ref : banners) {
        auto t = ref.Lock();
        if (!t || !t->Waiting()) return false;
      }
      return true;
    });
    if (!waiting) state.SkipWithError("the banner threads did not reach their wait");
    made(sets[0], "banner", before, memory);
  }

  // CGI threads, each waiting for Repetir after its first hand-off.
  std::vector<std::unique_ptr<CgiHost>> hosts;
  {
    const auto before = TaskIds();
    const Memory memory;
    for (int i = 0; i < kIdleThreads; ++i) {
      auto host = std::make_unique<CgiHost>();
      host->file = dir.File(std::to_string(i) + ".gif").string();
      host->hilo = vercano::THilo::Crear(&host->picture, server.Url("/cgi?ip=$remote_addr"),
                                         host->file, 0, host->link, host->alt);
      hosts.push_back(std::move(host));
    }
    const bool waiting = ts::PumpUntil([&] {
      for (const auto& host : hosts) {
        auto t = host->hilo.Lock();
        if (!t || host->link[0] != 'L' || t->Repetir) return false;
      }
      return true;
    });
    if (!waiting) state.SkipWithError("the CGI threads did not reach their wait");
    made(sets[1], "cgi", before, memory);
  }

  // Threads of one's own on their own conditions, and sleep-pollers.
  std::mutex lock;
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<std::condition_variable>> conditions;
  std::vector<std::thread> own;
  {
    const auto before = TaskIds();
    const Memory memory;
    std::atomic<int> waiting{0};
    for (int i = 0; i < kIdleThreads; ++i) {
      conditions.push_back(std::make_unique<std::condition_variable>());
      own.emplace_back([&, &condition = *conditions.back()] {
        std::unique_lock guard(lock);
        ++waiting;
        condition.wait(guard, [&] { return stop.load(); });
      });
    }
    while (waiting.load() < kIdleThreads) std::this_thread::yield();
    made(sets[2], "event", before, memory);
  }
  {
    const auto before = TaskIds();
    const Memory memory;
    for (int i = 0; i < kIdleThreads; ++i) {
      own.emplace_back([&stop] {
        while (!stop.load()) std::this_thread::sleep_for(500ms);
      });
    }
    std::this_thread::sleep_for(100ms);
    made(sets[3], "poll", before, memory);
  }

  for (auto _ : state) {
    for (IdleSet& set : sets) set.last = SumTimes(set.tasks);
    for (int round = 0; round < vb::kRounds; ++round) {
      const auto start = Clock::now();
      std::this_thread::sleep_for(kIdleWindow);
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      for (IdleSet& set : sets) {
        const TaskTimes now = SumTimes(set.tasks);
        set.cpuPercent.push_back(100.0 * (now.cpuSeconds - set.last.cpuSeconds) / wall);
        set.wakeupsPerThread.push_back((now.runs - set.last.runs) / wall /
                                       static_cast<double>(set.tasks.size()));
        set.last = now;
      }
    }
  }
  for (const IdleSet& set : sets) {
    vb::SetSpread(state, set.name + "_cpu_percent", set.cpuPercent);
    vb::SetSpread(state, set.name + "_wakeups_per_thread_s", set.wakeupsPerThread);
    state.counters[set.name + "_threads"] = static_cast<double>(set.tasks.size());
    state.counters[set.name + "_rss_kb_per_thread"] =
        static_cast<double>(set.rssKb) / kIdleThreads;
    state.counters[set.name + "_vm_kb_per_thread"] = static_cast<double>(set.vmKb) / kIdleThreads;
  }

  stop.store(true);
  {
    std::lock_guard guard(lock);
  }
  for (auto& condition : conditions) condition->notify_all();
  for (auto& thread : own) thread.join();
  for (const auto& ref : banners) {
    if (auto t = ref.Lock()) t->Terminar();
  }
  ts::PumpUntil([&] {
    bool any = false;
    for (const auto& ref : banners) {
      if (auto t = ref.Lock()) {
        t->VuelveACargar();
        any = true;
      }
    }
    return !any;
  });
  EndCgiHosts(server, hosts, 60s);
  ts::UseRealLocalAddress();
}
BENCHMARK(BM_IdleThreads)->Iterations(1)->Unit(benchmark::kSecond);

// ------------------------------------------------ cost growth with N threads

long ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// N CGI threads of the package and N hand-written ones against one
// loopback server (CGI reply, 20 kB image), each given its go-ahead again
// as soon as it waits, by the same UI loop (which looks every 0.2 ms, as
// the end of a cycle wakes nothing on the UI thread); rounds of one second
// each, alternating. Cycles are counted at the server; context switches
// are the process's.
void BM_CostGrowth(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  vb::ServerProcess server;
  if (!server.Running()) {
    state.SkipWithError("the banner server did not start");
    return;
  }
  ts::UseLocalAddress("bench-host", "127.0.0.1");
  ts::TempDir dir;
  const long overflowsBefore = vb::ListenOverflows();

  const Memory beforePackage;
  std::vector<std::unique_ptr<CgiHost>> hosts;
  for (int i = 0; i < count; ++i) {
    auto host = std::make_unique<CgiHost>();
    host->file = dir.File("p" + std::to_string(i) + ".gif").string();
    host->hilo = vercano::THilo::Crear(&host->picture, server.Url("/cgi?ip=$remote_addr"),
                                       host->file, 0, host->link, host->alt);
    hosts.push_back(std::move(host));
  }
  ts::PumpUntil([&] { return server.Count("cgi") >= count; }, 60s);
  const auto drivePackage = [&](Clock::time_point until) {
    while (Clock::now() < until) {
      p::Application->ProcessMessages();
      for (const auto& host : hosts) {
        if (auto t = host->hilo.Lock(); t && !t->Repetir) t->Repetir = true;
      }
      p::Application->Backend().WaitForWork(Clock::now() + 200us);
    }
  };
  drivePackage(Clock::now() + 300ms);
  const long packageRss = ResidentKilobytes() - beforePackage.rss;

  const Memory beforeOwn;
  vb::OwnUiQueue ui;
  std::vector<std::unique_ptr<vb::OwnCgiThread>> own;
  for (int i = 0; i < count; ++i) {
    own.push_back(std::make_unique<vb::OwnCgiThread>(ui, server.Url("/own?ip=127.0.0.1"),
                                                 dir.File("o" + std::to_string(i) + ".gif").string()));
  }
  const auto driveOwn = [&](Clock::time_point until) {
    while (Clock::now() < until) {
      ui.RunThenWait(Clock::now() + 200us);
      for (const auto& thread : own) thread->GoAheadIfWaiting();
    }
  };
  const auto firstDeadline = Clock::now() + 60s;
  while (server.Count("own") < count && Clock::now() < firstDeadline) driveOwn(Clock::now() + 10ms);
  driveOwn(Clock::now() + 300ms);
  const long ownRss = ResidentKilobytes() - beforeOwn.rss;

  // Cycles are counted at the server: its count of CGI requests.
  const auto window = [&](const std::function<void(Clock::time_point)>& drive,
                          const char* cycles, std::vector<double>& rates,
                          std::vector<double>& switches) {
    const long cyclesBefore = server.Count(cycles);
    const long switchesBefore = ContextSwitches();
    const auto start = Clock::now();
    drive(start + 1s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long switchesAfter = ContextSwitches();
    const double done = static_cast<double>(server.Count(cycles) - cyclesBefore);
    rates.push_back(done / seconds);
    switches.push_back(done > 0 ? static_cast<double>(switchesAfter - switchesBefore) / done : 0);
  };
  vb::Rounds rates;
  std::vector<double> packageSwitches, ownSwitches;
  for (auto _ : state) {
    for (int round = 0; round < vb::kRounds; ++round) {
      if (round % 2 == 0) {
        window(drivePackage, "cgi", rates.value, packageSwitches);
        window(driveOwn, "own", rates.baseline, ownSwitches);
      } else {
        window(driveOwn, "own", rates.baseline, ownSwitches);
        window(drivePackage, "cgi", rates.value, packageSwitches);
      }
    }
  }
  int alive = 0;
  for (const auto& host : hosts) alive += host->hilo.Alive() ? 1 : 0;
  if (alive != count) state.SkipWithError("threads ended during the run");
  rates.Report(state);
  vb::SetSpread(state, "value_switches_per_cycle", packageSwitches);
  vb::SetSpread(state, "baseline_switches_per_cycle", ownSwitches);
  state.counters["threads"] = count;
  state.counters["value_rss_mb"] = static_cast<double>(packageRss) / 1024.0;
  state.counters["baseline_rss_mb"] = static_cast<double>(ownRss) / 1024.0;

  state.counters["listen_overflows"] = static_cast<double>(vb::ListenOverflows() - overflowsBefore);
  state.counters["connections"] = static_cast<double>(server.Count("accepted"));

  own.clear();
  EndCgiHostsByFile(hosts, 120s);
  ts::UseRealLocalAddress();
}
BENCHMARK(BM_CostGrowth)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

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
  state.counters["median_to_loop_return_ms"] = vb::Quantile(toReturn, 0.5);
  state.counters["median_to_exit_ms"] = vb::Quantile(toExit, 0.5);
  state.counters["max_to_exit_ms"] = vb::Quantile(toExit, 1.0);
}

// ------------------------------------------------ 10,000 CGI threads

// The descriptors the process holds now, by kind: sockets (the kept
// connections, in use or idle, and a few wake-up pairs), files under a
// directory (the image files), and the rest.
struct DescriptorKinds {
  long sockets = 0;
  long files = 0;
  long others = 0;

  long Total() const { return sockets + files + others; }

  static DescriptorKinds Now(const std::filesystem::path& filesUnder) {
    DescriptorKinds kinds;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored)) {
      const std::string target = std::filesystem::read_symlink(it->path(), ignored).string();
      if (target.starts_with("socket:")) {
        ++kinds.sockets;
      } else if (target.starts_with(filesUnder.string())) {
        ++kinds.files;
      } else {
        ++kinds.others;
      }
    }
    return kinds;
  }
};

// 10,000 CGI threads against the keep-alive server, each given its
// go-ahead again as soon as it waits, for a minute (VERCANO_BENCH_10K_SECONDS
// sets another length). Counts the threads alive at the end and, sampled
// every 100 ms, the descriptors the process holds beyond those it held
// before, beside the cycles in flight then (threads in their first cycle,
// or given the go-ahead and not yet waiting again): in all, and by kind,
// since the kept connections stay open between cycles (at most one a
// thread) while a cycle in flight holds its image file alone beside its
// connection. Run only with VERCANO_BENCH_10K=1.
void BM_TenThousandCgiThreads(benchmark::State& state) {
  const char* threadSetting = std::getenv("VERCANO_BENCH_10K_THREADS");
  const int kThreads = threadSetting != nullptr ? std::atoi(threadSetting) : 10000;
  vb::ServerProcess server;
  if (!server.Running()) {
    state.SkipWithError("the banner server did not start");
    return;
  }
  const char* lengthSetting = std::getenv("VERCANO_BENCH_10K_SECONDS");
  const auto length = std::chrono::seconds(lengthSetting != nullptr ? std::atoi(lengthSetting) : 60);
  ts::UseLocalAddress("bench-host", "127.0.0.1");
  ts::TempDir dir;
  const long overflowsBefore = vb::ListenOverflows();
  const DescriptorKinds kindsBefore = DescriptorKinds::Now(dir.Path());
  std::vector<std::unique_ptr<CgiHost>> hosts;
  for (int i = 0; i < kThreads; ++i) {
    auto host = std::make_unique<CgiHost>();
    host->file = dir.File("t" + std::to_string(i) + ".gif").string();
    host->hilo = vercano::THilo::Crear(&host->picture, server.Url("/cgi?ip=$remote_addr"),
                                       host->file, 0, host->link, host->alt);
    hosts.push_back(std::move(host));
  }
  std::fprintf(stderr, "10k: %d threads started\n", kThreads);
  long maxExtra = 0;
  long inFlightAtMax = 0;
  double worstPerCycle = 0;
  DescriptorKinds mostExtra;  // each kind's most beyond the start
  double worstFilesPerCycle = 0;
  const long cyclesBefore = server.Count("cgi");
  const auto start = Clock::now();
  auto nextSample = start;
  for (auto _ : state) {
    while (Clock::now() < start + length) {
      p::Application->ProcessMessages();
      long inFlight = 0;
      for (const auto& host : hosts) {
        if (auto t = host->hilo.Lock()) {
          // In flight: the first cycle (no hand-off yet), or a go-ahead
          // given earlier and not yet taken back by the thread's wait.
          if (host->link[0] == '\0' || t->Repetir) {
            ++inFlight;
          }
          if (!t->Repetir) t->Repetir = true;
        }
      }
      if (Clock::now() >= nextSample) {
        nextSample += 100ms;
        // One walk of the descriptors a sample, for the total and its kinds.
        const DescriptorKinds kinds = DescriptorKinds::Now(dir.Path());
        const long extra = kinds.Total() - kindsBefore.Total();
        if (extra > maxExtra) {
          maxExtra = extra;
          inFlightAtMax = inFlight;
        }
        mostExtra.sockets = std::max(mostExtra.sockets, kinds.sockets - kindsBefore.sockets);
        mostExtra.others = std::max(mostExtra.others, kinds.others - kindsBefore.others);
        mostExtra.files = std::max(mostExtra.files, kinds.files);
        if (inFlight > 0) {
          const auto flights = static_cast<double>(inFlight);
          worstPerCycle = std::max(worstPerCycle, static_cast<double>(extra) / flights);
          worstFilesPerCycle = std::max(worstFilesPerCycle, static_cast<double>(kinds.files) / flights);
        }
      }
      p::Application->Backend().WaitForWork(Clock::now() + 200us);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::fprintf(stderr, "10k: driven for %.1f s\n", seconds);
  int alive = 0;
  for (const auto& host : hosts) alive += host->hilo.Alive() ? 1 : 0;
  state.counters["threads"] = kThreads;
  state.counters["alive"] = alive;
  state.counters["cycles_per_s"] = static_cast<double>(server.Count("cgi") - cyclesBefore) / seconds;
  state.counters["max_extra_descriptors"] = static_cast<double>(maxExtra);
  state.counters["in_flight_at_max"] = static_cast<double>(inFlightAtMax);
  state.counters["worst_descriptors_per_cycle_in_flight"] = worstPerCycle;
  state.counters["max_extra_sockets"] = static_cast<double>(mostExtra.sockets);
  state.counters["max_extra_others"] = static_cast<double>(mostExtra.others);
  state.counters["max_image_files"] = static_cast<double>(mostExtra.files);
  state.counters["worst_image_files_per_cycle_in_flight"] = worstFilesPerCycle;
  state.counters["listen_overflows"] = static_cast<double>(vb::ListenOverflows() - overflowsBefore);
  if (alive != kThreads) state.SkipWithError("threads ended during the run");
  EndCgiHostsByFile(hosts, 300s);
  ts::UseRealLocalAddress();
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
  if (const char* tenThousand = std::getenv("VERCANO_BENCH_10K"); tenThousand && *tenThousand == '1') {
    benchmark::RegisterBenchmark("BM_TenThousandCgiThreads", BM_TenThousandCgiThreads)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
