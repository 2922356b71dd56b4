// The browser control as a WebKit view: what Navigate shows (a stored
// page at an address that names no file), bodies that ask for no scroll
// bars, the default link opener, and the view going with its control.
// Hostile pages are in gtk_confinement_test.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/GtkTest.h"
#include "support/Desktop.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "vercano/platform/Browser.h"
#include "vercano/platform/System.h"

namespace vercano::gtktest {
namespace {

// A control, its view in a window, and a watch on the view's loads.
class BrowserFixture : public ::testing::Test {
 protected:
  // The view comes from the control, so the control is made first. The watch is attached before
  // anything is navigated, so its count of finished loads covers the first page too.
  void SetUp() override {
    VERCANO_SKIP_UNDER_THREAD_SANITIZER();
    browser_ = std::make_unique<p::TWebBrowser>(nullptr);
    view_ = WEBKIT_WEB_VIEW(Desktop().BrowserView(*browser_));
    loads_ = std::make_unique<LoadWatch>(view_);
    window_ = std::make_unique<TestWindow>(GTK_WIDGET(view_), kBannerWidth, kBannerHeight);
  }
  // The watch and the window both work on a view that goes with its control, so they are dropped
  // first and the control last. The opener is cleared because it belongs to the desktop object,
  // which outlives the test.
  void TearDown() override {
    Desktop().SetLinkOpener(nullptr);
    loads_.reset();
    window_.reset();
    browser_.reset();
  }

  // Navigates and waits until the view has shown the document.
  void Show(const std::string& location) {
    // The count is read before Navigate so that this load is the one waited for: on the second
    // Show of a test it is 1 and the wait is for 2. A failed assertion leaves only Show, not the
    // test that called it.
    const int before = loads_->Finished();
    browser_->Navigate(p::StringToWide(location));
    ASSERT_TRUE(loads_->WaitFinished(before + 1)) << "no load of " << location;
  }

  // A script that gives no value yields a readable text, so the comparison in the test fails with
  // it.
  std::string Script(const std::string& script) { return Evaluate(view_, script).value_or("(no result)"); }

  TempDir dir_;
  std::unique_ptr<p::TWebBrowser> browser_;
  // Borrowed from the control: it must not be used once browser_ has been reset.
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<LoadWatch> loads_;
  std::unique_ptr<TestWindow> window_;
};

using BrowserTest = BrowserFixture;

// Scroll bars that take room, as a desktop without overlay scroll bars
// has them, so that a page's scroll bars can be measured.
class ScrollBarTest : public BrowserFixture {
 protected:
  void SetUp() override {
    // Set before the base class makes the view and its window, so that they start out with these
    // settings.
    g_object_set(gtk_settings_get_default(), "gtk-overlay-scrolling", FALSE, nullptr);
    BrowserFixture::SetUp();
  }
};

TEST_F(BrowserTest, NavigateShowsALocalFileOrAnAddress) {
  LoopbackServer server;
  server.SetReply("/page", Reply::Ok("<title>served</title>"));
  // The space makes the path and the file address differ: the second case reaches this file only
  // if %20 is decoded.
  const std::string file = dir_.Write("a page.html", "<title>from the disk</title>").string();
  const struct {
    std::string location;
    std::string title;
    std::string uri;
  } cases[] = {
      {file, "from the disk", "about:blank"},
      {"file://" + dir_.Path().string() + "/a%20page.html", "from the disk", "about:blank"},
      {server.Url("/page"), "served", server.Url("/page")},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.location);
    Show(item.location);
    EXPECT_EQ(Script("document.title"), item.title);
    EXPECT_STREQ(webkit_web_view_get_uri(view_), item.uri.c_str());
  }
}

// Both calls navigate to the same path, so the second must load and read the file again rather
// than keep the page already shown.
TEST_F(BrowserTest, AFileRewrittenAndShownAgainShowsItsNewContent) {
  const std::string file = dir_.Write("banner.html", "<p>first</p>").string();
  Show(file);
  EXPECT_EQ(Script("document.body.textContent"), "first");
  dir_.Write("banner.html", "<p>second</p>");
  Show(file);
  EXPECT_EQ(Script("document.body.textContent"), "second");
}

TEST_F(ScrollBarTest, ABodyThatSaysScrollNoHasNoScrollBars) {
  // Larger than the view in both directions, so a body that may scroll overflows both ways.
  const std::string big = R"(<div style="width:3000px;height:3000px;background:#ddd"></div>)";
  const struct {
    const char* body;
    bool scrollBars;
  } cases[] = {
      {R"(<BODY leftmargin="0" topmargin="0" marginwidth="0" marginheight="0" SCROLL="NO">)", false},
      {R"(<body scroll="no">)", false},
      {R"(<body Scroll="No" style="overflow: scroll">)", false},
      {R"(<body scroll="yes">)", true},
      {R"(<body>)", true},
  };
  // The inner size includes the scroll bars and the client size leaves them out. Bars 15 pixels
  // thick would give "15,15", and a page without bars gives "0,0".
  for (const auto& item : cases) {
    SCOPED_TRACE(item.body);
    Show(dir_.Write("page.html", std::string("<html>") + item.body + big + "</body></html>").string());
    // A scroll bar takes its room from the viewport.
    const std::string room =
        Script("(window.innerWidth - document.scrollingElement.clientWidth) + ',' + "
               "(window.innerHeight - document.scrollingElement.clientHeight)");
    if (item.scrollBars) {
      EXPECT_NE(room, "0,0") << "no room for scroll bars";
    } else {
      EXPECT_EQ(room, "0,0");
      // The third case asks for overflow: scroll in its own style, so "hidden" here shows that the
      // scroll attribute wins over it.
      EXPECT_EQ(Script("getComputedStyle(document.body).overflow"), "hidden");
    }
  }
}

// The byte E9 alone is an e with an acute accent in a Western 8-bit code page but is not valid
// UTF-8. The bytes C3 A9 are the same letter in UTF-8 and would turn into two characters if the
// 8-bit page were applied in spite of the meta tag.
TEST_F(BrowserTest, AStoredPageKeepsItsOwnCharacterSet) {
  const struct {
    const char* name;
    std::string page;
    const char* text;
  } cases[] = {
      {"no charset: the desktop's 8-bit code page", "<p>caf\xE9</p>", "caf\u00e9"},
      {"a charset of its own", "<meta charset=\"utf-8\"><p>caf\xC3\xA9</p>", "caf\u00e9"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    Show(dir_.Write("page.html", item.page).string());
    // The comparison runs inside the page, so the answer is a plain "true" or "false"; the text
    // itself is fetched for the failure message.
    EXPECT_EQ(Script("document.body.textContent === '" + std::string(item.text) + "'"), "true")
        << Script("document.body.textContent");
  }
}

// The default opener is the user's default browser: here a desktop entry
// of the test's own, made the default for web addresses in the private
// XDG directories, which writes the address it is given into a file.
TEST_F(BrowserTest, TheDefaultOpenerHandsTheLinkToTheUsersBrowser) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(config, nullptr);
  ASSERT_NE(data, nullptr);
  const std::filesystem::path received = dir_.File("received.txt");
  const std::filesystem::path applications = std::filesystem::path(data) / "applications";
  std::filesystem::create_directories(applications);
  // The desktop puts the address in place of %u, and the shell sees it as $1 because the extra
  // "sh" takes $0. The address is written to a .part file and then renamed, so received.txt is
  // complete as soon as it exists. The stream is a temporary, closed at the end of the statement,
  // so the entry is on the disk before the click.
  std::ofstream(applications / "vercano-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\n"
      << "Exec=sh -c 'printf %s \"$1\" > " << received.string() << ".part && mv " << received.string() << ".part "
      << received.string() << "' sh %u\n"
      << "MimeType=x-scheme-handler/http;\n";
  std::ofstream(std::filesystem::path(config) / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=vercano-test-browser.desktop\n";

  LoopbackServer server;
  const std::string target = server.Url("/landing-page");
  // With no margin the link covers 468 by 60 pixels from the corner, so the click at 30,30 lands
  // on it.
  Show(dir_.Write("link.html", "<body style=\"margin:0\"><a href=\"" + target +
                                   "\" style=\"display:block;width:468px;height:60px\">go</a></body>")
           .string());
  // Copied into a string, since the returned pointer belongs to the view and may not survive a
  // change of address.
  const std::string shown = webkit_web_view_get_uri(view_);
  ASSERT_TRUE(Focus(*window_));
  ASSERT_TRUE(Xdotool({"mousemove", "--window", window_->Xid(), "30", "30", "click", "1"}));
  // The opener starts another process, so the file turns up some time after the click.
  ASSERT_TRUE(PumpUntil([&] { return std::filesystem::exists(received); })) << "the browser was not started";
  std::ifstream in(received);
  const std::string uri((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(uri, target);
  EXPECT_EQ(webkit_web_view_get_uri(view_), shown);
  // The page came from the disk and the test's browser only writes down the address, so a request
  // could come only from the view.
  EXPECT_EQ(server.RequestCount(), 0u) << "the view itself went to the link";
}

TEST(BrowserViewTest, TheViewGoesWithItsControl) {
  VERCANO_SKIP_UNDER_THREAD_SANITIZER();
  auto browser = std::make_unique<p::TWebBrowser>(nullptr);
  GtkWidget* view = Desktop().BrowserView(*browser);
  EXPECT_EQ(Desktop().BrowserView(*browser), view) << "one view per control";
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // A new widget's reference is floating; sinking it gives the test a reference of its own, so the
  // box can still be inspected after the view has gone.
  g_object_ref_sink(box);
  // The box now holds the view as well, so the control must take the view out of its parent and
  // not merely drop its own reference.
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  bool finalized = false;
  // The plus turns the lambda into the plain function pointer GLib expects; it can capture
  // nothing, so the flag's address travels as the data argument.
  g_object_weak_ref(
      G_OBJECT(view), +[](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
  browser.reset();
  EXPECT_TRUE(finalized);
  // An empty container gives a null list, which g_list_free accepts; the list, though not its
  // widgets, belongs to the caller.
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  EXPECT_EQ(children, nullptr);
  g_list_free(children);
  gtk_widget_destroy(box);
  g_object_unref(box);
}

TEST(BrowserViewTest, AViewMadeLaterShowsTheControlsCurrentDocument) {
  VERCANO_SKIP_UNDER_THREAD_SANITIZER();
  TempDir dir;
  p::TWebBrowser browser(nullptr);
  // No view exists yet, so the control has to remember the document and load it when BrowserView
  // makes the view.
  browser.Navigate(p::StringToWide(dir.Write("early.html", "<title>early</title>").string()));
  auto* view = WEBKIT_WEB_VIEW(Desktop().BrowserView(browser));
  // Loads finish only while the main loop runs, so a watch attached here still sees the first one.
  // Being declared after the control, the watch and the window are also destroyed before it.
  LoadWatch loads(view);
  const TestWindow window(GTK_WIDGET(view), kBannerWidth, kBannerHeight);
  ASSERT_TRUE(loads.WaitFinished(1));
  EXPECT_EQ(Evaluate(view, "document.title"), std::optional<std::string>("early"));
}

}  // namespace
}  // namespace vercano::gtktest
