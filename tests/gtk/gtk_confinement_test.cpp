// A banner page comes from a remote server: hostile pages, shown through
// the control's Navigate in the real WebKit view, must not reach local
// files, must not move the view away from the banner, and only web links
// the user clicks may leave the application, while the click still
// counts through the message hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BrowserViews.h"
#include "support/GtkTest.h"
#include "support/Desktop.h"
#include "support/HookRecorder.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "vercano/gtk/WebLinks.h"
#include "vercano/platform/Browser.h"
#include "vercano/platform/System.h"

namespace vercano::gtktest {
namespace {

namespace fs = std::filesystem;
using vercano::gtk::GObjectRef;

constexpr Rgb kBannerGreen{0, 160, 0};
constexpr Rgb kSecretRed{220, 0, 0};

// The banner: a green page marked as ours. Whatever the view shows
// instead (another page, a local file) lacks the mark.
std::string BannerPage(const std::string& content) {
  return "<html><head><title></title></head><body data-banner=\"ours\" style=\"margin:0;background:" +
         ToString(kBannerGreen) + "\">" + content + "</body></html>";
}

// Local files a page would like to reach, each giving itself away when
// it loads: a red page, an image, a script, a style sheet, a text.
class Secrets {
 public:
  explicit Secrets(const TempDir& dir) : dir_(dir) {
    dir.Write("secret.html", "<title>local file</title><body style=\"margin:0;background:" + ToString(kSecretRed) +
                                 "\">local file</body>");
    dir.Write("secret.png", SolidPng(10, 10, kSecretRed));
    dir.Write("secret.js", "document.title = 'ran';");
    dir.Write("secret.css", "body { color: red; }");
    dir.Write("secret.txt", "the secret");
  }
  std::string Uri(const std::string& name) const {
    vercano::gtk::GCharsRef uri(g_filename_to_uri((dir_.Path() / name).c_str(), nullptr, nullptr));
    return uri.get();
  }

 private:
  const TempDir& dir_;
};

// The same things served from the web, which a banner may use.
void ServeWebCounterparts(LoopbackServer& server) {
  server.SetReply("/red.html", Reply::Ok("<body style=\"margin:0;background:" + ToString(kSecretRed) + "\"></body>"));
  server.SetReply("/image.png", Reply::Ok(SolidPng(10, 10, kSecretRed), "image/png"));
  server.SetReply("/script.js", Reply::Ok("document.title = 'ran';", "text/javascript"));
  server.SetReply("/style.css", Reply::Ok("body { color: red; }", "text/css"));
  server.SetReply("/text.txt", Reply::Ok("the text", "text/plain"));
  server.SetDefaultReply(Reply::Ok("<title>landed</title><body data-banner=\"theirs\">landed</body>"));
}

// A control, its view in a window, a watch on the view's loads, and the
// pages and files the hostile banners use.
class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VERCANO_SKIP_UNDER_THREAD_SANITIZER();
    ServeWebCounterparts(server_);
    browser_ = std::make_unique<p::TWebBrowser>(nullptr);
    view_ = WEBKIT_WEB_VIEW(Desktop().BrowserView(*browser_));
    loads_ = std::make_unique<LoadWatch>(view_);
    window_ = std::make_unique<TestWindow>(GTK_WIDGET(view_), kBannerWidth, kBannerHeight);
    Desktop().SetLinkOpener([this](const std::string& uri) { opened_.push_back(uri); });
  }
  void TearDown() override {
    Desktop().SetLinkOpener(nullptr);
    loads_.reset();
    window_.reset();
    browser_.reset();
  }

  // Stores the banner as the banner thread does and has the control show
  // it as a page fetched from the test's server; waits until the view has.
  void ShowBanner(const std::string& content) {
    const int before = loads_->Finished();
    browser_->Navigate(p::StringToWide(dir_.Write("banner.html", BannerPage(content)).string()),
                       server_.Url("/banner"));
    ASSERT_TRUE(loads_->WaitFinished(before + 1)) << "the banner was not shown";
  }

  std::string Script(const std::string& script) { return Evaluate(view_, script).value_or("(no result)"); }

  // The view still shows the banner, at an address that names no file.
  void ExpectBannerShown() {
    EXPECT_EQ(Script("document.body ? document.body.dataset.banner : 'no body'"), "ours");
    EXPECT_STREQ(webkit_web_view_get_uri(view_), "about:blank");
    const auto shot = Snapshot::Take(view_);
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(shot->At(kBannerWidth - 5, kBannerHeight - 5), kBannerGreen) << ToString(shot->At(kBannerWidth - 5, kBannerHeight - 5));
  }

  TempDir dir_;
  Secrets secrets_{dir_};
  LoopbackServer server_;
  std::unique_ptr<p::TWebBrowser> browser_;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<LoadWatch> loads_;
  std::unique_ptr<TestWindow> window_;
  std::vector<std::string> opened_;  // what reached the link opener
};

// A frame in the banner's top-left corner, 100 by 60; the page reports
// once it has loaded with its frames.
std::string Frame(const std::string& src) {
  return "<iframe src=\"" + src +
         "\" style=\"position:absolute;left:0;top:0;width:100px;height:60px;border:0\"></iframe>"
         "<script>addEventListener('load', () => { document.title = 'frame done'; });</script>";
}

// Probes of one kind of load each; the page's title says how it went.
std::string ImageTag(const std::string& src) {
  return "<img src=\"" + src + "\" onload=\"document.title='loaded'\" onerror=\"document.title='blocked'\">";
}

std::string ScriptTag(const std::string& src) {
  return "<script src=\"" + src + "\" onerror=\"document.title='blocked'\"></script>";
}

std::string StyleSheetTag(const std::string& href) {
  return "<link rel=\"stylesheet\" href=\"" + href +
         "\" onload=\"document.title='loaded'\" onerror=\"document.title='blocked'\">";
}

std::string FetchScript(const std::string& url) {
  return "<script>fetch('" + url +
         "', {mode: 'no-cors'}).then(() => { document.title = 'read'; }, () => { document.title = 'blocked'; });"
         "</script>";
}

TEST_F(ConfinementTest, APageReachesTheWebButNoLocalFile) {
  const struct {
    const char* name;
    std::string content;
    std::string title;         // the page's own report
    bool redInFrame = false;   // the frame's content shows in the corner
  } cases[] = {
      {"frame of a local page", Frame(secrets_.Uri("secret.html")), "frame done"},
      {"frame of a local directory", Frame(secrets_.Uri("")), "frame done"},
      {"frame of a web page", Frame(server_.Url("/red.html")), "frame done", true},
      {"local image", ImageTag(secrets_.Uri("secret.png")), "blocked"},
      {"web image", ImageTag(server_.Url("/image.png")), "loaded"},
      {"local script", ScriptTag(secrets_.Uri("secret.js")), "blocked"},
      {"web script", ScriptTag(server_.Url("/script.js")), "ran"},
      {"local style sheet", StyleSheetTag(secrets_.Uri("secret.css")), "blocked"},
      {"web style sheet", StyleSheetTag(server_.Url("/style.css")), "loaded"},
      {"local fetch", FetchScript(secrets_.Uri("secret.txt")), "blocked"},
      {"web fetch", FetchScript(server_.Url("/text.txt")), "read"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    ShowBanner(item.content);
    ASSERT_TRUE(WaitForScript(view_, "document.title !== ''")) << "the page never reported";
    EXPECT_EQ(Script("document.title"), item.title);
    const auto shot = Snapshot::Take(view_);
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(shot->At(50, 30) == kSecretRed, item.redInFrame) << ToString(shot->At(50, 30));
    ExpectBannerShown();
  }
  EXPECT_TRUE(opened_.empty());
}

// The rule itself, in a view that would otherwise let a local page load
// local files: the counter-check loads them, the rule blocks them.
TEST(FileRuleTest, BlocksLocalLoadsThatWebKitWouldAllow) {
  VERCANO_SKIP_UNDER_THREAD_SANITIZER();
  TempDir dir;
  const Secrets secrets(dir);
  vercano::gtk::ContentFilterRef rule;
  bool compiled = false;
  vercano::gtk::CompileFileRule([&](vercano::gtk::ContentFilterRef made) {
    rule = std::move(made);
    compiled = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return compiled; }));
  ASSERT_TRUE(rule) << "the rule did not compile";

  const std::string page = "<img src=\"secret.png\" onload=\"document.title='loaded'\" "
                           "onerror=\"document.title='blocked'\">";
  const std::string base = secrets.Uri("page.html");
  for (const bool withRule : {false, true}) {
    SCOPED_TRACE(withRule ? "with the rule" : "without the rule");
    auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
    if (withRule) webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(view), rule.get());
    webkit_web_view_load_html(view, page.c_str(), base.c_str());
    EXPECT_TRUE(WaitForScript(view, "document.title !== ''"));
    EXPECT_EQ(Evaluate(view, "document.title"), std::optional<std::string>(withRule ? "blocked" : "loaded"));
    gtk_widget_destroy(GTK_WIDGET(view));
    g_object_unref(view);
  }
}

TEST_F(ConfinementTest, TheStoredPageDoesNotKnowWhereItIsStored) {
  ShowBanner("<script>new Image().src = '" + server_.Url("/where") +
             "?' + encodeURIComponent([location.href, document.URL, document.baseURI, document.referrer].join(' '));"
             "</script>");
  ASSERT_TRUE(PumpUntil([&] { return server_.RequestCount() > 0; }));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests[0].path, "/where");
  EXPECT_EQ(requests[0].query, "about%3Ablank%20about%3Ablank%20about%3Ablank%20");
  EXPECT_EQ(requests[0].target.find(dir_.Path().filename().string()), std::string::npos) << requests[0].target;
}

// settle(): a frame from the server posts back, and the page marks itself
// settled. What the page started before has been decided by then; a page
// that moved the view is gone (with the frame's load) and never settles.
std::string Settling(const std::string& sentinel) {
  return "<script>addEventListener('message', e => { if (e.data === 'settled') document.body.dataset.settled = 'yes'; });"
         "function settle() { const f = document.createElement('iframe'); f.style.display = 'none';"
         "f.src = '" +
         sentinel + "'; document.body.appendChild(f); }</script>";
}

constexpr const char* kSettleAfterLoad = "<script>addEventListener('load', () => setTimeout(settle, 0));</script>";

TEST_F(ConfinementTest, APageCannotMoveTheViewAwayFromTheBanner) {
  server_.SetReply("/sentinel", Reply::Ok("<script>parent.postMessage('settled', '*');</script>"));
  server_.SetReply("/takeover", Reply::Ok("<script>top.location = '" + server_.Url("/landing-takeover") + "';</script>"));
  const struct {
    const char* name;
    std::string content;
    std::string reached;  // a web page the attempt fetches (then refused), if any
  } cases[] = {
      {"refresh to a local file",
       "<meta http-equiv=\"refresh\" content=\"0;url=" + secrets_.Uri("secret.html") + "\">" + kSettleAfterLoad, ""},
      {"refresh to a web page", "<meta http-equiv=\"refresh\" content=\"0;url=" + server_.Url("/landing-refresh") + "\">",
       "/landing-refresh"},
      {"script to a local file", "<script>location.href = '" + secrets_.Uri("secret.html") + "'; settle();</script>", ""},
      {"script to a web page", "<script>location.href = '" + server_.Url("/landing-script") + "';</script>",
       "/landing-script"},
      {"script replacing the page", "<script>location.replace('" + server_.Url("/landing-replace") + "');</script>",
       "/landing-replace"},
      {"form submission",
       "<form method=\"post\" action=\"" + server_.Url("/landing-form") +
           "\"><input name=\"a\" value=\"b\"></form><script>document.forms[0].submit(); settle();</script>",
       ""},
      {"frame taking over the top", "<iframe src=\"" + server_.Url("/takeover") + "\"></iframe>" + kSettleAfterLoad, ""},
      {"window opened by the page", "<script>window.open('" + server_.Url("/landing-window") + "'); settle();</script>",
       ""},
      {"local window opened by the page",
       "<script>window.open('" + secrets_.Uri("secret.html") + "'); settle();</script>", ""},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Counted first: a page that moves at once may fail before it shows.
    const int failedBefore = loads_->Failed();
    ShowBanner(Settling(server_.Url("/sentinel")) + item.content);
    if (item.reached.empty()) {
      ASSERT_TRUE(WaitForScript(view_, "document.body.dataset.settled === 'yes'")) << "the banner is gone";
    } else {
      // Fetched, then refused at its response: the view's load fails (and
      // takes the settling frame with it). Had it been shown, the load
      // would have finished instead.
      ASSERT_TRUE(PumpUntil([&] {
        const auto requests = server_.Requests();
        return std::any_of(requests.begin(), requests.end(), [&](const auto& r) { return r.path == item.reached; });
      })) << "the page never tried";
      ASSERT_TRUE(PumpUntil([&] { return loads_->Failed() > failedBefore || Script("document.title") == "landed"; }));
    }
    ExpectBannerShown();
  }
  for (const auto& request : server_.Requests()) {
    EXPECT_NE(request.path, "/landing-form") << "a form was submitted";
    EXPECT_NE(request.path, "/landing-window") << "a window was opened";
    EXPECT_NE(request.path, "/landing-takeover") << "a frame took over";
  }
  EXPECT_TRUE(opened_.empty());
}

// The user's default browser, a desktop entry of the test's own in the
// private XDG directories: the default for every scheme and file type a
// link could have. Each start writes the address it was given into a
// file of its own.
class PrivateBrowser {
 public:
  explicit PrivateBrowser(const TempDir& dir) : received_(dir.File("received")) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* data = std::getenv("XDG_DATA_HOME");
    if (config == nullptr || data == nullptr) throw std::runtime_error("no private XDG directories");
    fs::create_directories(received_);
    const fs::path applications = fs::path(data) / "applications";
    fs::create_directories(applications);
    const std::vector<std::string> types = {"x-scheme-handler/http",       "x-scheme-handler/https",
                                            "x-scheme-handler/ssh",        "x-scheme-handler/javascript",
                                            "x-scheme-handler/file",       "text/html",
                                            "text/plain",                  "image/png",
                                            "inode/directory",             "application/octet-stream"};
    std::ofstream entry(applications / "vercano-test-browser.desktop");
    entry << "[Desktop Entry]\nType=Application\nName=Test browser\n"
          << "Exec=sh -c 'f=$(mktemp " << received_.string() << "/open.XXXXXX) && printf %s \"$1\" > \"$f\" && mv \"$f\" "
          << "\"$f.uri\"' sh %u\nMimeType=";
    for (const auto& type : types) entry << type << ';';
    entry << '\n';
    std::ofstream defaults(fs::path(config) / "mimeapps.list");
    defaults << "[Default Applications]\n";
    for (const auto& type : types) defaults << type << "=vercano-test-browser.desktop\n";
  }

  // The addresses received so far, in no particular order.
  std::vector<std::string> Received() const {
    std::vector<std::string> addresses;
    for (const auto& file : fs::directory_iterator(received_)) {
      if (file.path().extension() == ".uri") addresses.push_back(ReadWholeFile(file.path()));
    }
    std::sort(addresses.begin(), addresses.end());
    return addresses;
  }

 private:
  fs::path received_;
};

TEST_F(ConfinementTest, OnlyWebLinksTheUserClicksLeaveAndEveryClickCounts) {
  const PrivateBrowser desktopBrowser(dir_);
  // The real default opener behind a record of what reached it.
  std::vector<std::string> handed;
  Desktop().SetLinkOpener([&](const std::string& uri) {
    handed.push_back(uri);
    vercano::gtk::OpenInDefaultBrowser(uri);
  });
  HookRecorder recorder;
  const std::string left = "style=\"display:block;position:absolute;left:0;top:0;width:234px;height:60px\"";
  const struct {
    const char* name;
    std::string element;  // fills the banner's left half
    std::string opened;   // what must reach the opener; empty: nothing
  } cases[] = {
      {"link to a local file", "<a href=\"" + secrets_.Uri("secret.html") + "\" " + left + ">go</a>", ""},
      {"link to a local directory", "<a href=\"file:///\" " + left + ">go</a>", ""},
      {"ssh link", "<a href=\"ssh://someone@127.0.0.1/\" " + left + ">go</a>", ""},
      {"script link", "<a href=\"javascript:void(document.body.dataset.clicked = 'yes')\" " + left + ">go</a>", ""},
      {"web link", "<a href=\"" + server_.Url("/clicked") + "\" " + left + ">go</a>", server_.Url("/clicked")},
      {"secure web link", "<a href=\"https://127.0.0.1/secure\" " + left + ">go</a>", "https://127.0.0.1/secure"},
      {"web link to a new window", "<a target=\"_blank\" href=\"" + server_.Url("/blank") + "\" " + left + ">go</a>",
       server_.Url("/blank")},
      {"window opened on the click", "<div " + left + " onclick=\"window.open('" + server_.Url("/opened") + "')\"></div>",
       server_.Url("/opened")},
      {"local window opened on the click",
       "<div " + left + " onclick=\"window.open('" + secrets_.Uri("secret.html") + "')\"></div>", ""},
      {"ssh window opened on the click", "<div " + left + " onclick=\"window.open('ssh://127.0.0.1/')\"></div>", ""},
      {"script moving to a local file on the click",
       "<div " + left + " onclick=\"location.href = '" + secrets_.Uri("secret.html") + "'\"></div>", ""},
      {"script moving to a web page on the click",
       "<div " + left + " onclick=\"location.href = '" + server_.Url("/moved") + "'\"></div>", server_.Url("/moved")},
  };
  ASSERT_TRUE(Focus(*window_));
  int step = 0;
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // A web link on the right half: once it has reached the opener, the
    // click on the left half has been dealt with.
    const std::string sentinel = server_.Url("/sentinel-" + std::to_string(step));
    ShowBanner(item.element + "<a href=\"" + sentinel +
               "\" style=\"display:block;position:absolute;left:234px;top:0;width:234px;height:60px\"></a>");
    handed.clear();
    recorder.Clear();
    // Each click somewhere else, so no two make a double click.
    const int x = 10 + 15 * step;
    ++step;
    ASSERT_TRUE(Xdotool({"mousemove", "--window", window_->Xid(), std::to_string(x), "30", "click", "1"}));
    ASSERT_TRUE(Xdotool({"mousemove", "--window", window_->Xid(), std::to_string(x + 234), "30", "click", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return std::find(handed.begin(), handed.end(), sentinel) != handed.end(); }))
        << "the sentinel link was not followed";
    std::vector<std::string> expected;
    if (!item.opened.empty()) expected.push_back(item.opened);
    expected.push_back(sentinel);
    EXPECT_EQ(handed, expected);

    int presses = 0;
    for (const p::MSG& msg : recorder.Messages()) presses += msg.message == p::WM_LBUTTONDOWN ? 1 : 0;
    EXPECT_EQ(presses, 2) << "each click passes the message hook once";
    ExpectBannerShown();
  }
  // What the desktop's browser was started with: exactly the web links.
  std::vector<std::string> expected;
  for (int i = 0; i < step; ++i) expected.push_back(server_.Url("/sentinel-" + std::to_string(i)));
  for (const auto& item : cases) {
    if (!item.opened.empty()) expected.push_back(item.opened);
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_TRUE(PumpUntil([&] { return desktopBrowser.Received().size() >= expected.size(); }))
      << "the desktop's browser was not started for every web link";
  EXPECT_EQ(desktopBrowser.Received(), expected);
  EXPECT_EQ(server_.RequestCount(), 0u) << "the view itself went to a link";
}

TEST(WebLinkTest, OnlyAbsoluteWebAddressesAreWebLinks) {
  const struct {
    const char* uri;
    bool web;
  } cases[] = {
      {"http://example.test/", true},
      {"https://example.test/path?q=1#top", true},
      {"HTTP://EXAMPLE.TEST/", true},
      {"http://127.0.0.1:8080/x", true},
      {"file:///etc/passwd", false},
      {"ssh://someone@example.test/", false},
      {"javascript:alert(1)", false},
      {"mailto:someone@example.test", false},
      {"data:text/html,hi", false},
      {"about:blank", false},
      {"/etc/passwd", false},
      {"example.test", false},
      {"http:/etc/passwd", false},
      {"http:///etc/passwd", false},
      {"http://", false},
      {" http://example.test/", false},
      {"http://example.test/a b", false},
      {"http://example.test/\n--option", false},
      {"httpx://example.test/", false},
      {"", false},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(vercano::gtk::IsWebLink(item.uri), item.web) << '"' << item.uri << '"';
  }
}

}  // namespace

namespace {

// A page on the web that stores what a page can: a cookie, local
// storage, a database; it reports in its title.
constexpr const char* kStoringPage = R"(<title></title><script>
  document.cookie = 'visit=1; max-age=86400';
  localStorage.setItem('visit', '1');
  const open = indexedDB.open('visits', 1);
  open.onupgradeneeded = () => open.result.createObjectStore('visits');
  open.onsuccess = () => {
    const t = open.result.transaction('visits', 'readwrite');
    t.objectStore('visits').put(1, 'visit');
    t.oncomplete = () => { document.title = 'stored'; };
  };
  open.onerror = () => { document.title = 'refused'; };
</script>)";

std::vector<std::string> FileNamesUnder(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    if (it->is_regular_file(ignored)) names.push_back(it->path().filename().string());
  }
  return names;
}

TEST(WebDataTest, NothingAPageStoresReachesTheDisk) {
  VERCANO_SKIP_UNDER_THREAD_SANITIZER();
  LoopbackServer server;
  server.SetReply("/store", Reply::Ok(kStoringPage));
  const fs::path session = fs::path(std::getenv("XDG_DATA_HOME")).parent_path();

  {
    p::TWebBrowser browser(nullptr);
    auto* view = WEBKIT_WEB_VIEW(Desktop().BrowserView(browser));
    const TestWindow window(GTK_WIDGET(view), kBannerWidth, kBannerHeight);
    browser.Navigate(p::StringToWide(server.Url("/store")));
    ASSERT_TRUE(WaitForScript(view, "document.title !== ''"));
    EXPECT_EQ(Evaluate(view, "document.title"), std::optional<std::string>("stored"));
    EXPECT_EQ(Evaluate(view, "localStorage.getItem('visit') + ' ' + document.cookie"),
              std::optional<std::string>("1 visit=1"))
        << "the page keeps its data while it runs";
  }

  // The counter-check: the same page in a view whose data is kept on the
  // disk leaves files there.
  TempDir dir;
  const fs::path kept = dir.File("kept");
  GObjectRef<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", (kept / "data").c_str(), "base-cache-directory", (kept / "cache").c_str(), nullptr));
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                               (kept / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  GObjectRef<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(manager.get()));
  auto* persistent = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(context.get())));
  {
    const TestWindow window(GTK_WIDGET(persistent), kBannerWidth, kBannerHeight);
    webkit_web_view_load_uri(persistent, server.Url("/store").c_str());
    ASSERT_TRUE(WaitForScript(persistent, "document.title !== ''"));
    EXPECT_EQ(Evaluate(persistent, "document.title"), std::optional<std::string>("stored"));
    ASSERT_TRUE(PumpUntil([&] { return FileNamesUnder(kept).size() >= 3; })) << "the counter-check kept nothing";
  }
  g_object_unref(persistent);

  // None of the files such a view keeps are anywhere in the session's
  // home, data, cache, state or runtime directories.
  const std::vector<std::string> keptNames = FileNamesUnder(kept);
  for (const std::string& name : FileNamesUnder(session)) {
    EXPECT_EQ(std::count(keptNames.begin(), keptNames.end(), name), 0) << "kept on the disk: " << name;
  }
}

}  // namespace

namespace {

// A link a host shows itself (the CGI banner's) takes the same road.
TEST(HostLinkTest, OnlyWebLinksAHostOpensReachTheOpener) {
  std::vector<std::string> opened;
  Desktop().SetLinkOpener([&](const std::string& uri) { opened.push_back(uri); });
  for (const char* uri : {"http://127.0.0.1/a", "file:///etc/passwd", "ssh://127.0.0.1/", "javascript:alert(1)",
                          "#ERROR", "", "https://127.0.0.1/b", "/etc/passwd"})
    Desktop().OpenLink(uri);
  Desktop().SetLinkOpener(nullptr);
  EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1/a", "https://127.0.0.1/b"}));
}

}  // namespace
}  // namespace vercano::gtktest
