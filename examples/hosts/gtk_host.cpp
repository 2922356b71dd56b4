// A desktop host on GtkApplication: one window with a web banner (its
// browser view) on top and a CGI banner's picture under it. Both refresh
// by themselves while they can be seen; after three web banners the host
// closes its window, and the program ends with it.
//   usage: gtk_host PAGE_URL CGI_TEMPLATE
// Its files live in the process's private directory, gone when it ends.
#include <gtk/gtk.h>
#include <vercano/Hilo.h>
#include <vercano/gtk/GtkBackend.h>
#include <vercano/gtk/PictureView.h>
#include <vercano/platform/Forms.h>
#include <vercano/platform/Graphics.h>
#include <vercano/platform/SysUtils.h>
#include <vercano/webbanner.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace p = vercano::platform;

constexpr int kPages = 3;

class BannerWindow {
 public:
  BannerWindow(GtkApplication* app, const std::string& page, const std::string& cgi) {
    window_ = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window_), "Banners");
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(window_), column);

    // The web banner: the backend makes its view; the window places it.
    GtkWidget* view = vercano::gtk::TGtkBackend::Current()->BrowserView(web_);
    gtk_widget_set_size_request(view, 468, 60);
    gtk_box_pack_start(GTK_BOX(column), view, FALSE, FALSE, 0);
    // The CGI banner: the host draws the picture itself.
    gtk_widget_set_size_request(picture_view_.Widget(), 468, 60);
    gtk_box_pack_start(GTK_BOX(column), picture_view_.Widget(), FALSE, FALSE, 0);

    web_.SetDireccion(page);
    web_.SetIntervalo(200);
    web_.Ajustes.Refresco = 400;  // a new page every 0.4 s while the view is seen
    web_.SetAlNotificarCarga(p::TNotifyEvent::Bind<&BannerWindow::PageShown>(this));
    web_.CargarImagen(p::PrivateFile("banner.html"));

    vercano::TAjustesHilo ajustes;
    ajustes.Refresco = 400;
    hilo_ = vercano::THilo::Crear(&picture_, cgi, p::PrivateFile("banner-image"), 200, link_, alterna_, {},
                                  ajustes, vercano::TLlegadaEvent::Bind<&BannerWindow::BannerArrived>(this));
    // The picture's part of "refresh only while seen" is the host's: it
    // tells the thread when the picture is mapped and its window is not
    // minimised.
    g_signal_connect(picture_view_.Widget(), "map", G_CALLBACK(&BannerWindow::PictureChanged), this);
    g_signal_connect(picture_view_.Widget(), "unmap", G_CALLBACK(&BannerWindow::PictureChanged), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&BannerWindow::WindowStateChanged), this);
    gtk_widget_show_all(window_);
  }

  // The CGI thread writes into the picture and the buffers below and
  // calls back into this object: it ends before they go.
  ~BannerWindow() {
    if (auto hilo = hilo_.Lock()) hilo->Abandonar();
  }
  BannerWindow(const BannerWindow&) = delete;
  BannerWindow& operator=(const BannerWindow&) = delete;

  GtkWidget* Window() const { return window_; }

 private:
  void PageShown(p::TObject*) {
    std::printf("page %d shown\n", ++pages_);
    if (pages_ == kPages) gtk_window_close(GTK_WINDOW(window_));  // the program ends with its window
  }
  void BannerArrived(p::TObject*, const vercano::TLlegada& llegada) {
    picture_view_.Show(picture_);
    std::printf("picture %d: %dx%d\n", llegada.Entrega, picture_.Width(), picture_.Height());
  }
  void TellPictureVisible() {
    GdkWindow* window = gtk_widget_get_window(window_);
    const bool minimised = window != nullptr && (gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    const bool seen = gtk_widget_get_mapped(picture_view_.Widget()) && !minimised;
    if (auto hilo = hilo_.Lock()) hilo->SetVisible(seen);
  }
  static void PictureChanged(GtkWidget*, gpointer self) { static_cast<BannerWindow*>(self)->TellPictureVisible(); }
  static gboolean WindowStateChanged(GtkWidget*, GdkEventWindowState*, gpointer self) {
    static_cast<BannerWindow*>(self)->TellPictureVisible();
    return FALSE;
  }

  GtkWidget* window_ = nullptr;
  vercano::VercanoWeb web_{nullptr};  // ends its banner thread when it goes
  p::TPicture picture_;
  vercano::gtk::TPictureView picture_view_;
  std::array<char, 2048> link_{};
  std::array<char, 2048> alterna_{};
  p::TThreadRef<vercano::THilo> hilo_;
  int pages_ = 0;
};

struct Host {
  std::string page;
  std::string cgi;
  std::unique_ptr<BannerWindow> window;

  static void Activate(GtkApplication* app, gpointer self) {
    auto& host = *static_cast<Host*>(self);
    host.window = std::make_unique<BannerWindow>(app, host.page, host.cgi);
    g_signal_connect(host.window->Window(), "destroy", G_CALLBACK(&Host::WindowGone), self);
  }
  // Closed while a banner still loads: the component goes with the window
  // and ends its thread; no report comes.
  static void WindowGone(GtkWidget*, gpointer self) { static_cast<Host*>(self)->window.reset(); }
};

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gtk_host PAGE_URL CGI_TEMPLATE\n");
    return 2;
  }
  try {
    vercano::gtk::TGtkBackend::Install();  // first: it opens the display
  } catch (const p::Exception& error) {
    std::fprintf(stderr, "gtk_host: %s\n", error.what());
    return 1;
  }
  Host host{argv[1], argv[2], nullptr};
  GtkApplication* app = gtk_application_new("org.example.VercanoHost", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(&Host::Activate), &host);
  // GTK's loop runs the application's queue too: Application->Run is not
  // needed. It ends when the last window has gone.
  const int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
  host.window.reset();
  // What Run would do as its loop ends: release and end the banner threads.
  p::Application->Shutdown();
  return status;
}
