// Ending the application releases every worker that sleeps, waits or
// synchronizes, and refuses what comes after. Each case runs in a child
// process: the application object is one per process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
