// The automatic refresh of a web banner in a real window: it comes while
// the browser view can be seen, waits while the view is unmapped or its
// window minimised, and comes once the view is shown again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/GtkTest.h"
#include "support/Desktop.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "vercano/platform/Forms.h"
#include "vercano/webbanner.h"

// Last: Xlib's macros (Status, None) would clash with the names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace vercano::gtktest {
namespace {

using namespace std::chrono_literals;

constexpr int kRefreshMs = 80;
// Several refresh periods: what a hidden view must sit through unrefreshed.
constexpr auto kHiddenFor = 6 * std::chrono::milliseconds(kRefreshMs);

struct LoadCounter {
  void Loaded(p::TObject*) { ++loads; }
  int loads = 0;
};

void PumpFor(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  PumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, duration + 5s);
}

// How a test hides the view, and shows it again.
struct Hiding {
  const char* name;
  std::function<void(GtkWidget* view, const TestWindow& window)> hide;
  std::function<void(GtkWidget* view, const TestWindow& window)> show;
};

Display* XDisplayOf(const TestWindow& window) {
  return GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(window.Widget()));
}

// As a window manager minimises a window: the X window is unmapped behind
// GTK's back, which GDK reports as iconified.
void Minimise(GtkWidget*, const TestWindow& window) {
  XUnmapWindow(XDisplayOf(window), gdk_x11_window_get_xid(gtk_widget_get_window(window.Widget())));
  XFlush(XDisplayOf(window));
}

void Restore(GtkWidget*, const TestWindow& window) {
  XMapWindow(XDisplayOf(window), gdk_x11_window_get_xid(gtk_widget_get_window(window.Widget())));
  XFlush(XDisplayOf(window));
}

TEST(BannerVisibilityTest, TheRefreshWaitsWhileTheViewCannotBeSeen) {
  VERCANO_SKIP_UNDER_THREAD_SANITIZER();
  const Hiding hidings[] = {
      {"view unmapped", [](GtkWidget* view, const TestWindow&) { gtk_widget_hide(view); },
       [](GtkWidget* view, const TestWindow&) { gtk_widget_show(view); }},
      {"window minimised", &Minimise, &Restore},
  };
  for (const Hiding& hiding : hidings) {
    SCOPED_TRACE(hiding.name);
    LoopbackServer server;
    server.SetReply("/banner", Reply::Ok("<P>banner</P>"));
    TempDir dir;
    LoadCounter counter;
    vercano::VercanoWeb web(nullptr);
    web.SetDireccion(server.Url("/banner"));
    web.SetIntervalo(0);
    web.Ajustes.Refresco = kRefreshMs;
    web.SetAlNotificarCarga(p::TNotifyEvent::Bind<&LoadCounter::Loaded>(&counter));
    GtkWidget* view = Desktop().BrowserView(web);
    const TestWindow window(view, 468, 60);
    ASSERT_TRUE(PumpUntil([&] { return web.Shown(); }));

    web.CargarImagen(dir.File("banner.html").string());
    // Shown: pages come without input.
    ASSERT_TRUE(PumpUntil([&] { return counter.loads >= 3; }));

    hiding.hide(view, window);
    ASSERT_TRUE(PumpUntil([&] { return !web.Shown(); }));
    const int hiddenAt = counter.loads;
    PumpFor(kHiddenFor);
    // A fetch that was under way as the view went may still report.
    EXPECT_LE(counter.loads, hiddenAt + 1);
    const int beforeShown = counter.loads;

    hiding.show(view, window);
    ASSERT_TRUE(PumpUntil([&] { return web.Shown(); }));
    EXPECT_TRUE(PumpUntil([&] { return counter.loads > beforeShown; }));
    web.Terminar();
  }
}

}  // namespace
}  // namespace vercano::gtktest
