/*
 * Runs the demo window on one GTK main loop. RunGuiDemo sets up the desktop backend, a banner
 * server if an address is missing, the work directory and signal sources, then starts a GuiHost
 * and blocks in the loop. The host owns the web banner component and a reference to the CGI
 * thread; their events, the window's input and a timer all end in UpdateStatus, which rebuilds the
 * status text from the host's counters and last failures. With a cycle count set, the timer also
 * drives the rotation and ends the loop on success or failure. The server's log line is the one
 * piece of state here guarded by a lock.
 */
#include "gui.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <signal.h>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>

#include "banner_server.h"
#include "gui_status.h"
#include "rotation.h"
#include "screen.h"
#include "workdir.h"
#include "vercano/Hilo.h"
#include "vercano/gtk/GtkBackend.h"
#include "vercano/gtk/WebLinks.h"
#include "vercano/gtk/PictureView.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/SysUtils.h"
#include "vercano/platform/Graphics.h"
#include "vercano/platform/Windows.h"
#include "vercano/webbanner.h"

namespace vercano::demo {
namespace {

namespace fs = std::filesystem;
namespace p = platform;
using Clock = std::chrono::steady_clock;

// Period of OnTick, and so the finest step at which a rotation can notice that it is done, has
// failed or needs a key press.
constexpr auto kTickEvery = std::chrono::milliseconds(100);
// Handed to StepRotations on each tick as the limit for an overdue banner.
constexpr auto kPatience = std::chrono::milliseconds(10000);
constexpr int kBannerWidth = 468;
constexpr int kBannerHeight = 60;

// The server's last log line, for the status line; any thread.
class LastRequest {
 public:
  void Set(std::string line) {
    const std::lock_guard guard(lock_);
    line_ = std::move(line);
  }
  // Returns a copy made under the lock, so the caller never holds a reference to text that Set may
  // be replacing.
  std::string Get() const {
    const std::lock_guard guard(lock_);
    return line_;
  }

 private:
  mutable std::mutex lock_;
  std::string line_;
};

// What the host needs, gathered by RunGuiDemo and moved into the host, which keeps it unchanged.
struct GuiSettings {
  std::string page;
  std::string cgi;
  // In milliseconds; it goes both to the two banner sources and to the rotation bookkeeping, which
  // must agree on the pause.
  int interval = 1500;
  fs::path directory;
  // Empty means run until the window is closed. A value makes Tick rotate by itself and limits the
  // printed banner lines to that number.
  std::optional<int> cycles;
  bool verbose = false;
  // Borrowed: the object must outlive the host. Null leaves the server line out of the status.
  const LastRequest* lastRequest = nullptr;
};

// Takes the text up to the first NUL, or the whole buffer if there is none, then drops line ends
// at the back: "Buy now\r\n" followed by NUL gives "Buy now". A buffer starting with NUL gives an
// empty string.
std::string BufferText(std::span<const char> buffer) {
  const auto end = std::find(buffer.begin(), buffer.end(), '\0');
  std::string text(buffer.begin(), end);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A GLib source removed with its owner.
class SourceId {
 public:
  SourceId() = default;
  explicit SourceId(guint id) : id_(id) {}
  // Not copyable, because two owners would remove the same id, and GLib may by then have given up
  // the source.
  SourceId(const SourceId&) = delete;
  SourceId& operator=(const SourceId&) = delete;
  ~SourceId() {
    // The source must still be installed here, so a callback whose id is held this way has to keep
    // returning G_SOURCE_CONTINUE. Id 0 means there is nothing to remove.
    if (id_ != 0) g_source_remove(id_);
  }

 private:
  guint id_ = 0;
};

// Connects window, web banner and CGI thread. Callbacks receive a raw pointer to this object, so
// it cannot be copied or moved, and it must outlive the loop run that delivers them.
class GuiHost {
 public:
  GuiHost(GuiSettings settings, gtk::TGtkBackend& desktop) : settings_(std::move(settings)), desktop_(desktop), web_(nullptr) {}
  GuiHost(const GuiHost&) = delete;
  GuiHost& operator=(const GuiHost&) = delete;
  ~GuiHost() {
    // The installed procedure captures this, so it is taken out before the members go.
    p::Application->SetWindowProcedure(nullptr);
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  // Must be called once, before the loop runs. The window comes first because the handlers bound
  // below write to its widgets, and the handlers are bound before loading starts so that no early
  // result is missed.
  void Start() {
    started_ = Clock::now();
    BuildWindow();
    p::Application->SetWindowProcedure([this](const p::MSG& msg) { return WindowProcedure(msg); });

    // The same string is given to CargarImagen and later compared in PageShown, so the two uses
    // must stay identical.
    pageFile_ = settings_.directory / "banner.html";
    const fs::path imageFile = settings_.directory / "banner-image";
    web_.SetDireccion(settings_.page);
    web_.SetIntervalo(settings_.interval);
    web_.SetAlNotificarCarga(p::TNotifyEvent::Bind<&GuiHost::PaginaCargada>(this));
    web_.SetAlFallarCarga(TFalloEvent::Bind<&GuiHost::PaginaFallida>(this));
    web_.SetAlPulsarEnlace(TEnlaceEvent::Bind<&GuiHost::EnlacePulsado>(this));
    web_.CargarImagen(pageFile_.string());
    // The thread gets the addresses of the picture and of both text buffers, which are members so
    // that they stay in place for as long as the host exists.
    hilo_ = THilo::Crear(&picture_, settings_.cgi, imageFile.string(), settings_.interval, std::span(link_),
                         std::span(alterna_), p::TNotifyEvent::Bind<&GuiHost::HiloTerminado>(this),
                         CgiSettings(), TLlegadaEvent::Bind<&GuiHost::BannerRecibido>(this),
                         TFalloPasoEvent::Bind<&GuiHost::PasoFallido>(this));
    // Started last, so the first Tick finds the window, the web banner and the thread reference
    // already set up.
    tick_ = std::make_unique<SourceId>(g_timeout_add(static_cast<guint>(kTickEvery.count()), &GuiHost::OnTick, this));
  }

  int ExitCode() const { return exitCode_; }

 private:
  void BuildWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Vercano demo");
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       p::Application->Terminate();
                       return TRUE;  // the window goes with the host, after the loop
                     }),
                     nullptr);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&GuiHost::OnKeyPress), this);
    // Seen before the window's children (the browser view among them)
    // take the click.
    click_.reset(gtk_gesture_multi_press_new(window_));
    // Only the primary button counts as a request for the next banner; other buttons pass by this
    // gesture.
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click_.get()), GDK_BUTTON_PRIMARY);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(click_.get()), GTK_PHASE_CAPTURE);
    g_signal_connect(click_.get(), "pressed", G_CALLBACK(&GuiHost::OnPressed), this);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(column), 6);
    gtk_container_add(GTK_CONTAINER(window_), column);

    gtk_box_pack_start(GTK_BOX(column), Caption("VercanoWeb: the banner page, shown by a browser view"), FALSE,
                       FALSE, 0);
    // The view is tied to the component before any page is requested, and the signals below are
    // connected now, so the first load is already observed.
    GtkWidget* view = desktop_.BrowserView(web_);
    gtk_widget_set_size_request(view, kBannerWidth, kBannerHeight);
    gtk_widget_set_halign(view, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(column), view, FALSE, FALSE, 0);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GuiHost::OnLoadChanged), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(&GuiHost::OnLoadFailed), this);

    gtk_box_pack_start(GTK_BOX(column), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), Caption("THilo: the picture the host draws, its link and alternate text"),
                       FALSE, FALSE, 0);
    GtkWidget* picture = picture_view_.Widget();
    gtk_widget_set_size_request(picture, kBannerWidth, kBannerHeight);
    gtk_widget_set_halign(picture, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(column), picture, FALSE, FALSE, 0);
    link_button_ = gtk_link_button_new_with_label("about:blank", "(waiting for the CGI banner)");
    // The link came from the CGI: the same click event as the web banner's
    // links, then it opens only as a web address.
    g_signal_connect(link_button_, "activate-link", G_CALLBACK(&GuiHost::OnLinkButton), this);
    gtk_widget_set_halign(link_button_, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(column), link_button_, FALSE, FALSE, 0);
    alternate_label_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(alternate_label_), 0);
    gtk_box_pack_start(GTK_BOX(column), alternate_label_, FALSE, FALSE, 0);
    GtkWidget* hint = gtk_label_new(kNextBannerHint);
    gtk_label_set_xalign(GTK_LABEL(hint), 0);
    gtk_label_set_line_wrap(GTK_LABEL(hint), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(hint), 40);
    gtk_box_pack_start(GTK_BOX(column), hint, FALSE, FALSE, 0);
    status_label_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(status_label_), 0);
    gtk_label_set_line_wrap(GTK_LABEL(status_label_), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(status_label_), 40);
    gtk_box_pack_start(GTK_BOX(column), status_label_, FALSE, FALSE, 0);
    gtk_widget_show_all(window_);
    UpdateStatus();
  }

  // The text is escaped while it is put into the markup, so a "&" or "<" in a caption shows as
  // itself. The markup string is newly allocated and freed here, since the label keeps its own
  // copy.
  static GtkWidget* Caption(const char* text) {
    GtkWidget* label = gtk_label_new(nullptr);
    gchar* markup = g_markup_printf_escaped("<small><b>%s</b></small>", text);
    gtk_label_set_markup(GTK_LABEL(label), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    return label;
  }

  static gboolean OnTick(gpointer self) {
    static_cast<GuiHost*>(self)->Tick();
    return G_SOURCE_CONTINUE;
  }

  // Presses made by PressSpace arrive here as well, so a rotation asks for CGI banners along the
  // same path as a person at the keyboard.
  static gboolean OnKeyPress(GtkWidget*, GdkEventKey* key, gpointer self) {
    auto& host = *static_cast<GuiHost*>(self);
    host.lastInput_ = std::string("key ") + (gdk_keyval_name(key->keyval) != nullptr ? gdk_keyval_name(key->keyval) : "?");
    host.NextCgiBanner();
    return FALSE;  // on to the focused control
  }

  static void OnPressed(GtkGestureMultiPress*, gint presses, gdouble x, gdouble y, gpointer self) {
    auto& host = *static_cast<GuiHost*>(self);
    // Coordinates are cut to whole numbers: a press at 3.7, 4.2 reads "click at 3,4". A third
    // quick press still says "(double)".
    host.lastInput_ = "click at " + std::to_string(static_cast<int>(x)) + "," + std::to_string(static_cast<int>(y)) +
                      (presses > 1 ? " (double)" : "");
    host.NextCgiBanner();
  }

  // The CGI banner's link button: the same click event as the web
  // banner's links, with the CGI thread as sender, asked only for a link
  // that can be opened; GTK's own opener is never asked.
  static gboolean OnLinkButton(GtkLinkButton* button, gpointer self) {
    auto& host = *static_cast<GuiHost*>(self);
    const char* uri = gtk_link_button_get_uri(button);
    // TRUE marks the signal as handled, which stops GTK's default opener. A link that is not a web
    // address, such as the initial "about:blank", therefore does nothing here.
    if (uri == nullptr || !gtk::IsWebLink(uri)) return TRUE;
    bool open = true;
    {
      // The lock on the thread reference lasts only for this block, so it is released before the
      // browser is asked to open the link.
      auto hilo = host.hilo_.Lock();
      host.EnlacePulsado(hilo.get(), uri, open);
    }
    if (open) host.desktop_.OpenLink(uri);
    return TRUE;
  }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    // Earlier stages of a load are ignored; only a finished one can mean that the page is visible.
    if (event == WEBKIT_LOAD_FINISHED) static_cast<GuiHost*>(self)->PageShown(view);
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) {
    // Without this a failed load would leave the flag set, and Rotate would hold back its key
    // presses until a later load ended.
    static_cast<GuiHost*>(self)->page_loading_ = false;
    return FALSE;
  }

  // The web banner counts once the view has shown the page file (which
  // the view shows at about:blank, never at its path).
  void PageShown(WebKitWebView* view) {
    page_loading_ = false;
    const char* uri = webkit_web_view_get_uri(view);
    // Both tests are needed: the address alone would also match a blank view, and the component's
    // location alone does not say what the view has finished showing.
    if (uri == nullptr || std::string_view(uri) != "about:blank" || web_.LocationURL() != pageFile_.string()) return;
    const auto now = Clock::now();
    web_rotation_.Arrived(now, std::chrono::milliseconds(settings_.interval));
    // Banners beyond the requested number still count but print nothing: with 3 cycles, a fourth
    // web banner raises the count while the CGI side catches up.
    if (settings_.cycles && web_rotation_.seen <= *settings_.cycles && !finished_) {
      std::cout << WebBannerLine(web_rotation_.seen, *settings_.cycles, web_.Document(), web_.LocationURL())
                << std::endl;
    }
    UpdateStatus();
  }

  void PaginaCargada(p::TObject* /*sender*/) {
    lastPageFailure_.clear();
    // Counts pages reported by the component, while web_rotation_ counts pages the view has shown,
    // so this number can run ahead.
    ++pages_reported_;
    page_loading_ = true;  // the component has just sent the view to the page
  }

  void PaginaFallida(p::TObject* /*sender*/, const TFalloCarga& fallo) {
    // Kept until the next page arrives, because Rotate may need it later to explain why it gave
    // up.
    lastPageFailure_ = PageAttemptFailure(fallo.Intentos, fallo.Causa);
    UpdateStatus();
  }

  void PasoFallido(p::TObject* /*sender*/, const TFalloPaso& fallo) {
    lastCgiFailure_ = PageAttemptFailure(fallo.Intentos, fallo.Causa);
    UpdateStatus();
  }

  // A link the user clicked, in the web banner or on the CGI banner's
  // button: shown on the status line, and opened.
  void EnlacePulsado(p::TObject* /*sender*/, const p::AnsiString& direccion, bool& /*abrir*/) {
    // The flag that decides about opening is left untouched, so OnLinkButton's initial true stands
    // and the link is opened.
    lastInput_ = "link clicked: " + Printable(direccion);
    UpdateStatus();
  }

  void HiloTerminado(p::TObject* sender) {
    cgi_ended_ = true;
    // Read here, on the UI thread, while the ending thread still exists.
    cgi_end_reason_ = Printable(static_cast<THilo*>(sender)->MotivoFin().Mensaje);
    // A rotation cannot reach its number without this thread, so its end is a failure, unless the
    // run has already finished and Fail returns at once. Without cycles the window stays open and
    // the status shows the reason.
    if (settings_.cycles) {
      Fail(CgiThreadEnded(cgi_rotation_.seen, cgi_end_reason_));
    }
    UpdateStatus();
  }

  // Sets the flag that asks the CGI thread for another banner. If the thread is gone, Lock yields
  // nothing and only the status is refreshed.
  void NextCgiBanner() {
    if (auto hilo = hilo_.Lock()) hilo->Repetir = true;
    UpdateStatus();
  }

  p::LRESULT WindowProcedure(const p::MSG& msg) {
    // What reaches the application's window: the clicks the banner page
    // thread's hook counted and passed on.
    if (msg.message == p::WM_LBUTTONDOWN) {
      // Only left clicks that reach the application's window procedure are counted here; clicks
      // seen by the GTK gesture go through OnPressed instead.
      ++clicks_forwarded_;
      UpdateStatus();
    }
    return 0;
  }

  void BannerRecibido(p::TObject* /*sender*/, const TLlegada& /*llegada*/) {
    lastCgiFailure_.clear();
    // The thread's buffers are copied into strings first, so the tooltip, button, label and
    // printed line all use the same text.
    const std::string link = BufferText(link_);
    const std::string alternate = BufferText(alterna_);
    picture_view_.Show(picture_);
    gtk_widget_set_tooltip_text(picture_view_.Widget(), alternate.c_str());
    // The button keeps the full link, since OnLinkButton reads it back to open it, while the
    // visible label has passwords hidden.
    gtk_link_button_set_uri(GTK_LINK_BUTTON(link_button_), link.c_str());
    gtk_button_set_label(GTK_BUTTON(link_button_), p::HidePasswords(link).c_str());
    gtk_label_set_text(GTK_LABEL(alternate_label_), alternate.c_str());

    const auto now = Clock::now();
    cgi_rotation_.Arrived(now, std::chrono::milliseconds(settings_.interval));
    if (settings_.cycles && cgi_rotation_.seen <= *settings_.cycles && !finished_) {
      std::cout << "cgi " << cgi_rotation_.seen << "/" << *settings_.cycles
                << " link=" << Printable(link) << " alt=\"" << Printable(alternate)
                << "\" picture=" << picture_.Width() << "x" << picture_.Height() << std::endl;
    }
    UpdateStatus();
  }

  void Tick() {
    if (settings_.cycles) Rotate(Clock::now());
    // Refreshed on every tick even when nothing happened here, because a new server log line sends
    // no event to the window; it shows up within about a tick.
    UpdateStatus();
  }

  // Needs settings_.cycles to be set, which Tick checks. The outcomes are tested in order: success
  // first, then failure, and only an unfinished run gets a key press.
  void Rotate(Clock::time_point now) {
    // The timer may fire again between Terminate and the end of the loop; this keeps the result
    // from being reported twice.
    if (finished_) return;
    const RotationStep step = StepRotations(
        web_rotation_, cgi_rotation_,
        {*settings_.cycles, started_, std::chrono::milliseconds(settings_.interval), kPatience}, now);
    if (step.done) {
      finished_ = true;
      std::cout << "done: " << *settings_.cycles << " web banner(s) and " << *settings_.cycles
                << " CGI banner(s)" << std::endl;
      p::Application->Terminate();
      return;
    }
    if (step.failure) {
      Fail(RotationFailure(step, lastPageFailure_, lastCgiFailure_));
      return;
    }
    // A key press as the display would deliver it: through the message
    // hook (the banner page thread's go-ahead) to the window (the CGI
    // thread's). Presses during a pause are absorbed by design, hence the
    // repeats until the banner comes.
    // Not while the view still loads a page: the next one would cut it
    // short before it was shown.
    if (step.poke && !page_loading_) PressSpace();
  }

  void PressSpace() {
    GdkWindow* target = gtk_widget_get_window(window_);
    // There is no GDK window until the widget is realized, and then there is nowhere to send the
    // press.
    if (target == nullptr) return;
    GdkDisplay* display = gdk_window_get_display(target);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    guint16 keycode = 0;
    guint8 group = 0;
    // Finds a hardware key that produces a space in the current keymap. If there is none, code and
    // group stay 0 and the event still carries the key value.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_space, &keys, &count) &&
        count > 0) {
      keycode = static_cast<guint16>(keys[0].keycode);
      group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      // The event owns its window reference and drops it when freed, so each event needs a
      // reference of its own.
      event->key.window = GDK_WINDOW(g_object_ref(target));
      event->key.send_event = TRUE;
      event->key.time = GDK_CURRENT_TIME;
      event->key.keyval = GDK_KEY_space;
      event->key.hardware_keycode = keycode;
      event->key.group = group;
      gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
      // The queue takes a copy, which is why the original is freed straight after.
      gdk_event_put(event);
      gdk_event_free(event);
    }
  }

  // The first outcome wins: once the run is finished, later calls change neither the exit code nor
  // the output.
  void Fail(const std::string& why) {
    if (finished_) return;
    finished_ = true;
    exitCode_ = 1;
    std::cerr << "vercano-demo: " << Printable(why) << std::endl;
    p::Application->Terminate();
  }

  void UpdateStatus() {
    // The label exists only once BuildWindow has made it.
    if (status_label_ == nullptr) return;
    GuiStatus status;
    status.webShown = web_rotation_.seen;
    status.pagesStored = pages_reported_;
    status.cgiShown = cgi_rotation_.seen;
    status.clicksForwarded = clicks_forwarded_;
    if (cgi_ended_) status.cgiEnded = cgi_end_reason_;
    status.pageFailure = lastPageFailure_;
    status.cgiFailure = lastCgiFailure_;
    status.lastInput = lastInput_;
    if (settings_.lastRequest != nullptr) status.lastRequest = settings_.lastRequest->Get();
    gtk_label_set_text(GTK_LABEL(status_label_), GuiStatusText(status, settings_.verbose).c_str());
  }

  GuiSettings settings_;
  gtk::TGtkBackend& desktop_;
  Clock::time_point started_;
  fs::path pageFile_;

  VercanoWeb web_;
  p::TPicture picture_;
  gtk::TPictureView picture_view_;
  std::array<char, 4096> link_{};
  std::array<char, 4096> alterna_{};
  // Declared after the picture and buffers, so this reference is destroyed before the memory the
  // thread was given.
  p::TThreadRef<THilo> hilo_;

  GtkWidget* window_ = nullptr;
  // The gesture's constructor hands over a reference, which the deleter releases.
  std::unique_ptr<GtkGesture, void (*)(gpointer)> click_{nullptr, g_object_unref};
  GtkWidget* link_button_ = nullptr;
  GtkWidget* alternate_label_ = nullptr;
  GtkWidget* status_label_ = nullptr;
  std::unique_ptr<SourceId> tick_;

  // Web banners are counted in PageShown and CGI banners in BannerRecibido; StepRotations compares
  // both with the wanted number.
  Rotation web_rotation_;
  Rotation cgi_rotation_;
  int pages_reported_ = 0;
  bool page_loading_ = false;
  int clicks_forwarded_ = 0;
  bool cgi_ended_ = false;
  std::string cgi_end_reason_;
  std::string lastPageFailure_;  // empty once a page came
  std::string lastCgiFailure_;   // empty once a CGI banner came
  bool finished_ = false;
  int exitCode_ = 0;
  std::string lastInput_;
};

// 0 means no signal came. RunGuiDemo reads it after the loop to choose the exit code.
std::atomic<int> stopSignal{0};

// GLib calls this from the main loop, not from inside the signal handler, so ending the
// application from here is ordinary code. The source stays installed for its SourceId to remove.
gboolean OnStopSignal(gpointer number) {
  stopSignal.store(GPOINTER_TO_INT(number));
  p::Application->Terminate();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int RunGuiDemo(const DemoOptions& options) {
  gtk::TGtkBackend* desktop = nullptr;
  try {
    // Done first and in its own try block, so that a missing display gets its own message and exit
    // code.
    desktop = &gtk::TGtkBackend::Install();
  } catch (const p::Exception& error) {
    std::cerr << "vercano-demo: no display: " << Printable(error.what()) << " (--gui needs a desktop: is DISPLAY set?)\n";
    return kNoDisplayExit;
  }
  try {
    // Declared before the server, whose log callback refers to it, so it is destroyed after the
    // server even when an exception unwinds.
    LastRequest lastRequest;
    std::unique_ptr<tools::BannerServer> server;
    // One missing address is enough to start the server; a given one still takes precedence below.
    // With both given, server stays null.
    if (!options.page || !options.cgi) {
      tools::BannerServer::Options serverOptions;
      serverOptions.host = "127.0.0.1";
      serverOptions.port = 0;
      serverOptions.log = [&lastRequest](const std::string& line) { lastRequest.Set(line); };
      server = std::make_unique<tools::BannerServer>(serverOptions);
      server->Start();
    }
    GuiSettings settings;
    // The server is asked for its addresses only after Start, and it exists whenever one of them
    // is needed.
    settings.page = options.page ? *options.page : server->PageUrl();
    settings.cgi = options.cgi ? *options.cgi : server->CgiTemplate();
    settings.interval = options.interval;
    settings.cycles = options.cycles;
    settings.verbose = options.verbose;
    settings.lastRequest = &lastRequest;
    std::cout << "banner page: " << vercano::platform::HidePasswords(settings.page)
                << "\nbanner CGI: " << vercano::platform::HidePasswords(settings.cgi) << std::endl;

    const WorkDirectory work(options.dir);
    settings.directory = work.Path();

    const SourceId interrupt(g_unix_signal_add(SIGINT, &OnStopSignal, GINT_TO_POINTER(SIGINT)));
    const SourceId terminate(g_unix_signal_add(SIGTERM, &OnStopSignal, GINT_TO_POINTER(SIGTERM)));
    const SourceId hangup(g_unix_signal_add(SIGHUP, &OnStopSignal, GINT_TO_POINTER(SIGHUP)));

    int exitCode = 0;
    {
      // The inner block destroys the host, and its window with it, before the server stops and the
      // work directory object goes. The exit code is copied out first.
      GuiHost host(std::move(settings), *desktop);
      host.Start();
      p::Application->Run();
      exitCode = host.ExitCode();
    }
    if (server) server->Stop();
    if (const int number = stopSignal.load(); number != 0) {
      std::cerr << "vercano-demo: stopped by signal " << number << "\n";
      // A signal overrides the host's own result: SIGINT, number 2, gives 130 and SIGTERM, number
      // 15, gives 143.
      return 128 + number;
    }
    return exitCode;
  } catch (const tools::BannerDirectoryError& error) {
    std::cerr << "vercano-demo: bad banner directory: " << error.what() << "\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "vercano-demo: " << Printable(error.what()) << "\n";
    return 1;
  }
}

}  // namespace vercano::demo

// Under AddressSanitizer: the font library and WebKit's script engine keep
// caches for the whole life of the process; their allocations are not
// reported as leaks when the window goes.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its C name; each "leak:" line suppresses reports whose
  // stack matches that library.
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}
#endif
