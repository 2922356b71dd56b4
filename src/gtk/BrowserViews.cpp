#include "BrowserViews.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "LocalServices.h"
#include "vercano/gtk/WebLinks.h"
#include "vercano/platform/SysUtils.h"

namespace vercano::gtk {
namespace {

// Every file: address, whatever loads it: an image, a script, a style
// sheet, a frame, a fetch.
constexpr const char* kFileRuleName = "no-local-files";
constexpr const char* kFileRule = R"json([{"trigger": {"url-filter": "^file:"}, "action": {"type": "block"}}])json";

}  // namespace

std::string DocumentBase(const std::string& location) {
  return IsWebLink(location) ? location : std::string("about:blank");
}

void OpenInDefaultBrowser(const std::string& uri) {
  GError* failure = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &failure)) {
    GErrorRef error(failure);
    platform::ReportFailure("cannot open " + uri + ": " + (error ? error->message : "no browser"));
  }
}

namespace {

struct RuleCompilation {
  RuleDone done;
  std::filesystem::path store;
};

void RuleCompiled(GObject* from, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<RuleCompilation> compilation(static_cast<RuleCompilation*>(data));
  GError* failure = nullptr;
  ContentFilterRef rule(
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(from), result, &failure));
  const GErrorRef error(failure);
  if (!rule) platform::ReportFailure(std::string("cannot compile a browser rule: ") + (error ? error->message : "unknown error"));
  // The rule is held in memory now: its file is not needed.
  std::error_code ignored;
  std::filesystem::remove_all(compilation->store, ignored);
  compilation->done(std::move(rule));
}

// Compiles rules (WebKit's JSON) under name, then calls done with them
// on the UI thread, or with null when they cannot be compiled. WebKit
// compiles into a private directory that is removed as soon as the rule
// is in memory.
void CompileRule(const char* name, const std::string& rules, RuleDone done) {
  GError* failure = nullptr;
  GCharsRef dir(g_dir_make_tmp("vercano-rules-XXXXXX", &failure));
  if (!dir) {
    GErrorRef error(failure);
    platform::ReportFailure(std::string("cannot make a place for a browser rule: ") +
                     (error ? error->message : "unknown error"));
    done(nullptr);
    return;
  }
  auto compilation = std::make_unique<RuleCompilation>(RuleCompilation{std::move(done), dir.get()});
  GObjectRef<WebKitUserContentFilterStore> store(webkit_user_content_filter_store_new(dir.get()));
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(store.get(), name, source, nullptr, &RuleCompiled, compilation.release());
  g_bytes_unref(source);
}

}  // namespace

void CompileFileRule(RuleDone done) { CompileRule(kFileRuleName, kFileRule, std::move(done)); }

void CompileLocalServicesRule(const std::string& ownOrigin, RuleDone done) {
  CompileRule(kLocalServicesRuleName, LocalServicesRuleSource(ownOrigin), std::move(done));
}

BrowserViews::BrowserViews() : alive_(std::make_shared<BrowserViews*>(this)), opener_(&OpenInDefaultBrowser) {}

BrowserViews::~BrowserViews() {
  *alive_ = nullptr;
  visibility_.clear();
  views_.clear();
}

GtkWidget* BrowserViews::ViewFor(platform::TWebBrowser& browser) {
  auto found = views_.find(&browser);
  if (found != views_.end()) return found->second->Widget();
  if (!context_) {
    context_.reset(webkit_web_context_new_ephemeral());
    // A page cannot save anything to the disk either.
    g_signal_connect(context_.get(), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                       webkit_download_cancel(download);
                     }),
                     nullptr);
  }
  if (!fileRule_ && !compiling_) {
    compiling_ = true;
    CompileFileRule([alive = alive_](ContentFilterRef rule) {
      if (BrowserViews* self = *alive) self->FileRuleReady(std::move(rule));
    });
  }
  auto view = std::make_unique<ConfinedView>(
      context_.get(), [this, &browser](const std::string& uri) { OpenLink(browser, uri); });
  if (fileRule_) view->AddFilter(fileRule_.get());
  GtkWidget* widget = view->Widget();
  ConfinedView& shown = *view;
  views_.emplace(&browser, std::move(view));
  visibility_.emplace(&browser, std::make_unique<ViewVisibility>(widget, browser));
  Show(browser, shown);
  return widget;
}

void BrowserViews::ShowDocument(platform::TWebBrowser& browser) {
  auto found = views_.find(&browser);
  if (found != views_.end()) Show(browser, *found->second);
}

void BrowserViews::Show(platform::TWebBrowser& browser, ConfinedView& view) {
  // Until the rules are in place a page could still reach the disk or a
  // local service.
  if (!fileRule_ || browser.DocumentCount() == 0) return;
  WebKitUserContentFilter* localRule = LocalServicesRule(OwnOrigin(browser.SourceURL()));
  if (localRule == nullptr) return;
  view.ConfineTo(localRule);
  view.Show(browser.Document(), DocumentBase(browser.LocationURL()));
}

// Null while the rule for ownOrigin is being compiled; its views are
// shown once it is.
WebKitUserContentFilter* BrowserViews::LocalServicesRule(const std::string& ownOrigin) {
  const auto [found, added] = localRules_.try_emplace(ownOrigin);
  if (!added) return found->second.get();
  CompileLocalServicesRule(ownOrigin, [alive = alive_, ownOrigin](ContentFilterRef rule) {
    if (BrowserViews* self = *alive) self->LocalServicesRuleReady(ownOrigin, std::move(rule));
  });
  return nullptr;
}

void BrowserViews::LocalServicesRuleReady(const std::string& ownOrigin, ContentFilterRef rule) {
  if (!rule) {
    platform::ReportFailure("the browser's rule against local services is missing: the page is not shown");
    localRules_.erase(ownOrigin);
    return;
  }
  localRules_[ownOrigin] = std::move(rule);
  for (auto& [browser, view] : views_) {
    if (OwnOrigin(browser->SourceURL()) == ownOrigin) Show(*browser, *view);
  }
}

void BrowserViews::Forget(platform::TWebBrowser& browser) {
  visibility_.erase(&browser);
  views_.erase(&browser);
}

void BrowserViews::FileRuleReady(ContentFilterRef rule) {
  compiling_ = false;
  if (!rule) {
    platform::ReportFailure("the browser's rule against local files is missing: no page is shown");
    return;
  }
  fileRule_ = std::move(rule);
  for (auto& [browser, view] : views_) {
    view->AddFilter(fileRule_.get());
    Show(*browser, *view);
  }
}

void BrowserViews::SetLinkOpener(LinkOpener opener) {
  opener_ = opener ? std::move(opener) : LinkOpener(&OpenInDefaultBrowser);
}

void BrowserViews::OpenLink(const std::string& uri) const {
  if (!IsWebLink(uri)) return;
  const LinkOpener opener = opener_;  // the opener may replace itself
  opener(uri);
}

// The host's say on a clicked link, asked only for a link that could be
// opened, right before the opener.
void BrowserViews::OpenLink(platform::TWebBrowser& browser, const std::string& uri) const {
  if (!IsWebLink(uri)) return;
  if (browser.LinkClicked(uri)) OpenLink(uri);
}

}  // namespace vercano::gtk
