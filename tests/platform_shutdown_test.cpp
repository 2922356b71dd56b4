// Ending the application releases every worker that sleeps, waits or
// synchronizes, and refuses what comes after. Each case runs in a child
// process: the application object is one per process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "vercano/platform/Classes.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Package.h"
#include "vercano/platform/Windows.h"
#include "support/FunctionThread.h"

namespace {

namespace p = vercano::platform;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(10);
constexpr p::DWORD kTenMinutes = 600000;

using vercano::testsupport::FunctionThread;

void StartSelfFreeing(std::function<void()> body) {
  auto* thread = new FunctionThread(std::move(body));
  thread->FreeOnTerminate = true;
  thread->Resume();
}

// Ends the child with code when condition does not hold within the deadline.
void Require(const std::function<bool()>& condition, int code, const char* what) {
  const auto end = Clock::now() + kDeadline;
  while (!condition()) {
    if (Clock::now() >= end) {
      std::fprintf(stderr, "child: %s\n", what);
      std::_Exit(code);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

enum class Ending { TerminateThenRun, ShutdownDirectly };

// Ten workers: sleeping or waiting on a signal (for ten minutes or without
// a limit), or synchronizing with a UI thread that does not pump; plus a
// plain thread sleeping. Then the application ends.
[[noreturn]] void TenBlockedWorkersThenEnd(Ending ending) {
  static p::TWakeSignal signals[10];
  static std::atomic<int> blocking{0};
  static std::atomic<int> released{0};
  static std::atomic<bool> plainSleepReturned{false};
  for (int i = 0; i < 10; ++i) {
    StartSelfFreeing([kind = i % 5, &signal = signals[i]] {
      ++blocking;
      try {
        if (kind == 0) p::Sleep(kTenMinutes);
        if (kind == 1) signal.WaitFor(kTenMinutes);
        if (kind == 2) p::TThread::Synchronize([] {});
        if (kind == 3) p::Sleep(p::INFINITE);
        if (kind == 4) signal.Wait();
      } catch (const p::EApplicationShutdown&) {
        ++released;
        throw;
      }
    });
  }
  std::thread plain([] {
    p::Sleep(kTenMinutes);  // not a worker: returns early, raises nothing
    plainSleepReturned = true;
  });
  plain.detach();
  Require([] { return blocking.load() == 10; }, 2, "workers did not start");

  if (ending == Ending::TerminateThenRun) {
    p::Application->Terminate();
    p::Application->Run();
  } else {
    p::Application->Shutdown(std::chrono::milliseconds(kDeadline));
  }
  Require([] { return p::Application->LiveThreadCount() == 0; }, 3, "workers still live");
  Require([] { return released.load() == 10; }, 4, "not every worker was released");
  Require([] { return plainSleepReturned.load(); }, 5, "plain sleep not released");
  std::exit(0);
}

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ShutdownTest, TerminateAndRunReleaseTenBlockedWorkers) {
  EXPECT_EXIT(TenBlockedWorkersThenEnd(Ending::TerminateThenRun), ::testing::ExitedWithCode(0),
              "");
}

TEST_F(ShutdownTest, ShutdownReleasesTenBlockedWorkers) {
  EXPECT_EXIT(TenBlockedWorkersThenEnd(Ending::ShutdownDirectly), ::testing::ExitedWithCode(0),
              "");
}

[[noreturn]] void TerminateFromAWorkerEndsTheLoop() {
  static std::atomic<int> sleeping{0};
  static std::atomic<int> released{0};
  for (int i = 0; i < 5; ++i) {
    StartSelfFreeing([] {
      ++sleeping;
      try {
        p::Sleep(kTenMinutes);
      } catch (const p::EApplicationShutdown&) {
        ++released;
        throw;
      }
    });
  }
  StartSelfFreeing([] {
    while (sleeping.load() < 5) p::Sleep(1);
    p::Application->Terminate();
  });
  p::Application->Run();  // the UI thread waits in the loop until then
  Require([] { return p::Application->LiveThreadCount() == 0; }, 3, "workers still live");
  Require([] { return released.load() == 5; }, 4, "sleepers not released");
  std::exit(0);
}

TEST_F(ShutdownTest, TerminateFromAWorkerEndsRun) {
  EXPECT_EXIT(TerminateFromAWorkerEndsTheLoop(), ::testing::ExitedWithCode(0), "");
}

// After the end every blocking call of a worker raises at once, and the
// queue refuses work.
[[noreturn]] void RefusalsAfterShutdown() {
  p::TWindow window([](const p::MSG&) -> p::LRESULT { return 5; });
  p::Application->Shutdown();
  p::Application->Shutdown();  // again: nothing more happens
  if (p::PostMessageA(window.Handle(), p::WM_USER, 0, 0) != 0) std::_Exit(10);
  if (p::Application->Queue([] {})) std::_Exit(11);
  if (!p::Application->ShuttingDown() || !p::Application->Terminated()) std::_Exit(12);

  static std::atomic<int> refused{0};
  static std::atomic<bool> sendGaveZero{false};
  static std::atomic<bool> done{false};
  static p::TWakeSignal signal;
  static p::HWND handle = window.Handle();
  StartSelfFreeing([] {
    const auto expectRefusal = [](const std::function<void()>& call) {
      try {
        call();
      } catch (const p::EApplicationShutdown&) {
        ++refused;
      }
    };
    expectRefusal([] { p::Sleep(kTenMinutes); });
    expectRefusal([] { p::Sleep(0); });
    expectRefusal([] { signal.WaitFor(kTenMinutes); });
    expectRefusal([] { p::TThread::Synchronize([] {}); });
    sendGaveZero = p::SendMessageA(handle, p::WM_USER, 0, 0) == 0;
    done = true;
  });
  Require([] { return done.load(); }, 13, "worker did not finish");
  if (refused.load() != 4) std::_Exit(14);
  if (!sendGaveZero.load()) std::_Exit(15);
  // On the UI thread a sent message still goes straight to the window.
  if (p::SendMessageA(window.Handle(), p::WM_USER, 0, 0) != 5) std::_Exit(16);
  std::atomic<bool> plainReturned{false};
  std::thread plain([&] {
    p::Sleep(kTenMinutes);
    plainReturned = true;
  });
  Require([&] { return plainReturned.load(); }, 17, "plain sleep after shutdown did not return");
  plain.join();
  std::exit(0);
}

TEST_F(ShutdownTest, WorkersAreRefusedOnceTheApplicationHasEnded) {
  EXPECT_EXIT(RefusalsAfterShutdown(), ::testing::ExitedWithCode(0), "");
}

// How a worker started while the application shuts down blocks.
enum class LateBlock { Sleep, SleepWithoutLimit, SignalWait, Synchronize };

struct LateCase {
  const char* name;
  LateBlock block;
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

// A worker that the shutdown releases starts another before it ends. The
// late one takes its parker after the shutdown has woken every parker and
// is released all the same: Shutdown returns with no worker live.
[[noreturn]] void AWorkerStartedDuringTheShutdownIsReleased(LateBlock block) {
  static LateBlock lateBlock;
  static std::atomic<bool> sleeping{false};
  static std::atomic<bool> lateStarted{false};
  static std::atomic<bool> lateReleased{false};
  static p::TWakeSignal signal;
  lateBlock = block;
  StartSelfFreeing([] {
    sleeping = true;
    try {
      p::Sleep(kTenMinutes);
    } catch (const p::EApplicationShutdown&) {
      StartSelfFreeing([] {
        lateStarted = true;
        try {
          switch (lateBlock) {
            case LateBlock::Sleep: p::Sleep(kTenMinutes); break;
            case LateBlock::SleepWithoutLimit: p::Sleep(p::INFINITE); break;
            case LateBlock::SignalWait: signal.Wait(); break;
            case LateBlock::Synchronize: p::TThread::Synchronize([] {}); break;
          }
        } catch (const p::EApplicationShutdown&) {
          lateReleased = true;
          throw;
        }
      });
      throw;
    }
  });
  Require([] { return sleeping.load(); }, 2, "worker did not start");
  p::Application->Shutdown(std::chrono::milliseconds(kDeadline));
  if (!lateStarted.load()) std::_Exit(3);
  if (p::Application->LiveThreadCount() != 0) std::_Exit(4);
  if (!lateReleased.load()) std::_Exit(5);
  std::exit(0);
}

class LateWorkerTest : public ShutdownTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateWorkerTest, AWorkerStartedDuringTheShutdownIsReleased) {
  EXPECT_EXIT(AWorkerStartedDuringTheShutdownIsReleased(GetParam().block),
              ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, LateWorkerTest,
    ::testing::Values(LateCase{"Sleep", LateBlock::Sleep},
                      LateCase{"SleepWithoutLimit", LateBlock::SleepWithoutLimit},
                      LateCase{"SignalWait", LateBlock::SignalWait},
                      LateCase{"Synchronize", LateBlock::Synchronize}),
    [](const ::testing::TestParamInfo<LateCase>& named) { return std::string(named.param.name); });

// A worker's thread-local clean-up runs after its body has ended and takes
// a while here, so a shutdown that did not wait for the ended workers'
// threads would return before it has run. Only the threads that touch the
// object run its destructor, which reads none of the object: MinGW runs
// it after it has freed the thread's emulated thread-local block, so a
// member read there is a read of freed memory (a flag found cleared made
// a worker's clean-up go uncounted).
std::atomic<int> cleanedUp{0};

struct SlowCleanup {
  bool touched = false;  // written, never read in the destructor
  void Touch() { touched = true; }
  ~SlowCleanup() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++cleanedUp;
  }
};

thread_local SlowCleanup slowCleanup;

// When the workers end: before the only shutdown, or between an earlier
// shutdown and a later call.
enum class EndedWhen { BeforeTheShutdown, AfterAnEarlierShutdown };

[[noreturn]] void ShutdownReturnsOnceTheEndedWorkersAreCleanedUp(EndedWhen when) {
  constexpr int kWorkers = 4;
  if (when == EndedWhen::AfterAnEarlierShutdown) p::Application->Shutdown();
  for (int i = 0; i < kWorkers; ++i) StartSelfFreeing([] { slowCleanup.Touch(); });
  Require([] { return p::Application->LiveThreadCount() == 0; }, 2, "workers did not end");
  p::Application->Shutdown();
  const int seen = cleanedUp.load();
  if (seen != kWorkers) {
    std::fprintf(stderr, "child: %d of %d workers cleaned up\n", seen, kWorkers);
    std::_Exit(3);
  }
  std::exit(0);
}

TEST_F(ShutdownTest, ShutdownJoinsTheWorkersThatEndedBeforeIt) {
  EXPECT_EXIT(ShutdownReturnsOnceTheEndedWorkersAreCleanedUp(EndedWhen::BeforeTheShutdown),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(ShutdownTest, ALaterShutdownJoinsTheWorkersThatEndedSinceTheFirst) {
  EXPECT_EXIT(ShutdownReturnsOnceTheEndedWorkersAreCleanedUp(EndedWhen::AfterAnEarlierShutdown),
              ::testing::ExitedWithCode(0), "");
}

#if defined(_WIN32)
// On Windows the application ends with the last finalization of the Forms
// unit, a package's last step: a worker in Sleep is released then.
[[noreturn]] void FinalizeFormsWithASleepingWorker() {
  static std::atomic<bool> sleeping{false};
  StartSelfFreeing([] {
    sleeping = true;
    try {
      p::Sleep(kTenMinutes);
    } catch (const p::EApplicationShutdown&) {
      std::fputs("worker released at finalization\n", stderr);
      throw;
    }
  });
  Require([] { return sleeping.load(); }, 2, "worker did not start");
  p::UnitInitialization<p::TPlatformUnit::Forms>();
  p::UnitFinalization<p::TPlatformUnit::Forms>();
  std::exit(0);
}

TEST_F(ShutdownTest, TheFormsUnitsLastFinalizationReleasesWorkers) {
  EXPECT_EXIT(FinalizeFormsWithASleepingWorker(), ::testing::ExitedWithCode(0),
              "worker released at finalization");
}
#else
// A normal process exit ends the application too: a worker in Sleep is
// released (and sees the shutdown) before the process goes.
[[noreturn]] void ExitWithASleepingWorker() {
  static std::atomic<bool> sleeping{false};
  StartSelfFreeing([] {
    sleeping = true;
    try {
      p::Sleep(kTenMinutes);
    } catch (const p::EApplicationShutdown&) {
      std::fputs("worker released at exit\n", stderr);
      throw;
    }
  });
  Require([] { return sleeping.load(); }, 2, "worker did not start");
  std::exit(0);
}

TEST_F(ShutdownTest, ProcessExitReleasesWorkers) {
  EXPECT_EXIT(ExitWithASleepingWorker(), ::testing::ExitedWithCode(0), "worker released at exit");
}
#endif

}  // namespace
