// The application's loop on the GTK main loop: queued work, posted and
// sent messages, waits and wakes, modal and foreign loops, and the end of
// the application.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/GtkTest.h"
#include "support/Desktop.h"
#include "support/Event.h"
#include "support/FunctionThread.h"
#include "vercano/platform/Classes.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Windows.h"

namespace vercano::gtktest {
namespace {

using namespace std::chrono_literals;
using Worker = vercano::testsupport::FunctionThread;

TEST(GtkLoopTest, InstallsOnceAndReplacesTheHeadlessBackend) {
  vercano::gtk::TGtkBackend& desktop = Desktop();
  EXPECT_EQ(&p::Application->Backend(), static_cast<p::TApplicationBackend*>(&desktop));
  EXPECT_EQ(vercano::gtk::TGtkBackend::Current(), &desktop);
  EXPECT_THROW(vercano::gtk::TGtkBackend::Install(), p::Exception);
}

TEST(GtkLoopTest, HandleMessageTakesWorkQueuedFromAWorker) {
  Desktop();
  p::Application->ProcessMessages();
  std::atomic<bool> ranOnUi{false};
  std::thread worker([&] {
    p::Application->Queue([&] { ranOnUi.store(p::Application->IsUIThread()); });
  });
  const Watchdog watchdog;
  // One queued call, one HandleMessage: it waits in the GTK loop until the
  // work arrives and returns once it has run.
  p::Application->HandleMessage();
  worker.join();
  EXPECT_TRUE(ranOnUi.load());
}

TEST(GtkLoopTest, SynchronizeSendAndPostReachTheUiThroughTheGtkLoop) {
  Desktop();
  struct Seen {
    std::atomic<int> sent{0};
    std::atomic<int> posted{0};
    std::atomic<bool> sentOnUi{false};
  } seen;
  p::Application->SetWindowProcedure([&](const p::MSG& msg) -> p::LRESULT {
    if (msg.message == p::WM_USER) {
      seen.sentOnUi.store(p::Application->IsUIThread());
      seen.sent.fetch_add(1);
      return static_cast<p::LRESULT>(msg.wParam + msg.lParam);
    }
    if (msg.message == p::WM_USER + 1) seen.posted.fetch_add(1);
    return 0;
  });
  std::atomic<bool> synchronizedOnUi{false};
  std::atomic<p::LRESULT> sendResult{0};
  std::atomic<bool> workerDone{false};
  Worker* worker = new Worker([&] {
    p::TThread::Synchronize([&] { synchronizedOnUi.store(p::Application->IsUIThread()); });
    sendResult.store(p::SendMessageA(p::Application->Handle(), p::WM_USER, 40, 2));
    p::PostMessageA(p::Application->Handle(), p::WM_USER + 1, 0, 0);
    workerDone.store(true);
  });
  worker->FreeOnTerminate = true;
  worker->Resume();
  EXPECT_TRUE(PumpUntil([&] { return workerDone.load() && seen.posted.load() == 1; }));
  EXPECT_TRUE(synchronizedOnUi.load());
  EXPECT_TRUE(seen.sentOnUi.load());
  EXPECT_EQ(seen.sent.load(), 1);
  EXPECT_EQ(sendResult.load(), 42);
  EXPECT_TRUE(PumpUntil([] { return p::Application->LiveThreadCount() == 0; }));
  p::Application->SetWindowProcedure(nullptr);
}

TEST(GtkLoopTest, ProcessMessagesRunsWhatTheMainLoopHasReady) {
  Desktop();
  bool idleRan = false;
  g_idle_add(
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &idleRan);
  bool queuedRan = false;
  p::Application->Queue([&] { queuedRan = true; });
  p::Application->ProcessMessages();
  EXPECT_TRUE(idleRan);
  EXPECT_TRUE(queuedRan);
}

TEST(GtkLoopTest, WaitForWorkEndsOnAWakeFromAnotherThread) {
  Desktop();
  p::Application->ProcessMessages();
  const Watchdog watchdog;
  for (int round = 0; round < 20; ++round) {
    // Only a wait that missed the wake runs to the deadline; the time
    // taken shows which ended it, well before the watchdog would.
    const auto started = std::chrono::steady_clock::now();
    std::thread waker([] { p::Application->Backend().Wake(); });
    p::Application->Backend().WaitForWork(started + 8s);
    const auto took = std::chrono::steady_clock::now() - started;
    waker.join();
    ASSERT_LT(took, 6s) << "round " << round;
  }
}

TEST(GtkLoopTest, WaitForWorkEndsAtItsDeadlineWithoutAWake) {
  Desktop();
  p::Application->ProcessMessages();
  const Watchdog watchdog;
  const auto started = std::chrono::steady_clock::now();
  p::Application->Backend().WaitForWork(started + 50ms);
  // Far above the deadline, for a loaded machine; a wait that ignored it
  // would run into the watchdog instead.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(GtkLoopTest, ApplicationWindowIsARealizedWindowThatIsNeverShown) {
  GtkWidget* window = Desktop().ApplicationWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(gtk_widget_get_realized(window));
  EXPECT_NE(gtk_widget_get_window(window), nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(window));
}

TEST(GtkLoopTest, TheQueueIsHandledUnderTheHostsOwnGtkMain) {
  Desktop();
  std::atomic<bool> synchronized{false};
  Worker* worker = new Worker([&] {
    p::TThread::Synchronize([&] {
      synchronized.store(p::Application->IsUIThread());
      gtk_main_quit();
    });
  });
  worker->FreeOnTerminate = true;
  worker->Resume();
  const Watchdog watchdog;
  gtk_main();
  EXPECT_TRUE(synchronized.load());
  EXPECT_TRUE(PumpUntil([] { return p::Application->LiveThreadCount() == 0; }));
}

TEST(GtkLoopTest, TerminateInsideANestedLoopStillEndsRun) {
  // Run shuts the application down: in a process of its own.
  EXPECT_EXIT(
      {
        Desktop();
        // A GTK handler that runs a nested loop (as a modal dialog does)
        // while Run waits: the nested loop takes the wake of the
        // Terminate, and Run must still see it once the handler is done.
        g_idle_add_once([](gpointer) {
          GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
          std::thread terminator([] { p::Application->Terminate(); });
          terminator.join();
          g_timeout_add(
              50,
              [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
              },
              nested);
          g_main_loop_run(nested);
          g_main_loop_unref(nested);
        }, nullptr);
        const Watchdog watchdog;
        p::Application->Run();
        std::_Exit(p::Application->ShuttingDown() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GtkLoopTest, RunEndsOnTerminateAndReleasesSleepingWorkers) {
  EXPECT_EXIT(
      {
        Desktop();
        static std::atomic<bool> released{false};
        Worker* sleeper = new Worker([] {
          p::TThread::Synchronize([] { p::Application->Terminate(); });
          try {
            for (;;) p::Sleep(60000);
          } catch (const p::EApplicationShutdown&) {
            released.store(true);
            throw;
          }
        });
        sleeper->FreeOnTerminate = true;
        sleeper->Resume();
        const Watchdog watchdog;
        p::Application->Run();
        if (!released.load()) std::_Exit(5);
        if (p::Application->LiveThreadCount() != 0) std::_Exit(6);
        // Once shut down, queued work is refused.
        std::_Exit(p::Application->Queue([] {}) ? 7 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vercano::gtktest
