// The WebKit views that show the application's browser controls.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "GObjectRef.h"
#include "vercano/platform/Browser.h"

namespace vercano::gtk {

using LinkOpener = std::function<void(const std::string& uri)>;

// The address WebKit loads for a control's location: web and file
// addresses as they are, anything else as a local path (relative to the
// current directory).
std::string DocumentUri(const std::string& location);

// The user's default browser.
void OpenInDefaultBrowser(const std::string& uri);

// One view per control, made on demand and destroyed with the control.
// UI thread only.
class BrowserViews {
 public:
  BrowserViews();
  ~BrowserViews();
  BrowserViews(const BrowserViews&) = delete;
  BrowserViews& operator=(const BrowserViews&) = delete;

  GtkWidget* ViewFor(platform::TWebBrowser& browser);
  // Shows the control's current document, if the control has a view.
  void ShowDocument(platform::TWebBrowser& browser);
  void Forget(platform::TWebBrowser& browser);
  void SetLinkOpener(LinkOpener opener);
  void OpenLink(const std::string& uri) const;
  // A link the user clicked in browser's view: the control's click event
  // first (TWebBrowser::LinkClicked), then the opener, unless the event
  // kept the link from being opened.
  void OpenLink(platform::TWebBrowser& browser, const std::string& uri) const;
  // The same for the control that view shows (the opener alone if none).
  void OpenLinkFromView(GtkWidget* view, const std::string& uri) const;

 private:
  struct View {
    GObjectRef<GtkWidget> widget;
    gulong policyHandler = 0;
    gulong createHandler = 0;
  };
  void Release(View& view);

  std::unordered_map<platform::TWebBrowser*, View> views_;
  LinkOpener opener_;
};

}  // namespace vercano::gtk
