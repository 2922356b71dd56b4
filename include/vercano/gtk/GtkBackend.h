// The desktop backend: the application's loop runs as the GTK main loop,
// the display's key presses and clicks pass the application's message hook
// before GTK handles them, browser controls are shown by WebKit views and
// message boxes are GTK dialogs. A host that wants windows links this
// library and installs the backend at start:
//
//   auto& desktop = vercano::gtk::TGtkBackend::Install();
//   gtk_container_add(GTK_CONTAINER(window), desktop.BrowserView(banner));
//   vercano::platform::Application->Run();
#pragma once

#include "vercano/Standard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vercano/platform/Browser.h"
#include "vercano/platform/Forms.h"

namespace vercano::gtk {

class TGtkBackend final : public platform::TApplicationBackend {
  struct Passkey {};

 public:
  // Opens the display and installs a new desktop backend in Application.
  // Call once, on the UI thread, before any worker starts. Raises
  // platform::Exception when no display can be opened, when called off the
  // UI thread, or when a desktop backend is already installed.
  static TGtkBackend& Install();
  // The installed desktop backend, or null.
  static TGtkBackend* Current();

  explicit TGtkBackend(Passkey);
  ~TGtkBackend() override;
  TGtkBackend(const TGtkBackend&) = delete;
  TGtkBackend& operator=(const TGtkBackend&) = delete;

  // Runs the GTK main loop until Wake or the deadline. Window input, the
  // application's queue and GTK's own work are all handled while it runs.
  void WaitForWork(std::optional<std::chrono::steady_clock::time_point> deadline) override;
  void Wake() override;
  // A modal GTK message dialog with the text, the caption as its title
  // and one OK button, over the application's active window; returns
  // IDOK once closed. While it is open the application's queue is still
  // handled, but input does not pass the message hook.
  //
  // A box never holds up the application's end: Terminate closes every open
  // box (and ends ShowMessageBox's own loop), so does the shutdown of the
  // default GApplication, and a box closes with the window it belongs to.
  int ShowMessageBox(const platform::AnsiString& text, const platform::AnsiString& caption,
                     platform::UINT flags) override;
  // The same dialog without a loop of its own: the host's loop, whichever it
  // is (Run, gtk_main, g_application_run), goes on and can end while the
  // box is open.
  void ShowMessageBoxThen(const platform::AnsiString& text, const platform::AnsiString& caption,
                          platform::UINT flags, std::function<void(int)> answered) override;
  // Loads the control's current document into its view, if it has one.
  void DocumentChanged(platform::TWebBrowser& browser) override;
  void BrowserDestroyed(platform::TWebBrowser& browser) override;
  // Dispatches the GTK events and sources that are ready now.
  void ProcessPending() override;

  // The WebKit view that shows browser, made at the first call (showing
  // the control's current document, if any). Place it in a container of a
  // window; the view lives as long as the control. UI thread.
  //
  // A banner page comes from a remote server, so the view is confined:
  // - it shows the control's document from the bytes the control holds;
  //   a stored page file is shown at the address about:blank, so the
  //   page never sees where it is stored;
  // - no file: address loads in it at all (image, script, frame, fetch
  //   or navigation);
  // - nothing in it reaches a loopback, private, link-local or
  //   unspecified address, or localhost, but the origin of the control's
  //   SourceURL (the server the page came from);
  // - the page never moves the view to another document: no refresh,
  //   script navigation, form submission or frame taking over the top;
  //   only Navigate on the control does;
  // - a link the user clicks (or a window a page opens on the click)
  //   goes to OpenLink and the view stays where it is; no window opens;
  // - cookies, storage and cache live in memory only, nothing is saved;
  // - scripts run; a body that says SCROLL="NO" gets no scroll bars.
  GtkWidget* BrowserView(platform::TWebBrowser& browser);

  // What opens the address of a link the user follows in a browser view.
  // The default hands it to the user's default browser.
  using TLinkOpener = std::function<void(const std::string& uri)>;
  void SetLinkOpener(TLinkOpener opener);
  // Opens a link that came from a server (a browser view's, or one a
  // host shows itself): an http or https address (IsWebLink) goes to the
  // link opener, anything else is dropped. UI thread.
  void OpenLink(const std::string& uri) const;

  // The application's own window (Application->Handle()): a realized GTK
  // window that is never shown.
  GtkWidget* ApplicationWindow() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vercano::gtk
