#include "BrowserViews.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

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

struct FileRuleCompilation {
  FileRuleDone done;
  std::filesystem::path store;
};

void FileRuleCompiled(GObject* from, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<FileRuleCompilation> compilation(static_cast<FileRuleCompilation*>(data));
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

}  // namespace

void CompileFileRule(FileRuleDone done) {
  GError* failure = nullptr;
  GCharsRef dir(g_dir_make_tmp("vercano-rules-XXXXXX", &failure));
  if (!dir) {
    GErrorRef error(failure);
    platform::ReportFailure(std::string("cannot make a place for a browser rule: ") +
                     (error ? error->message : "unknown error"));
    done(nullptr);
    return;
  }
  auto compilation = std::make_unique<FileRuleCompilation>(FileRuleCompilation{std::move(done), dir.get()});
  GObjectRef<WebKitUserContentFilterStore> store(webkit_user_content_filter_store_new(dir.get()));
  GBytes* source = g_bytes_new_static(kFileRule, std::char_traits<char>::length(kFileRule));
  webkit_user_content_filter_store_save(store.get(), kFileRuleName, source, nullptr, &FileRuleCompiled,
                                        compilation.release());
  g_bytes_unref(source);
}

BrowserViews::BrowserViews() : alive_(std::make_shared<BrowserViews*>(this)), opener_(&OpenInDefaultBrowser) {}

BrowserViews::~BrowserViews() {
  *alive_ = nullptr;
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
  Show(browser, shown);
  return widget;
}

void BrowserViews::ShowDocument(platform::TWebBrowser& browser) {
  auto found = views_.find(&browser);
  if (found != views_.end()) Show(browser, *found->second);
}

void BrowserViews::Show(platform::TWebBrowser& browser, ConfinedView& view) const {
  // Until the rule is in place a page could still reach the disk.
  if (!fileRule_ || browser.DocumentCount() == 0) return;
  view.Show(browser.Document(), DocumentBase(browser.LocationURL()));
}

void BrowserViews::Forget(platform::TWebBrowser& browser) { views_.erase(&browser); }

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
