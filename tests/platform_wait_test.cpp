// The waits of a worker: a go-ahead that races the start of a wait is never
// lost, a notify wakes only the thread it is meant for, a waiting or
// sleeping thread is not woken by anyone else's wake, and idle workers trim
// the allocator at most once a second yet never leave the last one out.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/FunctionThread.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Classes.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Windows.h"

// When the process trimmed its allocator: the package's calls land here
// before the system's, which this one then calls.
std::mutex trimTimesLock;
std::vector<std::chrono::steady_clock::time_point> trimTimes;

extern "C" int malloc_trim(size_t pad) {
  {
    const std::lock_guard guard(trimTimesLock);
    trimTimes.push_back(std::chrono::steady_clock::now());
  }
  using Trim = int (*)(size_t);
  static const auto system = reinterpret_cast<Trim>(dlsym(RTLD_NEXT, "malloc_trim"));
  return system != nullptr ? system(pad) : 0;
}

namespace {

namespace p = vercano::platform;
using Clock = std::chrono::steady_clock;
using vercano::testsupport::FunctionThread;
using namespace std::chrono_literals;

// A go-ahead flag and the way its two sides use it: the waiting side
// clears it and sleeps until it is set; the setting side sets it and wakes
// the waiting side.
struct GoAheadFlag {
  virtual ~GoAheadFlag() = default;
  virtual void Clear() = 0;
  virtual void Give() = 0;
  virtual void AwaitIt() = 0;
};

// The banner page thread's way: an atomic flag and a wake signal.
class SignalledFlag final : public GoAheadFlag {
 public:
  void Clear() override { flag_.store(false); }
  void Give() override {
    flag_.store(true);
    signal_.Notify();
  }
  void AwaitIt() override {
    while (!flag_.load()) signal_.Wait();
  }

 private:
  std::atomic<bool> flag_{false};
  p::TWakeSignal signal_;
};

// The CGI thread's way: the wakeable flag.
class WakeableFlag final : public GoAheadFlag {
 public:
  void Clear() override { flag_ = false; }
  void Give() override { flag_ = true; }
  void AwaitIt() override {
    while (!flag_) flag_.Wait();
  }

 private:
  vercano::TWakeableFlag flag_;
};

struct RaceCase {
  const char* name;
  std::function<std::unique_ptr<GoAheadFlag>()> make;
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class GoAheadRace : public testing::TestWithParam<RaceCase> {};

// Round after round, the waiting worker clears the flag, says so, and
// waits; the setter gives the go-ahead as soon as it hears, after a spin
// that changes from round to round, so the go-ahead lands before, during
// and after the start of the wait. A lost go-ahead leaves the worker
// asleep for good, which the deadline catches.
TEST_P(GoAheadRace, AGoAheadThatRacesTheStartOfTheWaitIsNeverLost) {
  constexpr int kRounds = 20000;
  const auto flag = GetParam().make();
  std::atomic<int> cleared{-1};  // the round whose flag the worker has cleared
  std::atomic<int> woken{-1};    // the round whose go-ahead the worker has seen
  std::atomic<bool> stop{false};
  auto worker = std::make_unique<FunctionThread>([&] {
    for (int round = 0; round < kRounds && !stop.load(); ++round) {
      flag->Clear();
      cleared.store(round);
      flag->AwaitIt();
      woken.store(round);
    }
  });
  worker->Resume();

  int lost = -1;
  for (int round = 0; round < kRounds && lost < 0; ++round) {
    while (cleared.load() < round) {
    }
    for (int spin = round % 64; spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    flag->Give();
    const auto deadline = Clock::now() + 10s;
    while (woken.load() < round) {
      if (Clock::now() >= deadline) {
        lost = round;
        break;
      }
      std::this_thread::yield();
    }
  }
  if (lost >= 0) {
    // A second go-ahead lets the worker end.
    stop.store(true);
    flag->Give();
  }
  worker->WaitFor();
  EXPECT_EQ(lost, -1) << "the go-ahead of round " << lost << " was lost";
}

INSTANTIATE_TEST_SUITE_P(
    Flags, GoAheadRace,
    testing::Values(RaceCase{"FlagAndWakeSignal", [] { return std::make_unique<SignalledFlag>(); }},
                    RaceCase{"WakeableFlag", [] { return std::make_unique<WakeableFlag>(); }}),
    [](const testing::TestParamInfo<RaceCase>& named) { return std::string(named.param.name); });

// The voluntary context switches of one thread of this process so far: a
// thread that blocks and is woken counts one more each time.
long VoluntarySwitches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while the thread sleeps in the kernel.
bool Asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// Workers blocked in their own waits (untimed signal waits, a timed one,
// sleeps) while another worker is notified again and again: none of them
// is woken, however many wakes go to the other.
TEST(WakeSignalTest, ANotifyWakesOnlyItsOwnWaiter) {
  constexpr int kBystanders = 6;
  constexpr int kWakes = 300;
  struct Bystander {
    p::TWakeSignal signal;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> blocking{false};
    std::unique_ptr<FunctionThread> thread;  // null for a sleeper
  };
  std::array<Bystander, kBystanders> bystanders;
  for (int i = 0; i < kBystanders; ++i) {
    Bystander& b = bystanders[i];
    const int kind = i % 3;
    auto thread = std::make_unique<FunctionThread>([&b, kind] {
      b.tid.store(ThisThreadId());
      // Takes the thread's parker first, so the only sleep after the flag
      // below is the wait itself.
      b.signal.WaitFor(0);
      b.blocking.store(true);
      // Nothing of b is touched after the wait: a sleeper ends only with
      // the application, after this test.
      if (kind == 0) b.signal.Wait();
      if (kind == 1) b.signal.WaitFor(600000);
      if (kind == 2) p::Sleep(600000);
    });
    if (kind == 2) {
      thread->FreeOnTerminate = true;
      thread.release()->Resume();
    } else {
      b.thread = std::move(thread);
      b.thread->Resume();
    }
  }

  p::TWakeSignal signal;
  std::atomic<bool> stop{false};
  std::atomic<int> wakes{0};
  auto notified = std::make_unique<FunctionThread>([&] {
    while (!stop.load()) {
      signal.Wait();
      wakes.fetch_add(1);
    }
  });
  notified->Resume();

  // A bystander that has raised its flag and sleeps is blocked in its
  // wait, and its switch into the wait has been counted.
  const auto deadline = Clock::now() + 10s;
  for (Bystander& b : bystanders) {
    while (!(b.blocking.load() && Asleep(b.tid.load())) && Clock::now() < deadline)
      std::this_thread::yield();
  }
  // A wait that lasts (100 ms) wakes its own thread once, to give its
  // unused memory back, and one idle thread may be woken once more, within
  // a second, for the allocator's trim it was handed: the bystanders are
  // watched once those wakes are behind them.
  const auto idleWakesDone = Clock::now() + 1250ms;
  while (Clock::now() < idleWakesDone) std::this_thread::yield();
  for (Bystander& b : bystanders) {
    while (!Asleep(b.tid.load()) && Clock::now() < deadline) std::this_thread::yield();
  }
  std::array<long, kBystanders> before{};
  for (bool settled = false; !settled && Clock::now() < deadline;) {
    for (int i = 0; i < kBystanders; ++i) before[i] = VoluntarySwitches(bystanders[i].tid.load());
    const int seen = wakes.load();
    signal.Notify();
    while (wakes.load() == seen && Clock::now() < deadline) std::this_thread::yield();
    settled = true;
    for (int i = 0; i < kBystanders; ++i)
      settled = settled && VoluntarySwitches(bystanders[i].tid.load()) == before[i];
  }

  for (int k = 0; k < kWakes; ++k) {
    const int seen = wakes.load();
    signal.Notify();
    while (wakes.load() == seen && Clock::now() < deadline) std::this_thread::yield();
  }
  EXPECT_GE(wakes.load(), kWakes);
  for (int i = 0; i < kBystanders; ++i) {
    EXPECT_EQ(VoluntarySwitches(bystanders[i].tid.load()), before[i])
        << "bystander " << i << " was woken by another thread's notifies";
  }

  stop.store(true);
  signal.Notify();
  notified->WaitFor();
  // The sleepers are left to the shutdown at exit, which releases them.
  for (Bystander& b : bystanders) {
    if (!b.thread) continue;
    b.signal.Notify();
    b.thread->WaitFor();
  }
}


std::vector<Clock::time_point> TrimsSince(Clock::time_point start) {
  const std::lock_guard guard(trimTimesLock);
  std::vector<Clock::time_point> since;
  for (const auto at : trimTimes) {
    if (at >= start) since.push_back(at);
  }
  return since;
}

// Workers go idle one after another, each once the one before has waited
// long enough to count as idle: the allocator is trimmed at most once a
// second however many go idle, and still after the last one's wait began
// (a trim the spacing put off is made once it is due).
TEST(IdleMemoryTest, IdleWorkersTrimAtMostOnceASecondAndTheLastStillGetsOne) {
  constexpr int kWorkers = 12;
  const auto start = Clock::now();
  std::vector<std::unique_ptr<p::TWakeSignal>> signals;
  std::vector<std::unique_ptr<FunctionThread>> workers;
  std::atomic<bool> stop{false};
  std::atomic<Clock::time_point::rep> lastWaitBegan{0};
  for (int i = 0; i < kWorkers; ++i) {
    signals.push_back(std::make_unique<p::TWakeSignal>());
    workers.push_back(std::make_unique<FunctionThread>([&, &signal = *signals.back()] {
      lastWaitBegan.store(Clock::now().time_since_epoch().count());
      while (!stop.load()) signal.Wait();
    }));
    workers.back()->Resume();
    // Past the 100 ms after which a wait counts as idle.
    std::this_thread::sleep_for(150ms);
  }
  const Clock::time_point lastBegan{Clock::duration(lastWaitBegan.load())};
  const auto deadline = Clock::now() + 10s;
  std::vector<Clock::time_point> trims = TrimsSince(start);
  while ((trims.empty() || trims.back() < lastBegan) && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    trims = TrimsSince(start);
  }
  ASSERT_FALSE(trims.empty()) << "no idle worker trimmed the allocator";
  EXPECT_GE(trims.back(), lastBegan) << "the last worker to go idle was never covered by a trim";
  for (std::size_t i = 1; i < trims.size(); ++i) {
    // Timed as each call came in: a little less than the spacing apart at worst.
    EXPECT_GE(trims[i] - trims[i - 1], 900ms) << "trims " << i - 1 << " and " << i;
  }

  stop.store(true);
  for (std::size_t i = 0; i < workers.size(); ++i) {
    signals[i]->Notify();
    workers[i]->WaitFor();
  }
}

}  // namespace
