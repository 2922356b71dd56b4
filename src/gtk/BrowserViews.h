// The WebKit views that show the application's browser controls.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "ConfinedView.h"
#include "ViewVisibility.h"
#include "GObjectRef.h"
#include "vercano/platform/Browser.h"

namespace vercano::gtk {

struct ContentFilterUnref {
  void operator()(WebKitUserContentFilter* filter) const { webkit_user_content_filter_unref(filter); }
};
using ContentFilterRef = std::unique_ptr<WebKitUserContentFilter, ContentFilterUnref>;

using LinkOpener = std::function<void(const std::string& uri)>;

// The address a control's current document is shown at: a web address as
// it is; anything else (a stored page file) as about:blank, so the page
// never learns where on the disk it is stored.
std::string DocumentBase(const std::string& location);

// Compiles a rule for the views, then calls done with it on the UI
// thread, or with null when it cannot be compiled. WebKit compiles into a
// private directory that is removed as soon as the rule is in memory.
using RuleDone = std::function<void(ContentFilterRef rule)>;
// The rule that blocks every file: load (image, script, style sheet,
// frame, fetch, navigation).
void CompileFileRule(RuleDone done);
// The rule that blocks every load to a local service but those to
// ownOrigin (see LocalServices.h).
void CompileLocalServicesRule(const std::string& ownOrigin, RuleDone done);

// The user's default browser.
void OpenInDefaultBrowser(const std::string& uri);

// One confined view per control, made on demand and destroyed with the
// control. All views share one ephemeral web context (no cookies, storage
// or cache on disk) and one rule that blocks every file: load; each has
// the rule against local services that lets its document's own origin
// through. A view shows nothing until both are compiled. UI thread only.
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
  // Hands uri to the link opener if it is a web link; anything else is
  // dropped.
  void OpenLink(const std::string& uri) const;
  // A link the user clicked in browser's view: the control's click event
  // first (TWebBrowser::LinkClicked), then the opener, unless the event
  // kept the link from being opened.
  void OpenLink(platform::TWebBrowser& browser, const std::string& uri) const;

 private:
  void FileRuleReady(ContentFilterRef rule);
  WebKitUserContentFilter* LocalServicesRule(const std::string& ownOrigin);
  void LocalServicesRuleReady(const std::string& ownOrigin, ContentFilterRef rule);
  void Show(platform::TWebBrowser& browser, ConfinedView& view);

  GObjectRef<WebKitWebContext> context_;
  ContentFilterRef fileRule_;
  bool compiling_ = false;
  // By the own origin they let through ("": none); null while compiling.
  std::unordered_map<std::string, ContentFilterRef> localRules_;
  // Cleared when this object goes, for a compilation still under way.
  std::shared_ptr<BrowserViews*> alive_;
  std::unordered_map<platform::TWebBrowser*, std::unique_ptr<ConfinedView>> views_;
  // Beside each view, what keeps its control's Shown; goes before it.
  std::unordered_map<platform::TWebBrowser*, std::unique_ptr<ViewVisibility>> visibility_;
  LinkOpener opener_;
};

}  // namespace vercano::gtk
