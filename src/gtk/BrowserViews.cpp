#include "BrowserViews.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

namespace vercano::gtk {
namespace {

// A body that asks for no scroll bars (SCROLL="NO", any letter case) gets
// none; the page's own styles cannot bring them back.
constexpr const char* kNoScrollSheet = R"css(body[scroll="no" i] { overflow: hidden !important; })css";

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string_view WithoutFragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

// Hands a link to the opener. A failure there must not unwind through
// WebKit's signal emission: it is reported and the view stays as it is.
void OpenLinkQuietly(gpointer data, WebKitWebView* view, const std::string& uri) {
  try {
    static_cast<const BrowserViews*>(data)->OpenLinkFromView(GTK_WIDGET(view), uri);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Exception while opening a link: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "Exception while opening a link\n");
  }
}

// Follows a link the user clicked (or a page script opened on a click) in
// the user's browser and keeps the view on its page. Loads the host asked
// for, reloads, history and form posts stay in the view.
gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (!webkit_navigation_action_is_user_gesture(action)) return FALSE;
  const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
  if (kind != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && kind != WEBKIT_NAVIGATION_TYPE_OTHER) return FALSE;
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (target == nullptr) return FALSE;
  const char* current = webkit_web_view_get_uri(view);
  // A jump within the page is not leaving it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && current != nullptr &&
      WithoutFragment(target) == WithoutFragment(current))
    return FALSE;
  const std::string uri = target;
  webkit_policy_decision_ignore(decision);
  OpenLinkQuietly(data, view, uri);
  return TRUE;
}

// A window a page script opens on the user's click: its address goes to
// the user's browser; the view never opens windows of its own.
GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  if (!webkit_navigation_action_is_user_gesture(action)) return nullptr;
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (target == nullptr || *target == '\0' || std::string_view(target) == "about:blank") return nullptr;
  const std::string uri = target;
  OpenLinkQuietly(data, view, uri);
  return nullptr;
}

GtkWidget* NewView() {
  GObjectRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  WebKitUserStyleSheet* sheet =
      webkit_user_style_sheet_new(kNoScrollSheet, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                  WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content.get(), sheet);
  webkit_user_style_sheet_unref(sheet);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content.get());
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  // A stored page sees the web, not the disk it is stored on.
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  return view;
}

}  // namespace

std::string DocumentUri(const std::string& location) {
  if (location.empty()) return "about:blank";
  if (StartsWithIgnoringCase(location, "http://") || StartsWithIgnoringCase(location, "https://") ||
      StartsWithIgnoringCase(location, "file://"))
    return location;
  GCharsRef absolute(g_canonicalize_filename(location.c_str(), nullptr));
  GError* failure = nullptr;
  GCharsRef uri(g_filename_to_uri(absolute.get(), nullptr, &failure));
  if (!uri) {
    GErrorRef error(failure);
    return "about:blank";
  }
  return uri.get();
}

void OpenInDefaultBrowser(const std::string& uri) {
  GError* failure = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &failure)) {
    GErrorRef error(failure);
    std::fprintf(stderr, "cannot open %s: %s\n", uri.c_str(), error ? error->message : "no browser");
  }
}

BrowserViews::BrowserViews() : opener_(&OpenInDefaultBrowser) {}

BrowserViews::~BrowserViews() {
  for (auto& [browser, view] : views_) Release(view);
}

GtkWidget* BrowserViews::ViewFor(platform::TWebBrowser& browser) {
  auto found = views_.find(&browser);
  if (found != views_.end()) return found->second.widget.get();
  View view;
  view.widget.reset(GTK_WIDGET(g_object_ref_sink(NewView())));
  view.policyHandler = g_signal_connect(view.widget.get(), "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  view.createHandler = g_signal_connect(view.widget.get(), "create", G_CALLBACK(OnCreate), this);
  GtkWidget* widget = view.widget.get();
  views_.emplace(&browser, std::move(view));
  if (browser.DocumentCount() > 0) ShowDocument(browser);
  return widget;
}

void BrowserViews::ShowDocument(platform::TWebBrowser& browser) {
  auto found = views_.find(&browser);
  if (found == views_.end()) return;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(found->second.widget.get()), DocumentUri(browser.LocationURL()).c_str());
}

void BrowserViews::Forget(platform::TWebBrowser& browser) {
  auto found = views_.find(&browser);
  if (found == views_.end()) return;
  Release(found->second);
  views_.erase(found);
}

void BrowserViews::Release(View& view) {
  if (!view.widget) return;
  // A view destroyed with its window has lost its handlers already.
  for (const gulong handler : {view.policyHandler, view.createHandler}) {
    if (g_signal_handler_is_connected(view.widget.get(), handler))
      g_signal_handler_disconnect(view.widget.get(), handler);
  }
  // Out of its container, so the view goes with our reference.
  gtk_widget_destroy(view.widget.get());
  view.widget.reset();
}

void BrowserViews::SetLinkOpener(LinkOpener opener) {
  opener_ = opener ? std::move(opener) : LinkOpener(&OpenInDefaultBrowser);
}

void BrowserViews::OpenLink(const std::string& uri) const {
  const LinkOpener opener = opener_;  // the opener may replace itself
  opener(uri);
}

// The host's say on a clicked link: asked last, right before the opener.
void BrowserViews::OpenLink(platform::TWebBrowser& browser, const std::string& uri) const {
  if (browser.LinkClicked(uri)) OpenLink(uri);
}

void BrowserViews::OpenLinkFromView(GtkWidget* view, const std::string& uri) const {
  for (const auto& [browser, shown] : views_) {
    if (shown.widget.get() == view) {
      OpenLink(*browser, uri);
      return;
    }
  }
  OpenLink(uri);
}

}  // namespace vercano::gtk
