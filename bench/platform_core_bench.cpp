// The application loop's costs: dispatch with and without a message hook,
// the Synchronize round trip, and the time from the end of Run to the
// process's exit with 30 and with 1,000 blocked workers.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vercano/platform/Classes.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Windows.h"
#include "support/FunctionThread.h"

extern char** environ;

namespace {

namespace p = vercano::platform;
using Clock = std::chrono::steady_clock;

using vercano::testsupport::FunctionThread;

struct ReturningHook {
  std::uint64_t calls = 0;
  void OnMessage(p::MSG&, bool&) { ++calls; }
};

// Posting and handling a batch of messages; arg 1 installs a hook that
// returns at once.
void BM_Dispatch(benchmark::State& state) {
  constexpr int kBatch = 1000;
  std::uint64_t handled = 0;
  p::TWindow window([&](const p::MSG&) -> p::LRESULT {
    ++handled;
    return 0;
  });
  ReturningHook hook;
  const auto bound = p::TMessageEvent::Bind<&ReturningHook::OnMessage>(&hook);
  if (state.range(0) != 0) p::Application->OnMessage = bound;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) p::PostMessageA(window.Handle(), p::WM_MOUSEMOVE, 0, i);
    p::Application->ProcessMessages();
  }
  p::Application->OnMessage.ClearIfOwn(bound);
  if (handled != static_cast<std::uint64_t>(state.iterations()) * kBatch)
    state.SkipWithError("messages lost");
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel(state.range(0) != 0 ? "hook" : "no hook");
}
BENCHMARK(BM_Dispatch)->Arg(0)->Arg(1);

// Round trips of Synchronize from a worker while the UI thread waits idle
// in HandleMessage.
void BM_SynchronizeRoundTrip(benchmark::State& state) {
  constexpr int kCalls = 20000;
  std::vector<double> micros;
  for (auto _ : state) {
    std::vector<double> samples(kCalls);
    std::atomic<bool> done{false};
    auto worker = std::make_unique<FunctionThread>([&] {
      int ran = 0;
      for (int i = 0; i < kCalls; ++i) {
        const auto start = Clock::now();
        p::TThread::Synchronize([&] { ++ran; });
        samples[i] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      }
      done = true;
      p::Application->Queue([] {});  // ends the last HandleMessage
    });
    worker->Resume();
    while (!done.load()) p::Application->HandleMessage();
    worker->WaitFor();
    micros.insert(micros.end(), samples.begin(), samples.end());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p90_us"] = micros[micros.size() * 9 / 10];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_SynchronizeRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond);

std::int64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The child: count workers spread over the blocking states (sleeping or
// waiting on a signal, for ten minutes or without a limit, and
// synchronizing with a UI thread that does not pump yet); when all are in
// it, the time is written to fd 1, the loop is ended and Run returns; then
// exit.
int ShutdownChild(int count) {
  constexpr p::DWORD kTenMinutes = 600000;
  static std::atomic<int> blocking{0};
  static std::vector<std::unique_ptr<p::TWakeSignal>> signals;
  for (int i = 0; i < count; ++i) signals.push_back(std::make_unique<p::TWakeSignal>());
  for (int i = 0; i < count; ++i) {
    auto* thread = new FunctionThread([kind = i % 5, &signal = *signals[i]] {
      ++blocking;
      if (kind == 0) p::Sleep(kTenMinutes);
      if (kind == 1) signal.WaitFor(kTenMinutes);
      if (kind == 2) signal.Wait();
      if (kind == 3) p::Sleep(p::INFINITE);
      if (kind == 4) p::TThread::Synchronize([] {});
    });
    thread->FreeOnTerminate = true;
    thread->Resume();
  }
  while (blocking.load() < count) std::this_thread::yield();
  // Let the last ones reach their wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::int64_t start = MonotonicNanos();
  if (write(1, &start, sizeof start) != sizeof start) return 2;
  p::Application->Terminate();
  p::Application->Run();
  return p::Application->LiveThreadCount() == 0 ? 0 : 3;
}

void BM_ShutdownToExit(benchmark::State& state) {
  std::vector<double> millis;
  for (auto _ : state) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    char self[] = "/proc/self/exe";
    char flag[] = "--shutdown-child";
    std::string count = std::to_string(state.range(0));
    char* argv[] = {self, flag, count.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    std::int64_t start = 0;
    const bool gotStart =
        spawned == 0 && read(pipeFds[0], &start, sizeof start) == sizeof start;
    close(pipeFds[0]);
    int status = 0;
    if (spawned == 0) waitpid(child, &status, 0);
    const std::int64_t end = MonotonicNanos();
    if (!gotStart || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("child failed");
      return;
    }
    millis.push_back(static_cast<double>(end - start) / 1e6);
  }
  std::sort(millis.begin(), millis.end());
  state.counters["median_ms"] = millis[millis.size() / 2];
  state.counters["max_ms"] = millis.back();
}
BENCHMARK(BM_ShutdownToExit)->Arg(30)->Arg(1000)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--shutdown-child") == 0) {
    return ShutdownChild(std::atoi(argv[2]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
