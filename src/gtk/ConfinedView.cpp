#include "ConfinedView.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "vercano/platform/SysUtils.h"

namespace vercano::gtk {
namespace {

// A body that asks for no scroll bars (SCROLL="NO", any letter case) gets
// none; the page's own styles cannot bring them back.
constexpr const char* kNoScrollSheet = R"css(body[scroll="no" i] { overflow: hidden !important; })css";

std::string_view WithoutFragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

std::string Scheme(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(uri.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

// What a frame of the page may load by itself: web documents (a banner
// may hold an advertiser's frame), data it made, a frame's own source
// text. The main frame's web loads are stopped at their response.
bool FrameMayLoad(std::string_view uri) {
  const std::string scheme = Scheme(uri);
  return scheme == "http" || scheme == "https" || scheme == "data" || uri == "about:srcdoc";
}

const char* TargetOf(WebKitNavigationAction* action) {
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

// Is target a jump to a place in the document the view shows?
bool IsJumpWithin(std::string_view target, const char* current) {
  return current != nullptr && target.find('#') != std::string_view::npos &&
         WithoutFragment(target) == WithoutFragment(current);
}

}  // namespace

ConfinedView::ConfinedView(WebKitWebContext* context, FollowedLink followed) : followed_(std::move(followed)) {
  GObjectRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(kNoScrollSheet, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content.get(), sheet);
  webkit_user_style_sheet_unref(sheet);
  widget_.reset(GTK_WIDGET(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(), nullptr))));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(widget_.get()));
  // Belt and braces: the view never shows a file page, and if it did, the
  // page would not see the disk through it.
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // No peer connections: they would reach local addresses past every
  // rule on addresses.
  webkit_settings_set_enable_webrtc(settings, FALSE);

  GtkWidget* view = widget_.get();
  handlers_ = {
      g_signal_connect(view, "decide-policy", G_CALLBACK(&ConfinedView::OnDecidePolicy), this),
      g_signal_connect(view, "create", G_CALLBACK(&ConfinedView::OnCreate), this),
      g_signal_connect(view, "load-changed", G_CALLBACK(&ConfinedView::OnLoadChanged), this),
      g_signal_connect(view, "load-failed", G_CALLBACK(&ConfinedView::OnLoadFailed), this),
      // No menu of browser commands (open, reload, download, inspect).
      g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                            WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                       nullptr),
  };
}

ConfinedView::~ConfinedView() {
  GtkWidget* view = widget_.get();
  // A view destroyed with its window has lost its handlers already.
  for (const gulong handler : handlers_) {
    if (g_signal_handler_is_connected(view, handler)) g_signal_handler_disconnect(view, handler);
  }
  // Out of its container, so the view goes with our reference.
  gtk_widget_destroy(view);
}

void ConfinedView::AddFilter(WebKitUserContentFilter* filter) {
  webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(widget_.get())),
                                         filter);
}

void ConfinedView::ConfineTo(WebKitUserContentFilter* localServicesRule) {
  if (localServicesRule == localServicesRule_) return;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(widget_.get()));
  // One rule of that name at a time.
  if (localServicesRule_ != nullptr) {
    webkit_user_content_manager_remove_filter_by_id(content,
                                                    webkit_user_content_filter_get_identifier(localServicesRule_));
  }
  webkit_user_content_manager_add_filter(content, localServicesRule);
  localServicesRule_ = localServicesRule;
}

void ConfinedView::Show(const std::string& document, const std::string& baseUri) {
  ownLoad_ = baseUri;
  GBytes* bytes = g_bytes_new(document.data(), document.size());
  // No encoding of ours: the page's own charset if it names one, else the
  // view's default (Windows-1252), as for a page read from the disk.
  webkit_web_view_load_bytes(WEBKIT_WEB_VIEW(widget_.get()), bytes, "text/html", "", baseUri.c_str());
  g_bytes_unref(bytes);
}

gboolean ConfinedView::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self) {
  auto& confined = *static_cast<ConfinedView*>(self);
  bool allowed = false;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      allowed = confined.DecideNavigation(
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
      break;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Never a window of the view's own: on the user's click its address
      // is followed like a link.
      confined.Follow(
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
      break;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      allowed = confined.DecideResponse(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      break;
    default:
      break;
  }
  if (allowed)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

bool ConfinedView::DecideNavigation(WebKitNavigationAction* action) {
  const char* target = TargetOf(action);
  if (target == nullptr) return false;
  const bool gesture = webkit_navigation_action_is_user_gesture(action);
  if (!gesture && ownLoad_ == target) return true;
  if (IsJumpWithin(target, webkit_web_view_get_uri(WEBKIT_WEB_VIEW(widget_.get())))) return true;
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      // A link leaves the view; a script's click on one is no user's.
      Follow(action);
      return false;
    case WEBKIT_NAVIGATION_TYPE_OTHER:
      // A script's navigation on the user's click is a followed link;
      // without a click it is a frame's load, or the page moving the view
      // (stopped at its response).
      if (gesture) {
        Follow(action);
        return false;
      }
      return FrameMayLoad(target);
    default:
      // Forms, history, reloads: the view stays with the document it has.
      return false;
  }
}

bool ConfinedView::DecideResponse(WebKitResponsePolicyDecision* decision) const {
  // Nothing is saved to disk: what the view cannot show is dropped.
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return false;
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return true;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  return uri != nullptr && ownLoad_ == uri;
}

void ConfinedView::Follow(WebKitNavigationAction* action) const {
  if (!webkit_navigation_action_is_user_gesture(action)) return;
  const char* target = TargetOf(action);
  if (target == nullptr || *target == '\0' || std::string_view(target) == "about:blank") return;
  // Not through WebKit's signal emission: a failure is reported and the
  // view stays as it is.
  try {
    followed_(target);
  } catch (const std::exception& error) {
    platform::ReportFailure(std::string("Exception while opening a link: ") + error.what());
  } catch (...) {
    platform::ReportFailure("Exception while opening a link");
  }
}

GtkWidget* ConfinedView::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  static_cast<ConfinedView*>(self)->Follow(action);
  return nullptr;
}

// The backend's load is over once the view shows its document or has
// given up on it; a refused load of the page's own changes nothing.
void ConfinedView::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_COMMITTED && uri != nullptr) static_cast<ConfinedView*>(self)->LoadOver(uri);
}

gboolean ConfinedView::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self) {
  if (uri != nullptr) static_cast<ConfinedView*>(self)->LoadOver(uri);
  return FALSE;
}

void ConfinedView::LoadOver(std::string_view uri) {
  if (ownLoad_ == uri) ownLoad_.reset();
}

}  // namespace vercano::gtk
