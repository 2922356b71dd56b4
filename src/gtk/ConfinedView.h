// A WebKit view that shows one banner and nothing else. Banner pages come
// from a remote server, so the page is untrusted: it runs its scripts, but
// it cannot load local files, reaches no local service but the one it
// came from (the rules BrowserViews gives it), cannot move the view to
// another document, cannot open windows, and a link the user clicks
// leaves the view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GObjectRef.h"

namespace vercano::gtk {

class ConfinedView {
 public:
  // Called with the address of a link the user clicked or of a window a
  // page opened on the user's click; whatever its scheme (the receiver
  // decides what may leave the application).
  using FollowedLink = std::function<void(const std::string& uri)>;

  // A view in context (whose website data should be ephemeral), not yet
  // showing anything.
  ConfinedView(WebKitWebContext* context, FollowedLink followed);
  ~ConfinedView();
  ConfinedView(const ConfinedView&) = delete;
  ConfinedView& operator=(const ConfinedView&) = delete;

  GtkWidget* Widget() const { return widget_.get(); }
  // From now on no load of the view passes filter.
  void AddFilter(WebKitUserContentFilter* filter);
  // From now on the view's loads pass this rule against local services
  // instead of the one it had.
  void ConfineTo(WebKitUserContentFilter* localServicesRule);
  // Shows the bytes of a document as if it had come from baseUri. The
  // only way the view ever reaches a new document.
  void Show(const std::string& document, const std::string& baseUri);

 private:
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);

  bool DecideNavigation(WebKitNavigationAction* action);
  bool DecideResponse(WebKitResponsePolicyDecision* decision) const;
  void Follow(WebKitNavigationAction* action) const;
  void LoadOver(std::string_view uri);

  GObjectRef<GtkWidget> widget_;
  FollowedLink followed_;
  std::vector<gulong> handlers_;
  WebKitUserContentFilter* localServicesRule_ = nullptr;  // owned by BrowserViews
  // The address of the document Show asked for, until the view has it:
  // the one main-frame load that is the backend's and not the page's.
  std::optional<std::string> ownLoad_;
};

}  // namespace vercano::gtk
