// The web banner component: what the browser shows, when AlNotificarCarga
// fires, how Terminar and VuelveACargar reach the thread, several threads
// and several components, and a component destroyed mid-fetch.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "banner_support.h"
#include "vercano/webbanner.h"

namespace vercano::bannertest {
namespace {

namespace fs = std::filesystem;
using testsupport::RecordedRequest;
using testsupport::Reply;

// The component with its last thread in reach of the test.
class TestWeb : public VercanoWeb {
 public:
  using VercanoWeb::VercanoWeb;
  // The last thread outlives the test: stopped, it ignores the input of
  // later tests and fetches nothing from a server that has gone.
  ~TestWeb() override { Terminar(); }
  p::TThreadRef<THiloBanner> Hilo() const { return FHilo; }
};

// A component that raises its event its own way.
class CountingWeb : public TestWeb {
 public:
  using TestWeb::TestWeb;
  int raised = 0;

 protected:
  void HazAlNotificarCarga() override { ++raised; }
};

class WebBannerTest : public BannerFixture {
 protected:
  void Configure(VercanoWeb& web, const std::string& urlPath, int pause = 0) {
    web.SetDireccion(server.Url(urlPath));
    web.SetIntervalo(pause);
  }
  // Reloads until the component has been notified `count` times in all.
  bool ReloadUntilLoads(VercanoWeb& web, int count) {
    return PumpUntil([&] {
      if (loads.Count() < count) web.VuelveACargar();
      return loads.Count() >= count;
    });
  }
  bool PressKey() { return PostAndDrain(window, {{0, p::WM_KEYDOWN, 0x41, 1, 0}}); }

  RecordingWindow window;
};

// Serves "<name> N" for the Nth request of a path.
testsupport::ReplyHandler Numbered(const std::string& name) {
  return [name, served = std::make_shared<std::atomic<int>>(0)](const RecordedRequest&) {
    return Reply::Ok(name + " " + std::to_string(served->fetch_add(1) + 1));
  };
}

TEST_F(WebBannerTest, ShowsEachStoredPageAndNotifiesOncePerPageWithItselfAsSender) {
  server.SetHandler("/banner", Numbered("banner"));
  TestWeb web(nullptr);
  Configure(web, "/banner");
  web.SetAlNotificarCarga(loads.Handler());
  const std::string path = PagePath();
  std::vector<std::string> shownAtNotification;
  loads.onLoad = [&](p::TObject*) { shownAtNotification.push_back(web.Document()); };
  web.CargarImagen(path);

  for (int page = 1; page <= 3; ++page) {
    ASSERT_TRUE(ReloadUntilLoads(web, page)) << "page " << page;
    EXPECT_EQ(server.RequestCount(), static_cast<std::size_t>(page));
  }
  ASSERT_EQ(loads.Count(), 3);
  for (p::TObject* sender : loads.senders) EXPECT_EQ(sender, static_cast<p::TObject*>(&web));
  // The browser already shows the page when the host is told.
  for (int page = 1; page <= 3; ++page) {
    EXPECT_EQ(shownAtNotification[page - 1], Page("banner " + std::to_string(page)));
  }
  EXPECT_EQ(web.LocationURL(), path);
  EXPECT_EQ(web.DocumentCount(), 3);
}

TEST_F(WebBannerTest, WithoutAHandlerTheBrowserStillShowsEveryPage) {
  server.SetHandler("/banner", Numbered("quiet"));
  TestWeb web(nullptr);
  Configure(web, "/banner");
  web.CargarImagen(PagePath());
  ASSERT_TRUE(PumpUntil([&] { return web.DocumentCount() == 1; }));
  EXPECT_EQ(web.Document(), Page("quiet 1"));
  ASSERT_TRUE(PumpUntil([&] {
    if (web.DocumentCount() < 2) web.VuelveACargar();
    return web.DocumentCount() == 2;
  }));
  EXPECT_EQ(web.Document(), Page("quiet 2"));
}

TEST_F(WebBannerTest, ADerivedComponentRaisesTheEventItsOwnWay) {
  server.SetReply("/banner", Reply::Ok("derived"));
  CountingWeb web(nullptr);
  Configure(web, "/banner");
  web.SetAlNotificarCarga(loads.Handler());
  web.CargarImagen(PagePath());
  ASSERT_TRUE(PumpUntil([&] { return web.raised == 1; }));
  EXPECT_EQ(web.Document(), Page("derived"));
  EXPECT_EQ(loads.Count(), 0);
}

TEST_F(WebBannerTest, SettingsChangedWhileShowingReachOnlyTheNextThread) {
  server.SetHandler("/first", Numbered("first"));
  server.SetHandler("/second", Numbered("second"));
  TestWeb web(nullptr);
  Configure(web, "/first", 0);
  web.SetAlNotificarCarga(loads.Handler());
  web.CargarImagen(PagePath("one.html"));
  ASSERT_TRUE(PumpUntil([&] { return loads.Count() == 1; }));

  // A pause of ten minutes, had the running thread taken it, would keep
  // the next page away.
  Configure(web, "/second", 600000);
  ASSERT_TRUE(ReloadUntilLoads(web, 2));
  EXPECT_EQ(RequestsFor("/first"), 2u);
  EXPECT_EQ(RequestsFor("/second"), 0u);

  web.CargarImagen(PagePath("two.html"));
  ASSERT_TRUE(PumpUntil([&] { return loads.Count() == 3; }));
  EXPECT_EQ(RequestsFor("/second"), 1u);
  EXPECT_EQ(web.Document(), Page("second 1"));
}

TEST_F(WebBannerTest, ReloadFromInsideTheNotificationIsDiscarded) {
  server.SetHandler("/banner", Numbered("page"));
  TestWeb web(nullptr);
  Configure(web, "/banner", 0);
  web.SetAlNotificarCarga(loads.Handler());
  loads.onLoad = [&](p::TObject*) { web.VuelveACargar(); };
  web.CargarImagen(PagePath());
  ASSERT_TRUE(PumpUntil([&] { return loads.Count() == 1; }));
  PumpFor(kQuietWindow);
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(loads.Count(), 1);
  // The thread still waits, and a key press moves it on.
  ASSERT_TRUE(PressKey());
  ASSERT_TRUE(PumpUntil([&] { return loads.Count() == 2; }));
  EXPECT_EQ(web.Document(), Page("page 2"));
}

// The component answers for its last thread: not before there is one,
// not in the notification, once the thread waits after its pause, and no
// longer once a key press moved it on.
TEST_F(WebBannerTest, EnEsperaFollowsTheLastThread) {
  server.SetHandler("/banner", Numbered("page"));
  TestWeb web(nullptr);
  Configure(web, "/banner", 100);
  EXPECT_FALSE(web.EnEspera()) << "without a thread";
  std::vector<bool> inTheNotification;
  web.SetAlNotificarCarga(loads.Handler());
  loads.onLoad = [&](p::TObject*) { inTheNotification.push_back(web.EnEspera()); };
  const KeyPressAnswers afterTheKey([&] { return web.EnEspera(); });
  web.CargarImagen(PagePath());
  for (int page = 1; page <= 2; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    ASSERT_TRUE(PumpUntil([&] { return loads.Count() == page; }));
    ASSERT_TRUE(PumpUntil([&] { return web.EnEspera(); }));
    ASSERT_TRUE(PressKey());
  }
  ASSERT_TRUE(PumpUntil([&] { return loads.Count() == 3; }));
  EXPECT_EQ(inTheNotification, std::vector<bool>(3, false));
  EXPECT_EQ(afterTheKey.answers, std::vector<bool>(2, false)) << "still said after the go-ahead";
}

TEST_F(WebBannerTest, TerminarThenVuelveACargarEndsTheThreadAndNothingMoreIsFetched) {
  server.SetReply("/banner", Reply::Ok("last"));
  TestWeb web(nullptr);
  // Before any thread exists both calls do nothing and leave no stop
  // behind for the thread that comes.
  web.Terminar();
  web.VuelveACargar();
  EXPECT_TRUE(web.Hilo().Empty());

  Configure(web, "/banner", 0);
  web.SetAlNotificarCarga(loads.Handler());
  web.CargarImagen(PagePath());
  ASSERT_TRUE(ReloadUntilLoads(web, 2));
  web.Terminar();
  ASSERT_TRUE(PumpUntil([&] {
    web.VuelveACargar();
    return !web.Hilo().Alive();
  }));
  EXPECT_EQ(server.RequestCount(), 2u);
  // The thread is gone: both calls now reach nothing (the sanitizers watch).
  web.Terminar();
  web.VuelveACargar();
  PressKey();
  EXPECT_EQ(server.RequestCount(), 2u);
  EXPECT_EQ(loads.Count(), 2);
}

TEST_F(WebBannerTest, TerminarBeforeTheFirstPageShowsNothingAndTheThreadNeverEnds) {
  auto gate = SetGatedReply("/banner", Reply::Ok("too late"));
  TestWeb web(nullptr);
  Configure(web, "/banner", 0);
  web.SetAlNotificarCarga(loads.Handler());
  web.CargarImagen(PagePath());
  ASSERT_TRUE(server.WaitForRequests(1));
  web.Terminar();
  gate->Open();
  ASSERT_TRUE(PumpUntil([] { return FetchClientsAlive() == 0; }));
  const auto until = std::chrono::steady_clock::now() + kQuietWindow;
  PumpUntil([&] {
    web.VuelveACargar();
    PressKey();
    return std::chrono::steady_clock::now() >= until;
  });
  EXPECT_TRUE(web.Hilo().Alive());
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(loads.Count(), 0);
  EXPECT_EQ(web.DocumentCount(), 0);
  EXPECT_FALSE(fs::exists(PagePath()));
}

TEST_F(WebBannerTest, ASecondCargarImagenWhileTheFirstFetchesShowsTheNewPath) {
  auto slowGate = SetGatedReply("/slow", Reply::Ok("slow page"));
  server.SetReply("/fast", Reply::Ok("fast page"));
  TestWeb web(nullptr);
  web.SetAlNotificarCarga(loads.Handler());
  const std::string first = PagePath("first.html");
  const std::string second = PagePath("second.html");
  Configure(web, "/slow", 0);
  web.CargarImagen(first);
  ASSERT_TRUE(server.WaitForRequests(1));
  const auto firstThread = web.Hilo();

  Configure(web, "/fast", 0);
  web.CargarImagen(second);
  ASSERT_TRUE(PumpUntil([&] { return loads.Count() == 1; }));
  EXPECT_EQ(web.LocationURL(), second);
  EXPECT_EQ(web.Document(), Page("fast page"));

  // The first thread finishes its fetch into its own file and reports; the
  // component shows its current path.
  slowGate->Open();
  ASSERT_TRUE(PumpUntil([&] { return loads.Count() == 2; }));
  EXPECT_EQ(ReadFile(first), Page("slow page"));
  EXPECT_EQ(web.LocationURL(), second);
  EXPECT_EQ(web.Document(), Page("fast page"));
  // Only the new thread is reached through the component.
  EXPECT_TRUE(firstThread.Alive());
  web.Terminar();
  ASSERT_TRUE(PumpUntil([&] {
    web.VuelveACargar();
    return !web.Hilo().Alive();
  }));
  EXPECT_TRUE(firstThread.Alive());
}

TEST_F(WebBannerTest, TwoComponentsBothMoveOnInput) {
  server.SetHandler("/one", Numbered("one"));
  server.SetHandler("/two", Numbered("two"));
  LoadRecorder loadsOne;
  LoadRecorder loadsTwo;
  TestWeb one(nullptr);
  TestWeb two(nullptr);
  Configure(one, "/one");
  Configure(two, "/two");
  one.SetAlNotificarCarga(loadsOne.Handler());
  two.SetAlNotificarCarga(loadsTwo.Handler());
  one.CargarImagen(PagePath("one.html"));
  ASSERT_TRUE(PumpUntil([&] { return loadsOne.Count() == 1; }));
  two.CargarImagen(PagePath("two.html"));
  ASSERT_TRUE(PumpUntil([&] { return loadsTwo.Count() == 1; }));

  ASSERT_TRUE(PumpUntil([&] {
    if (loadsOne.Count() < 2 || loadsTwo.Count() < 2) PressKey();
    return loadsOne.Count() >= 2 && loadsTwo.Count() >= 2;
  }));
  EXPECT_NE(one.Document().find("one "), std::string::npos);
  EXPECT_NE(two.Document().find("two "), std::string::npos);
}

// When the component goes, relative to its threads' reports.
enum class GoneWhen { BeforeThePagesArrive, WhileTheReportsWait };

TEST_F(WebBannerTest, ADestroyedComponentReceivesNoReportFromAnyOfItsThreads) {
  for (GoneWhen when : {GoneWhen::BeforeThePagesArrive, GoneWhen::WhileTheReportsWait}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(when == GoneWhen::BeforeThePagesArrive ? "before the pages arrive"
                                                          : "while the reports wait");
      SCOPED_TRACE(round);
      const std::string urlPath =
          "/gone" + std::to_string(static_cast<int>(when)) + "-" + std::to_string(round);
      auto gate = SetGatedReply(urlPath, Reply::Ok("orphan"));
      const std::string first = PagePath("first" + urlPath.substr(1) + ".html");
      const std::string second = PagePath("second" + urlPath.substr(1) + ".html");
      LoadRecorder orphanLoads;
      const std::size_t before = server.RequestCount();
      auto web = std::make_unique<TestWeb>(nullptr);
      Configure(*web, urlPath, 0);
      web->SetAlNotificarCarga(orphanLoads.Handler());
      web->CargarImagen(first);
      web->CargarImagen(second);
      ASSERT_TRUE(server.WaitForRequests(before + 2));

      if (when == GoneWhen::BeforeThePagesArrive) {
        web.reset();
        gate->Open();
      } else {
        // The UI loop is not run here, so both threads reach their report
        // and block in it until the component has gone.
        gate->Open();
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while ((ReadFile(first) != Page("orphan") || ReadFile(second) != Page("orphan")) &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(ReadFile(first), Page("orphan"));
        ASSERT_EQ(ReadFile(second), Page("orphan"));
        web.reset();
      }
      // Both fetches end, and with them any report they made.
      ASSERT_TRUE(PumpUntil([] { return FetchClientsAlive() == 0; }));
      EXPECT_EQ(orphanLoads.Count(), 0);
    }
  }
}

// Where the component's thread is when the component goes.
enum class ThreadState { WaitingForTheGoAhead, InItsPause, BetweenFailedAttempts, MidFetch,
                         PageDirectoryGone };

struct DestroyedCase {
  const char* name;
  ThreadState state;
};

// A destroyed component's thread ends from every state: it gives its hook
// back, fetches nothing more on the user's activity, writes nothing, shows
// no box, and frees itself.
TEST_F(WebBannerTest, ADestroyedComponentEndsItsThreadFromEveryState) {
  const DestroyedCase cases[] = {
      {"waiting for the go-ahead", ThreadState::WaitingForTheGoAhead},
      {"in its pause", ThreadState::InItsPause},
      {"between failed attempts", ThreadState::BetweenFailedAttempts},
      {"in the middle of a fetch", ThreadState::MidFetch},
      {"after its page directory has gone", ThreadState::PageDirectoryGone},
  };
  for (const DestroyedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string urlPath = "/destroyed" + std::to_string(&c - cases);
    const fs::path pageDir = dir.File("pages" + std::to_string(&c - cases));
    fs::create_directories(pageDir);
    const std::string page = (pageDir / "page.html").string();
    std::shared_ptr<Gate> gate;
    switch (c.state) {
      case ThreadState::BetweenFailedAttempts:
        server.SetReply(urlPath, Reply::Status(404));
        break;
      case ThreadState::MidFetch:
        gate = SetGatedReply(urlPath, Reply::Ok("held"));
        break;
      default:
        server.SetHandler(urlPath, Numbered("page"));
        break;
    }
    LoadRecorder recorder;
    auto web = std::make_unique<TestWeb>(nullptr);
    // Long enough that only the component's end can cut them short.
    Configure(*web, urlPath, c.state == ThreadState::InItsPause ? 600000 : 0);
    web->Ajustes.PrimeraPausa = 600000;
    web->SetAlNotificarCarga(recorder.Handler());
    web->CargarImagen(page);
    const auto thread = web->Hilo();

    if (c.state == ThreadState::BetweenFailedAttempts) {
      // The second failure is followed by the long pause.
      ASSERT_TRUE(PumpUntil([&] { return RequestsFor(urlPath) >= 2; }));
    } else if (c.state == ThreadState::MidFetch) {
      ASSERT_TRUE(PumpUntil([&] { return RequestsFor(urlPath) == 1; }));
    } else {
      ASSERT_TRUE(PumpUntil([&] { return recorder.Count() == 1 && FetchClientsAlive() == 0; }));
    }
    ASSERT_TRUE(PumpUntil([&] { return HookIs(thread.Lock().get()); }));
    if (c.state == ThreadState::PageDirectoryGone) fs::remove_all(pageDir);
    const std::optional<std::string> fileBefore = ReadFile(page);
    const std::size_t requestsBefore = RequestsFor(urlPath);
    const std::size_t boxesBefore = Boxes().size();

    web.reset();
    if (gate) gate->Open();
    EXPECT_TRUE(PumpUntil([&] {
      PressKey();
      return !thread.Alive();
    })) << "the thread did not end";
    const auto until = std::chrono::steady_clock::now() + kQuietWindow;
    PumpUntil([&] {
      PressKey();
      return std::chrono::steady_clock::now() >= until;
    });
    EXPECT_EQ(RequestsFor(urlPath), requestsBefore) << "a fetch after the component went";
    EXPECT_EQ(ReadFile(page), fileBefore) << "the page file was written";
    EXPECT_EQ(Boxes().size(), boxesBefore) << "a box for a component that is gone";
    EXPECT_EQ(recorder.Count(), c.state == ThreadState::MidFetch ||
                                        c.state == ThreadState::BetweenFailedAttempts
                                    ? 0
                                    : 1);
    EXPECT_EQ(p::Application->Watchers.Count(), 0u) << "the hook was left behind";
  }
}

// The component owns its control's click event: a click reaches the
// component's AlPulsarEnlace, whose veto decides whether the link opens,
// and a control without that handler opens every link.
struct LinkVeto {
  bool allow = true;
  std::vector<std::string> seen;
  void Clicked(p::TObject* sender, const p::AnsiString& address, bool& open) {
    EXPECT_NE(sender, nullptr);
    seen.push_back(address);
    open = allow;
  }
};

TEST(WebBannerLinks, TheControlsClickEventReachesTheComponentsVeto) {
  struct Row {
    const char* name;
    bool handler;
    bool allow;
    bool opened;
  };
  const Row rows[] = {
      {"no handler: the link opens", false, true, true},
      {"handler allows", true, true, true},
      {"handler vetoes", true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VercanoWeb web(nullptr);
    EXPECT_TRUE(web.OnLinkClick.Assigned());
    LinkVeto veto;
    veto.allow = row.allow;
    if (row.handler) web.SetAlPulsarEnlace(TEnlaceEvent::Bind<&LinkVeto::Clicked>(&veto));
    EXPECT_EQ(web.LinkClicked("http://banner.test/offer"), row.opened);
    EXPECT_EQ(veto.seen, row.handler ? std::vector<std::string>{"http://banner.test/offer"}
                                     : std::vector<std::string>{});
  }
}

// A host may raise the load event itself, as the component does.
TEST(WebBannerLinks, AHostRaisesTheLoadEventThroughThePublicCall) {
  struct Counter {
    int calls = 0;
    p::TObject* sender = nullptr;
    void Loaded(p::TObject* from) {
      ++calls;
      sender = from;
    }
  } counter;
  VercanoWeb web(nullptr);
  web.HazAlNotificarCarga();  // no handler: nothing happens
  web.SetAlNotificarCarga(p::TNotifyEvent::Bind<&Counter::Loaded>(&counter));
  web.HazAlNotificarCarga();
  EXPECT_EQ(counter.calls, 1);
  EXPECT_EQ(counter.sender, &web);
}

}  // namespace
}  // namespace vercano::bannertest
