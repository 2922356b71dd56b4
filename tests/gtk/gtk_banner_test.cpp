// The web banner in a real window: the banner page thread fetches and
// stores the page, the WebKit view shows it without margins (its image at
// the top-left pixel), and a key typed into the view or a click on the
// banner is the thread's go-ahead for the next one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/GtkTest.h"
#include "support/Desktop.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "vercano/HiloBanner.h"
#include "vercano/platform/Forms.h"
#include "vercano/webbanner.h"

namespace vercano::gtktest {
namespace {

constexpr Rgb kImageColour{200, 30, 60};
constexpr Rgb kWhite{255, 255, 255};

struct LoadCounter {
  void Loaded(p::TObject*) { ++loads; }
  int loads = 0;
};

void ServeBanner(LoopbackServer& server) {
  server.SetReply("/banner", Reply::Ok("<IMG SRC=\"" + server.Url("/image.png") + "\">"));
  server.SetReply("/image.png", Reply::Ok(SolidPng(50, 30, kImageColour), "image/png"));
}

std::size_t PageRequests(const LoopbackServer& server) {
  std::size_t count = 0;
  for (const auto& request : server.Requests()) count += request.path == "/banner" ? 1 : 0;
  return count;
}

bool ImageShown(WebKitWebView* view) {
  return WaitForScript(view,
                       "document.images.length === 1 && document.images[0].complete && "
                       "document.images[0].naturalWidth === 50");
}

TEST(BannerPageTest, TheStoredPageShowsItsImageAtTheTopLeftPixel) {
  VERCANO_SKIP_UNDER_THREAD_SANITIZER();
  LoopbackServer server;
  ServeBanner(server);
  TempDir dir;
  LoadCounter counter;
  vercano::VercanoWeb web(nullptr);
  web.SetDireccion(server.Url("/banner"));
  web.SetIntervalo(60000);
  web.SetAlNotificarCarga(p::TNotifyEvent::Bind<&LoadCounter::Loaded>(&counter));
  auto* view = WEBKIT_WEB_VIEW(Desktop().BrowserView(web));
  LoadWatch loads(view);
  const TestWindow window(GTK_WIDGET(view), kBannerWidth, kBannerHeight);

  const std::string pageFile = dir.File("banner.html").string();
  web.CargarImagen(pageFile);
  ASSERT_TRUE(PumpUntil([&] { return counter.loads == 1; }));
  ASSERT_TRUE(loads.WaitFinished(1));
  ASSERT_TRUE(ImageShown(view));
  // Shown from the stored file, at an address that does not name it.
  EXPECT_EQ(web.LocationURL(), pageFile);
  EXPECT_STREQ(webkit_web_view_get_uri(view), "about:blank");

  const auto shot = Snapshot::Take(view);
  ASSERT_TRUE(shot.has_value());
  ASSERT_EQ(shot->Width(), kBannerWidth);
  ASSERT_EQ(shot->Height(), kBannerHeight);
  EXPECT_EQ(shot->At(0, 0), kImageColour) << ToString(shot->At(0, 0));
  EXPECT_EQ(shot->At(49, 29), kImageColour) << ToString(shot->At(49, 29));
  EXPECT_EQ(shot->At(50, 0), kWhite) << ToString(shot->At(50, 0));
  EXPECT_EQ(shot->At(0, 30), kWhite) << ToString(shot->At(0, 30));

  // The counter-check: the same image in a page without the stored page's
  // margin attributes sits off the corner.
  const int before = loads.Finished();
  web.Navigate(p::StringToWide(
      dir.Write("plain.html", "<html><body><img src=\"" + server.Url("/image.png") + "\"></body></html>").string()),
      web.Direccion());
  ASSERT_TRUE(loads.WaitFinished(before + 1));
  ASSERT_TRUE(ImageShown(view));
  const auto plain = Snapshot::Take(view);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->At(0, 0), kWhite) << ToString(plain->At(0, 0));
  EXPECT_EQ(plain->At(10, 10), kImageColour) << ToString(plain->At(10, 10));
}

// The banner page thread, with a look at its go-ahead flag and at what
// reaches its message hook.
class WatchedBanner final : public vercano::THiloBanner {
 public:
  using THiloBanner::THiloBanner;

  bool GoAheadGiven() const { return FRecargar.load(); }
  // Wraps the thread's own hook; installed once the thread has put that
  // hook in place.
  void Tap(p::MSG& msg, bool& handled) {
    if (msg.message == p::WM_KEYDOWN || msg.message == p::WM_LBUTTONDOWN) counted.push_back(msg);
    AppMessage(msg, handled);
  }
  std::vector<p::MSG> counted;  // UI thread only
};

// The host of the watched thread: shows each stored page in the view and
// asks for a reload from inside the report, which the thread discards at
// the end of its pause, so the test can see when the pause is over.
struct BannerHost {
  void Loaded(p::TObject* sender) {
    ++loads;
    browser->Navigate(p::StringToWide(pageFile));
    static_cast<WatchedBanner*>(sender)->VuelveACargar();
  }
  p::TWebBrowser* browser = nullptr;
  std::string pageFile;
  int loads = 0;
};

TEST(BannerInputTest, AKeyInTheViewAndAClickOnTheBannerEachGiveOneGoAhead) {
  VERCANO_SKIP_UNDER_THREAD_SANITIZER();
  LoopbackServer server;
  ServeBanner(server);
  TempDir dir;
  p::TWebBrowser browser(nullptr);
  auto* view = WEBKIT_WEB_VIEW(Desktop().BrowserView(browser));
  LoadWatch shown(view);
  const TestWindow window(GTK_WIDGET(view), kBannerWidth, kBannerHeight);
  std::vector<p::MSG> reachedWindow;
  p::Application->SetWindowProcedure([&](const p::MSG& msg) -> p::LRESULT {
    if (msg.message == p::WM_LBUTTONDOWN) reachedWindow.push_back(msg);
    return 0;
  });

  BannerHost host;
  host.browser = &browser;
  host.pageFile = dir.File("banner.html").string();
  auto* banner = new WatchedBanner(server.Url("/banner"), 100, host.pageFile);
  banner->SetAlfinalizar(p::TNotifyEvent::Bind<&BannerHost::Loaded>(&host));
  const p::TThreadRef<WatchedBanner> ref = banner->Ref<WatchedBanner>();
  banner->Resume();
  const auto waitingForActivity = [&] {
    auto thread = ref.Lock();
    return thread && !thread->GoAheadGiven();
  };

  ASSERT_TRUE(PumpUntil([&] { return host.loads == 1; }));
  const p::TMessageEvent tap = p::TMessageEvent::Bind<&WatchedBanner::Tap>(ref.Lock().get());
  p::Application->OnMessage = tap;
  ASSERT_TRUE(shown.WaitFinished(1));
  ASSERT_TRUE(PumpUntil(waitingForActivity));
  ASSERT_TRUE(Focus(window));

  // A key typed into the view.
  ASSERT_TRUE(Xdotool({"key", "space"}));
  ASSERT_TRUE(PumpUntil([&] { return host.loads == 2; })) << "the key gave no go-ahead";
  ASSERT_TRUE(shown.WaitFinished(2));
  ASSERT_TRUE(PumpUntil(waitingForActivity));
  {
    auto thread = ref.Lock();
    ASSERT_TRUE(thread);
    ASSERT_EQ(thread->counted.size(), 1u) << "one key press, one counted message";
    EXPECT_EQ(thread->counted[0].message, p::WM_KEYDOWN);
    EXPECT_EQ(thread->counted[0].wParam, 0x20u);
  }
  EXPECT_EQ(PageRequests(server), 2u);
  EXPECT_TRUE(reachedWindow.empty()) << "key presses are not passed on";

  // A click on the banner.
  ASSERT_TRUE(Xdotool({"mousemove", "--window", window.Xid(), "30", "20", "click", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return host.loads == 3; })) << "the click gave no go-ahead";
  {
    auto thread = ref.Lock();
    ASSERT_TRUE(thread);
    ASSERT_EQ(thread->counted.size(), 2u);
    EXPECT_EQ(thread->counted[1].message, p::WM_LBUTTONDOWN);
  }
  // The click that counted reached the application's window once, with
  // its own parameters: left button down, at 30,20 in the view.
  ASSERT_EQ(reachedWindow.size(), 1u);
  EXPECT_EQ(reachedWindow[0].wParam, 0x0001u);
  EXPECT_EQ(static_cast<std::uint32_t>(reachedWindow[0].lParam), (20u << 16) | 30u);

  // Done: the hook goes back to the thread, which is stopped and ended.
  ASSERT_TRUE(PumpUntil(waitingForActivity));
  EXPECT_EQ(PageRequests(server), 3u);
  ASSERT_TRUE(p::Application->OnMessage.ClearIfOwn(tap));
  if (auto thread = ref.Lock()) {
    thread->Terminar();
    thread->VuelveACargar();
  }
  EXPECT_TRUE(PumpUntil([&] { return !ref.Alive(); }));
  p::Application->SetWindowProcedure(nullptr);
}

}  // namespace
}  // namespace vercano::gtktest
