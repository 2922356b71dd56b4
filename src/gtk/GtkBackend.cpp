#include "vercano/gtk/GtkBackend.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "BrowserViews.h"
#include "GObjectRef.h"
#include "InputMessages.h"
#include "vercano/platform/SysUtils.h"

namespace vercano::gtk {
namespace {

namespace p = platform;

std::atomic<TGtkBackend*> installed{nullptr};

// A wait in progress on the UI thread: the main-loop depth its own
// iterations dispatch at, and whether a Wake has reached it.
struct Wait {
  int depth;
  Wait* outer;  // the wait this one runs inside, if any
  bool woken = false;
};

// The source through which Wake reaches the main loop: ready while a wake
// is pending. Made recursive, so the queue is still handled while work
// taken from it runs a loop of its own (a modal dialog).
struct WakeSource {
  GSource base;
  std::atomic<bool>* pending;
  void (*onWake)(void* backend);
  void* backend;
};

gboolean WakePrepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return reinterpret_cast<WakeSource*>(source)->pending->load() ? TRUE : FALSE;
}

gboolean WakeCheck(GSource* source) { return reinterpret_cast<WakeSource*>(source)->pending->load() ? TRUE : FALSE; }

gboolean WakeDispatch(GSource* source, GSourceFunc, gpointer) {
  auto* wake = reinterpret_cast<WakeSource*>(source);
  wake->onWake(wake->backend);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs wakeSourceFuncs = {WakePrepare, WakeCheck, WakeDispatch, nullptr, nullptr, nullptr};

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

void ReportException(const char* where, const char* what) {
  p::ReportFailure(std::string("Exception in ") + where + ": " + what);
}

// Runs body; nothing it raises may unwind into GTK's C code.
template <typename F>
void Guarded(const char* where, F&& body) {
  try {
    body();
  } catch (const std::exception& error) {
    ReportException(where, error.what());
  } catch (...) {
    ReportException(where, "unknown exception");
  }
}

GCharsRef ValidUtf8(const p::AnsiString& text) {
  return GCharsRef(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

// The window a message box belongs to: the active one of the host's
// visible windows, else the first of them.
GtkWindow* DialogParent(GtkWidget* applicationWindow) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* chosen = nullptr;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (GTK_WIDGET(window) == applicationWindow || !gtk_widget_get_visible(GTK_WIDGET(window)) ||
        gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL)
      continue;
    if (gtk_window_is_active(window)) {
      chosen = window;
      break;
    }
    if (chosen == nullptr) chosen = window;
  }
  g_list_free(toplevels);
  return chosen;
}

}  // namespace

// An open message box: its dialog, whom to tell of the answer, and the
// default GApplication's shutdown it closes on.
struct OpenBox {
  GtkWidget* dialog = nullptr;
  std::function<void(int)> answered;
  GApplication* application = nullptr;
  gulong shutdownHandler = 0;
};

struct TGtkBackend::Impl {
  GMainContext* context = g_main_context_default();
  std::atomic<bool> wakePending{false};
  GSource* wakeSource = nullptr;
  Wait* wait = nullptr;         // the innermost WaitForWork, if any
  bool skipNextPending = false;  // the queue is being drained by a wake
  int openBoxes = 0;
  std::vector<std::unique_ptr<OpenBox>> boxes;  // the open boxes, oldest first
  InputTranslator input;
  BrowserViews browsers;
  GObjectRef<GtkWidget> applicationWindow;

  static void OnWake(void* self) { static_cast<Impl*>(self)->Woken(); }

  // Closes every open box; each answers IDOK as it goes.
  void CloseBoxes() {
    std::vector<GtkWidget*> open;
    for (const auto& box : boxes) open.push_back(box->dialog);
    for (GtkWidget* dialog : open) gtk_widget_destroy(dialog);
  }

  static void OnBoxDestroyed(GtkWidget* dialog, gpointer self) {
    auto& im = *static_cast<Impl*>(self);
    const auto found = std::find_if(im.boxes.begin(), im.boxes.end(),
                                    [dialog](const auto& box) { return box->dialog == dialog; });
    if (found == im.boxes.end()) return;
    const std::unique_ptr<OpenBox> box = std::move(*found);
    im.boxes.erase(found);
    --im.openBoxes;
    if (box->shutdownHandler != 0) g_signal_handler_disconnect(box->application, box->shutdownHandler);
    // With one OK button, closing the box in any way answers OK.
    if (box->answered) Guarded("a message box's answer", [&] { box->answered(p::IDOK); });
  }

  void Woken() {
    wakePending.store(false);
    // The application is asked to end: no box may hold its loop up.
    if (p::Application->Terminated()) CloseBoxes();
    // Every wait in progress ends once its loop gets control back, so a
    // Terminate that came now is seen whichever loop took the wake.
    for (Wait* w = wait; w != nullptr; w = w->outer) w->woken = true;
    if (wait != nullptr && g_main_depth() == wait->depth) return;  // its caller takes the queue
    // Some other loop runs (a dialog's, or the host's own gtk_main): the
    // application's queue is handled here.
    skipNextPending = true;
    Guarded("the application's queue", [] { p::Application->ProcessMessages(); });
    skipNextPending = false;
  }

  static void OnEvent(GdkEvent* event, gpointer self) { static_cast<Impl*>(self)->Event(event); }

  void Event(GdkEvent* event) {
    bool handled = false;
    Guarded("the message hook", [&] {
      std::optional<p::MSG> message = input.Translate(*event);
      // A message box has a loop of its own, which the hook is not part of.
      if (message && openBoxes == 0) p::Application->CallMessageHook(*message, handled);
    });
    if (!handled) gtk_main_do_event(event);
  }
};

TGtkBackend& TGtkBackend::Install() {
  if (!p::Application->IsUIThread()) throw p::Exception("the desktop backend must be installed on the UI thread");
  if (installed.load() != nullptr) throw p::Exception("the desktop backend is already installed");
  if (!gtk_init_check(nullptr, nullptr)) throw p::Exception("cannot open the display");
  auto backend = std::make_unique<TGtkBackend>(Passkey{});
  TGtkBackend& result = *backend;
  installed.store(backend.get());
  p::Application->InstallBackend(std::move(backend));
  return result;
}

TGtkBackend* TGtkBackend::Current() { return installed.load(); }

TGtkBackend::TGtkBackend(Passkey) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  GSource* source = g_source_new(&wakeSourceFuncs, sizeof(WakeSource));
  auto* wake = reinterpret_cast<WakeSource*>(source);
  wake->pending = &im.wakePending;
  wake->onWake = &Impl::OnWake;
  wake->backend = &im;
  g_source_set_can_recurse(source, TRUE);
  g_source_set_name(source, "vercano application queue");
  g_source_attach(source, im.context);
  im.wakeSource = source;

  im.applicationWindow.reset(GTK_WIDGET(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL))));
  gtk_window_set_title(GTK_WINDOW(im.applicationWindow.get()), "Vercano");
  gtk_widget_realize(im.applicationWindow.get());

  gdk_event_handler_set(&Impl::OnEvent, &im, nullptr);
}

TGtkBackend::~TGtkBackend() {
  Impl& im = *impl_;
  gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
  g_source_destroy(im.wakeSource);
  g_source_unref(im.wakeSource);
  gtk_widget_destroy(im.applicationWindow.get());
  TGtkBackend* self = this;
  installed.compare_exchange_strong(self, nullptr);
}

void TGtkBackend::WaitForWork(std::optional<std::chrono::steady_clock::time_point> deadline) {
  Impl& im = *impl_;
  Wait wait{g_main_depth() + 1, im.wait};
  im.wait = &wait;
  const ScopeExit restore([&] { im.wait = wait.outer; });

  bool timedOut = false;
  GSourceRef timer;
  if (deadline) {
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      g_main_context_iteration(im.context, FALSE);
      return;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    timer.reset(g_timeout_source_new(static_cast<guint>(std::min<long long>(ms, G_MAXUINT))));
    g_source_set_callback(
        timer.get(),
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timedOut, nullptr);
    g_source_attach(timer.get(), im.context);
  }
  while (!wait.woken && !timedOut) g_main_context_iteration(im.context, TRUE);
}

void TGtkBackend::Wake() {
  impl_->wakePending.store(true);
  g_main_context_wakeup(impl_->context);
}

void TGtkBackend::ProcessPending() {
  Impl& im = *impl_;
  if (std::exchange(im.skipNextPending, false)) return;
  // Bounded: a source that is always ready must not keep us here.
  for (int round = 0; round < 1000 && g_main_context_pending(im.context); ++round)
    g_main_context_iteration(im.context, FALSE);
}

int TGtkBackend::ShowMessageBox(const p::AnsiString& text, const p::AnsiString& caption, p::UINT flags) {
  Impl& im = *impl_;
  bool answered = false;
  ShowMessageBoxThen(text, caption, flags, [&answered](int) { answered = true; });
  if (answered) return p::IDOK;
  GtkWidget* const dialog = im.boxes.back()->dialog;
  // The box's own loop, which a Terminate ends as well as the user's OK.
  while (!answered && !p::Application->Terminated()) g_main_context_iteration(im.context, TRUE);
  // Unanswered, it is still open (its answer comes as it goes): only this
  // box closes, not another one a worker waits for.
  if (!answered) gtk_widget_destroy(dialog);
  return p::IDOK;
}

void TGtkBackend::ShowMessageBoxThen(const p::AnsiString& text, const p::AnsiString& caption,
                                     p::UINT /*flags*/, std::function<void(int)> answered) {
  Impl& im = *impl_;
  if (p::Application->Terminated()) {
    if (answered) answered(p::IDOK);
    return;
  }
  const GCharsRef message = ValidUtf8(text);
  const GCharsRef title = ValidUtf8(caption);
  GtkWidget* dialog = gtk_message_dialog_new(DialogParent(im.applicationWindow.get()),
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "%s", message.get());
  gtk_window_set_title(GTK_WINDOW(dialog), title.get());
  OpenBox& box = *im.boxes.emplace_back(std::make_unique<OpenBox>(OpenBox{dialog, std::move(answered)}));
  ++im.openBoxes;
  // After the handlers of others: they see the answer before the box goes.
  g_signal_connect_after(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer) {
                     gtk_widget_destroy(GTK_WIDGET(self));
                   }),
                   nullptr);
  g_signal_connect(dialog, "destroy", G_CALLBACK(&Impl::OnBoxDestroyed), &im);
  // A host on g_application_run: its quit ends that loop, and the box goes
  // with the application.
  if (GApplication* application = g_application_get_default()) {
    box.application = application;
    box.shutdownHandler = g_signal_connect_swapped(application, "shutdown", G_CALLBACK(gtk_widget_destroy), dialog);
  }
  gtk_window_present(GTK_WINDOW(dialog));
}

void TGtkBackend::DocumentChanged(p::TWebBrowser& browser) { impl_->browsers.ShowDocument(browser); }

void TGtkBackend::BrowserDestroyed(p::TWebBrowser& browser) { impl_->browsers.Forget(browser); }

GtkWidget* TGtkBackend::BrowserView(p::TWebBrowser& browser) { return impl_->browsers.ViewFor(browser); }

void TGtkBackend::SetLinkOpener(TLinkOpener opener) { impl_->browsers.SetLinkOpener(std::move(opener)); }

void TGtkBackend::OpenLink(const std::string& uri) const { impl_->browsers.OpenLink(uri); }

GtkWidget* TGtkBackend::ApplicationWindow() const { return impl_->applicationWindow.get(); }

}  // namespace vercano::gtk
