// Worker threads: start, Synchronize, self-freeing with safe references,
// end-of-thread notification, wake signals, component ownership.
#include <ostream>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Event.h"
#include "support/FunctionThread.h"
#include "support/UiPump.h"
#include "vercano/platform/Classes.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Windows.h"

namespace {

namespace p = vercano::platform;
using vercano::testsupport::PumpUntil;

using vercano::testsupport::Event;
using vercano::testsupport::FunctionThread;

TEST(ThreadTest, BodyStartsOnlyOnResumeAndRunsOnItsOwnThread) {
  std::atomic<bool> ran{false};
  std::atomic<bool> sawItself{false};
  auto thread = std::make_unique<FunctionThread>([&](FunctionThread& self) {
    sawItself = p::TThread::Current() == &self && !p::Application->IsUIThread();
    ran = true;
  });
  EXPECT_FALSE(ran.load());
  thread->Resume();
  thread->Resume();  // a second start does nothing
  thread->WaitFor();
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(sawItself.load());
  EXPECT_EQ(p::TThread::Current(), nullptr);
}

TEST(ThreadTest, TerminateOnlySetsTheFlagTheBodyReads) {
  Event started;
  auto thread = std::make_unique<FunctionThread>([&](FunctionThread& self) {
    started.Set();
    while (!self.Terminated()) std::this_thread::yield();
    self.value = 7;
  });
  thread->Resume();
  ASSERT_TRUE(started.Wait());
  thread->Terminate();
  thread->WaitFor();
  EXPECT_EQ(thread->value.load(), 7);
}

TEST(ThreadTest, SynchronizeRunsInOrderOnTheUIThreadAfterEarlierPosts) {
  std::vector<std::string> log;  // touched on the UI thread only
  std::atomic<bool> allOnUI{true};
  p::TWindow window([&](const p::MSG& msg) -> p::LRESULT {
    log.push_back("post " + std::to_string(msg.wParam));
    return 0;
  });
  auto thread = std::make_unique<FunctionThread>([&](FunctionThread&) {
    for (int i = 0; i < 50; ++i) {
      p::PostMessageA(window.Handle(), p::WM_USER, static_cast<p::WPARAM>(i), 0);
      p::TThread::Synchronize([&, i] {
        if (!p::Application->IsUIThread()) allOnUI = false;
        log.push_back("sync " + std::to_string(i));
      });
    }
  });
  thread->Resume();
  ASSERT_TRUE(PumpUntil([&] { return log.size() == 100; }));
  thread->WaitFor();
  EXPECT_TRUE(allOnUI.load());
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(log[2 * i], "post " + std::to_string(i));
    EXPECT_EQ(log[2 * i + 1], "sync " + std::to_string(i));
  }
}

// A worker's wait that lasts long enough to count as idle goes on in a
// second, untimed wait; the UI thread's run of the call must still end it,
// and so must a wake signal's Notify. Each row keeps the waker away until
// the worker's wait is well past that point.
TEST(ThreadTest, AWaitThatOutlastsTheIdleTimeStillEndsOnItsWake) {
  const struct {
    const char* name;
    bool synchronize;  // else a wake signal without a deadline
  } rows[] = {{"Synchronize", true}, {"wake signal", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (int round = 0; round < 5; ++round) {
      Event waiting;
      std::atomic<bool> ended{false};
      p::TWakeSignal signal;
      auto thread = std::make_unique<FunctionThread>([&](FunctionThread&) {
        waiting.Set();
        if (row.synchronize)
          p::TThread::Synchronize([] {});
        else
          signal.Wait();
        ended = true;
      });
      thread->Resume();
      ASSERT_TRUE(waiting.Wait());
      // Three idle times: the worker's first, timed wait has run out.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (!row.synchronize) signal.Notify();
      EXPECT_TRUE(PumpUntil([&] { return ended.load(); })) << "round " << round;
      thread->WaitFor();
    }
  }
}

TEST(ThreadTest, SynchronizeRaisesOnTheWorkerWhatTheMethodRaised) {
  std::atomic<int> caughtCode{0};
  std::string caughtMessage;
  std::atomic<bool> caughtForeign{false};
  std::atomic<bool> workerContinued{false};
  auto thread = std::make_unique<FunctionThread>([&](FunctionThread&) {
    try {
      p::TThread::Synchronize([] { throw p::EInOutError("disk on fire", 28); });
    } catch (const p::EInOutError& error) {
      caughtCode = error.ErrorCode;
      caughtMessage = error.Message();
    }
    try {
      p::TThread::Synchronize([] { throw 42; });
    } catch (int value) {
      caughtForeign = value == 42;
    }
    workerContinued = true;
  });
  thread->Resume();
  ASSERT_TRUE(PumpUntil([&] { return workerContinued.load(); }));
  thread->WaitFor();
  EXPECT_EQ(caughtCode.load(), 28);
  EXPECT_EQ(caughtMessage, "disk on fire");
  EXPECT_TRUE(caughtForeign.load());
}

TEST(ThreadTest, SynchronizeOnTheUIThreadRunsInline) {
  bool ran = false;
  p::TThread::Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);  // nothing was pumped
  EXPECT_THROW(p::TThread::Synchronize([] { throw p::Exception("inline"); }), p::Exception);
}

TEST(ThreadTest, WaitForOnTheUIThreadServesTheBodysSynchronize) {
  std::atomic<bool> synchronized{false};
  auto thread = std::make_unique<FunctionThread>([&](FunctionThread&) {
    p::TThread::Synchronize([&] { synchronized = true; });
  });
  thread->Resume();
  thread->WaitFor();  // would deadlock if it did not handle the call
  EXPECT_TRUE(synchronized.load());
}

// Who waits for a worker's end off the UI thread.
struct OffUIWaiter {
  const char* name;
  // Runs wait on a thread of this kind and returns once that has returned.
  std::function<void(const std::function<void()>& wait)> runOn;
  friend void PrintTo(const OffUIWaiter& c, std::ostream* os) { *os << c.name; }
};

class WaitForOffTheUIThreadTest : public ::testing::TestWithParam<OffUIWaiter> {};

// A waiter off the UI thread blocks until the body has ended, which only
// the go-ahead given after the waiter has begun lets happen.
TEST_P(WaitForOffTheUIThreadTest, ReturnsOnceTheBodyHasEnded) {
  Event goAhead;
  std::atomic<bool> bodyEnded{false};
  auto awaited = std::make_unique<FunctionThread>([&](FunctionThread&) {
    goAhead.Wait();
    bodyEnded = true;
  });
  awaited->Resume();
  Event waiting;
  std::atomic<bool> endSeenOnReturn{false};
  std::thread releaser([&] {
    if (waiting.Wait()) goAhead.Set();
  });
  GetParam().runOn([&] {
    waiting.Set();
    awaited->WaitFor();
    endSeenOnReturn = bodyEnded.load();
  });
  releaser.join();
  EXPECT_TRUE(endSeenOnReturn.load()) << "WaitFor returned before the body ended";
  awaited->WaitFor();
}

INSTANTIATE_TEST_SUITE_P(
    Waiters, WaitForOffTheUIThreadTest,
    ::testing::Values(OffUIWaiter{"AnotherWorker",
                                  [](const std::function<void()>& wait) {
                                    auto waiter = std::make_unique<FunctionThread>(wait);
                                    waiter->Resume();
                                    waiter->WaitFor();
                                  }},
                      OffUIWaiter{"APlainThread",
                                  [](const std::function<void()>& wait) {
                                    std::thread waiter(wait);
                                    waiter.join();
                                  }}),
    [](const ::testing::TestParamInfo<OffUIWaiter>& param) { return std::string(param.param.name); });

// What the end-of-thread notification saw.
struct TerminationProbe {
  std::atomic<int> calls{0};
  std::atomic<bool> onUIThread{false};
  std::atomic<p::TObject*> sender{nullptr};
  void Handler(p::TObject* from) {
    onUIThread = p::Application->IsUIThread();
    sender = from;
    ++calls;
  }
};

TEST(ThreadTest, FreeOnTerminateObjectIsGoneAndItsReferenceEmpty) {
  std::atomic<bool> destroyed{false};
  Event release;
  auto* thread = new FunctionThread([&](FunctionThread& self) {
    self.value = 5;
    ASSERT_TRUE(release.Wait());
  }, &destroyed);
  thread->FreeOnTerminate = true;
  TerminationProbe probe;
  thread->OnTerminate = p::TNotifyEvent::Bind<&TerminationProbe::Handler>(&probe);
  const p::TThreadRef<FunctionThread> ref = thread->Ref<FunctionThread>();
  thread->Resume();
  {
    auto access = ref.Lock();
    ASSERT_TRUE(access);
    EXPECT_EQ(access.get(), thread);
  }
  release.Set();
  // The reference empties before the object is deleted (no access may
  // hold it then): the deletion is waited for, and the reference is empty
  // by then.
  ASSERT_TRUE(PumpUntil([&] { return destroyed.load(); }));
  EXPECT_FALSE(ref.Alive());
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_TRUE(probe.onUIThread.load());
  EXPECT_EQ(probe.sender.load(), static_cast<p::TObject*>(thread));
  EXPECT_TRUE(PumpUntil([] { return p::Application->LiveThreadCount() == 0; }));
}

TEST(ThreadTest, ReferencesStaySafeWhileManySelfFreeingThreadsEnd) {
  constexpr int kThreads = 40;
  std::vector<p::TThreadRef<FunctionThread>> refs;
  std::vector<std::atomic<bool>> flags(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    auto* thread = new FunctionThread([](FunctionThread& self) {
      for (int k = 0; k < 200; ++k) self.value.fetch_add(1);
    }, &flags[i]);
    thread->FreeOnTerminate = true;
    refs.push_back(thread->Ref<FunctionThread>());
    thread->Resume();
  }
  // Touch every object through its reference while they end; ASan and TSan
  // see any access to a freed one.
  ASSERT_TRUE(PumpUntil([&] {
    int alive = 0;
    for (const auto& ref : refs) {
      if (auto access = ref.Lock()) {
        ++alive;
        EXPECT_LE(access->value.load(), 200);
      }
    }
    return alive == 0;
  }));
  for (const auto& flag : flags) EXPECT_TRUE(flag.load());
  EXPECT_TRUE(PumpUntil([] { return p::Application->LiveThreadCount() == 0; }));
}

TEST(ThreadTest, AThreadNeverStartedGivesAnEmptyReferenceOnceDeleted) {
  auto thread = std::make_unique<FunctionThread>([](FunctionThread&) {});
  const auto ref = thread->Ref();
  EXPECT_TRUE(ref.Alive());
  thread.reset();
  EXPECT_FALSE(ref.Alive());
  EXPECT_TRUE(p::TThreadRef<p::TThread>().Empty());
}

// Each way a body can end by an exception: quietly, with the notification
// and the object freed.
struct Ending {
  const char* name;
  std::function<void()> raise;
  // Named in test listings by its case name, not by its bytes.
  friend void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }
};

class ExceptionLeavingBodyTest : public ::testing::TestWithParam<Ending> {};

TEST_P(ExceptionLeavingBodyTest, EndsTheThreadQuietly) {
  std::atomic<bool> destroyed{false};
  auto* thread = new FunctionThread([raise = GetParam().raise](FunctionThread&) { raise(); },
                                    &destroyed);
  thread->FreeOnTerminate = true;
  TerminationProbe probe;
  thread->OnTerminate = p::TNotifyEvent::Bind<&TerminationProbe::Handler>(&probe);
  const auto ref = thread->Ref();
  thread->Resume();
  ASSERT_TRUE(PumpUntil([&] { return destroyed.load() && !ref.Alive(); }));
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_TRUE(probe.onUIThread.load());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ExceptionLeavingBodyTest,
    ::testing::Values(Ending{"FrameworkException", [] { throw p::Exception("failed"); }},
                      Ending{"StandardException", [] { throw std::runtime_error("failed"); }},
                      Ending{"OtherType", [] { throw 17; }},
                      Ending{"Shutdown", [] { throw p::EApplicationShutdown(); }},
                      Ending{"Returns", [] {}}),
    [](const ::testing::TestParamInfo<Ending>& param) { return std::string(param.param.name); });

TEST(ThreadTest, AFailingNotificationStillFreesTheThread) {
  std::atomic<bool> destroyed{false};
  struct Thrower {
    void Handler(p::TObject*) { throw p::Exception("handler failed"); }
  } thrower;
  auto* thread = new FunctionThread([](FunctionThread&) {}, &destroyed);
  thread->FreeOnTerminate = true;
  thread->OnTerminate = p::TNotifyEvent::Bind<&Thrower::Handler>(&thrower);
  thread->Resume();
  EXPECT_TRUE(PumpUntil([&] { return destroyed.load(); }));
}

TEST(ThreadTest, WaitForRefusesSelfFreeingThreads) {
  auto thread = std::make_unique<FunctionThread>([](FunctionThread&) {});
  thread->FreeOnTerminate = true;
  EXPECT_THROW(thread->WaitFor(), p::EThread);
}

TEST(WakeSignalTest, NotifyEndsAWaitInProgress) {
  p::TWakeSignal signal;
  Event waiting;
  std::atomic<int> result{-1};
  auto thread = std::make_unique<FunctionThread>([&](FunctionThread&) {
    waiting.Set();
    result = signal.WaitFor(600000) ? 1 : 0;  // ten minutes: only Notify ends it in time
  });
  thread->Resume();
  ASSERT_TRUE(waiting.Wait());
  signal.Notify();
  ASSERT_TRUE(PumpUntil([&] { return result.load() != -1; }));
  thread->WaitFor();
  EXPECT_EQ(result.load(), 1);
}

TEST(WakeSignalTest, ANotifyBeforeTheWaitIsTakenOnce) {
  p::TWakeSignal signal;
  signal.Notify();
  signal.Notify();
  EXPECT_TRUE(signal.WaitFor(600000));  // at once
  EXPECT_FALSE(signal.WaitFor(1));      // both were taken
}

TEST(WakeSignalTest, NotifiesFromManyThreadsAreNotLost) {
  p::TWakeSignal signal;
  std::atomic<int> wakes{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> waiterDone{false};
  // The waiter waits at least once: a thread that starts only after every
  // notify and the stop still finds the notifies kept for it.
  auto waiter = std::make_unique<FunctionThread>([&](FunctionThread&) {
    do {
      if (signal.WaitFor(600000)) ++wakes;
    } while (!stop.load());
    waiterDone = true;
  });
  waiter->Resume();
  std::vector<std::thread> notifiers;
  for (int i = 0; i < 4; ++i)
    notifiers.emplace_back([&] {
      for (int k = 0; k < 500; ++k) signal.Notify();
    });
  for (auto& t : notifiers) t.join();
  // The flag, then the notify: the waiter must see it well before its
  // ten-minute wait would end on its own.
  stop = true;
  signal.Notify();
  ASSERT_TRUE(PumpUntil([&] { return waiterDone.load(); }));
  waiter->WaitFor();
  EXPECT_GE(wakes.load(), 1);
}

TEST(SleepTest, SleepBlocksForAtLeastItsCount) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  p::Sleep(15);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(15));

  std::atomic<bool> slept{false};
  auto worker = std::make_unique<FunctionThread>([&](FunctionThread&) {
    const auto begin = Clock::now();
    p::Sleep(15);
    slept = Clock::now() - begin >= std::chrono::milliseconds(15);
  });
  worker->Resume();
  worker->WaitFor();
  EXPECT_TRUE(slept.load());
}

// Components.
class CountedComponent : public p::TComponent {
 public:
  CountedComponent(p::TComponent* owner, std::atomic<int>& alive)
      : p::TComponent(owner), alive_(alive) {
    ++alive_;
  }
  ~CountedComponent() override { --alive_; }

 private:
  std::atomic<int>& alive_;
};

TEST(ComponentTest, OwnedComponentsAreDestroyedWithTheirOwner) {
  std::atomic<int> alive{0};
  auto owner = std::make_unique<CountedComponent>(nullptr, alive);
  auto* child = new CountedComponent(owner.get(), alive);
  new CountedComponent(child, alive);  // a grandchild
  new CountedComponent(owner.get(), alive);
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(child->ComponentCount(), 1);
  EXPECT_EQ(child->Owner(), owner.get());
  EXPECT_EQ(alive.load(), 4);
  owner.reset();
  EXPECT_EQ(alive.load(), 0);
}

TEST(ComponentTest, ADestroyedComponentLeavesItsOwnersList) {
  std::atomic<int> alive{0};
  CountedComponent owner(nullptr, alive);
  auto* first = new CountedComponent(&owner, alive);
  first->Name = "first";
  auto* second = new CountedComponent(&owner, alive);
  second->Name = "second";
  delete first;
  std::vector<std::string> names;
  owner.ForEachComponent([&](p::TComponent& c) { names.push_back(c.Name); });
  EXPECT_EQ(names, std::vector<std::string>{"second"});
}

TEST(ComponentTest, AWorkerMayCreateAndDestroyApplicationComponentsWhileTheUIWalksThem) {
  std::atomic<int> alive{0};
  const int before = p::Application->ComponentCount();
  auto worker = std::make_unique<FunctionThread>([&](FunctionThread&) {
    for (int i = 0; i < 2000; ++i) {
      delete new CountedComponent(p::Application, alive);
    }
  });
  worker->Resume();
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    worker->WaitFor();
    finished = true;
  });
  int wrongOwner = 0;
  while (!finished.load()) {
    p::Application->ForEachComponent([&](p::TComponent& c) {
      if (c.Owner() != p::Application) ++wrongOwner;
    });
  }
  watcher.join();
  EXPECT_EQ(wrongOwner, 0);
  EXPECT_EQ(alive.load(), 0);
  EXPECT_EQ(p::Application->ComponentCount(), before);
}

}  // namespace
