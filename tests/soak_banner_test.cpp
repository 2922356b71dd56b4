// Long runs of the banner page thread's life: a thousand threads created,
// started, stopped and ended one after the other, and two hundred
// components destroyed while their thread's GET waits for the server. Run
// under AddressSanitizer they must leave no leak and no report; whatever
// runs them, nothing may be left behind (threads, clients, the hook) and no
// report may reach a component that is gone. VERCANO_SOAK_SCALE scales the
// counts down (e.g. 0.1 in the sanitizer builds of CI).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reliability_support.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/HiloBanner.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Http.h"
#include "vercano/webbanner.h"

namespace vercano {
namespace {

namespace p = platform;
namespace ts = testsupport;
using namespace std::chrono_literals;

int FetchClientsAlive() {
  int count = 0;
  p::Application->ForEachComponent([&](p::TComponent& component) {
    if (dynamic_cast<p::TNMHTTP*>(&component) != nullptr) ++count;
  });
  return count;
}

struct Reports {
  void OnLoad(p::TObject* sender) {
    ++count;
    last = sender;
  }
  void OnEnd(p::TObject*) { ++ended; }
  int count = 0;
  int ended = 0;
  p::TObject* last = nullptr;
};

// In a child of its own, like the next test: a process that forks must
// have no other thread, and ending threads may still be on their way out.
TEST(BannerSoak, ThreadsAreCreatedStartedStoppedAndEndedAThousandTimes) {
  const int cycles = reliability::SoakCount(1000);
  const auto outcome = reliability::RunInChild([cycles](reliability::ChildChecks& check) {
    ts::LoopbackServer server;
    ts::TempDir dir;
    server.SetReply("/page", ts::Reply::Ok("<p>soak</p>"));
    const std::string page = dir.File("page.html").string();
    Reports reports;

    for (int i = 0; i < cycles; ++i) {
      const std::string cycle = "cycle " + std::to_string(i) + ": ";
      auto* thread = new THiloBanner(server.Url("/page"), 0, page);
      const auto ref = thread->Ref<THiloBanner>();
      thread->SetAlfinalizar(p::TNotifyEvent::Bind<&Reports::OnLoad>(&reports));
      thread->OnTerminate = p::TNotifyEvent::Bind<&Reports::OnEnd>(&reports);
      thread->Resume();

      if (!check.Expect(ts::PumpUntil([&] { return reports.count == i + 1; }), cycle + "no page") ||
          !check.Expect(reports.last == thread, cycle + "reported with another sender")) {
        return;
      }
      // Stopped after its page: the thread ends at the first reload that
      // comes while it waits (one given during the pause is wiped out).
      if (auto t = ref.Lock()) t->Terminar();
      const bool ended = ts::PumpUntil([&] {
        if (auto t = ref.Lock()) {
          t->VuelveACargar();
          return false;
        }
        return reports.ended == i + 1;
      });
      if (!check.Expect(ended, cycle + "the thread did not end")) return;
    }

    check.Expect(reports.count == cycles, "pages reported: " + std::to_string(reports.count));
    check.Expect(server.RequestCount() == static_cast<std::size_t>(cycles),
                 "requests: " + std::to_string(server.RequestCount()));
    check.Expect(ts::PumpUntil([] { return p::Application->LiveThreadCount() == 0; }),
                 "threads still live");
    check.Expect(FetchClientsAlive() == 0, "HTTP clients left");
    check.Expect(p::Application->Watchers.Count() == 0, "an ended thread's hook is left");
    check.Expect(reliability::ReadWhole(page) == std::string(THiloBanner::PageHead) +
                                                     "<p>soak</p>" +
                                                     std::string(THiloBanner::PageTail) + "\r\n",
                 "the page file is not the last page");
  }, 600s);
  for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
  EXPECT_TRUE(outcome.ExitedZero()) << outcome.Describe();
}

// A component that counts its notifications in a counter that outlives
// it, and tells which thread it started.
class CountingWeb : public VercanoWeb {
 public:
  CountingWeb(std::atomic<int>& notified) : VercanoWeb(nullptr), notified_(notified) {}
  p::TThreadRef<THiloBanner> Hilo() const { return FHilo; }

 protected:
  void HazAlNotificarCarga() override { notified_.fetch_add(1); }

 private:
  std::atomic<int>& notified_;
};

// Holds each GET until the test lets it through.
class ReplyGate {
 public:
  void Release(std::size_t upTo) {
    {
      std::lock_guard guard(lock_);
      released_ = upTo;
    }
    changed_.notify_all();
  }
  // The index-th request (from 0) waits until it is released.
  void Wait(std::size_t index) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, 20s, [&] { return released_ > index; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t released_ = 0;
};

// A component destroyed while its GET waits for the reply ends its thread:
// the fetch is given up, nothing is stored or reported, and the thread
// frees itself, also when hundreds go one after the other.
TEST(BannerSoak, ComponentsDestroyedMidFetchEndTheirThreads) {
  const int components = reliability::SoakCount(200);
  const auto outcome = reliability::RunInChild([components](reliability::ChildChecks& check) {
    ts::LoopbackServer server;
    ts::TempDir dir;
    auto gate = std::make_shared<ReplyGate>();
    auto arrived = std::make_shared<std::atomic<std::size_t>>(0);
    server.SetHandler("/page", [gate, arrived](const ts::RecordedRequest&) {
      gate->Wait(arrived->fetch_add(1));
      return ts::Reply::Ok("<p>late</p>");
    });
    std::atomic<int> notified{0};
    std::vector<p::TThreadRef<THiloBanner>> threads;

    for (int i = 0; i < components; ++i) {
      const std::filesystem::path page = dir.File("page" + std::to_string(i) + ".html");
      auto web = std::make_unique<CountingWeb>(notified);
      web->SetDireccion(server.Url("/page"));
      web->CargarImagen(page.string());
      threads.push_back(web->Hilo());
      if (!check.Expect(server.WaitForRequests(static_cast<std::size_t>(i) + 1),
                        "no GET for component " + std::to_string(i))) {
        break;
      }
      web.reset();  // while its GET waits for the reply
      if (!check.Expect(ts::PumpUntil([&] { return !threads.back().Alive(); }),
                        "the thread of component " + std::to_string(i) + " did not end")) {
        break;
      }
      gate->Release(static_cast<std::size_t>(i) + 1);
      check.Expect(!std::filesystem::exists(page),
                   "the page of component " + std::to_string(i) + " was stored");
    }
    gate->Release(static_cast<std::size_t>(components) + 1);
    ts::PumpUntil([] { return false; }, 300ms);  // a report still on its way would land here

    check.Expect(notified.load() == 0,
                 std::to_string(notified.load()) + " notifications reached destroyed components");
    check.Expect(FetchClientsAlive() == 0, "a fetch is still under way");
    check.Expect(server.RequestCount() == threads.size(),
                 "requests after the components went: " + std::to_string(server.RequestCount()));
    check.Expect(ts::PumpUntil([] { return p::Application->LiveThreadCount() == 0; }),
                 "live threads: " + std::to_string(p::Application->LiveThreadCount()));
    check.Expect(p::Application->Watchers.Count() == 0, "a thread's hook was left behind");
    p::Application->Shutdown(10s);
  }, 300s);
  for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
  EXPECT_TRUE(outcome.ExitedZero()) << outcome.Describe();
}

}  // namespace
}  // namespace vercano
