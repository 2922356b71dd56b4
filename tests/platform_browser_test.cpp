// The headless browser control: local files shown at once, web addresses
// fetched off the UI thread, errors as documents, later navigations
// superseding earlier ones.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/Event.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/platform/Browser.h"
#include "vercano/platform/Forms.h"

namespace {

namespace p = vercano::platform;
using vercano::testsupport::ClosedPortUrl;
using vercano::testsupport::Event;
using vercano::testsupport::LoopbackServer;
using vercano::testsupport::PumpPending;
using vercano::testsupport::PumpUntil;
using vercano::testsupport::Reply;
using vercano::testsupport::TempDir;

// What the control told the backend and its handler, in order.
struct Notice {
  std::string who;  // "backend" or "handler"
  const p::TWebBrowser* browser;
  std::string document;
  int count;
};
std::vector<Notice> notices;  // UI thread only

// A headless backend that also records every document change.
class RecordingBackend final : public p::TApplicationBackend {
 public:
  void WaitForWork(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    std::unique_lock lock(mutex_);
    if (deadline) {
      woken_.wait_until(lock, *deadline, [this] { return wake_; });
    } else {
      woken_.wait(lock, [this] { return wake_; });
    }
    wake_ = false;
  }
  void Wake() override {
    {
      std::lock_guard lock(mutex_);
      wake_ = true;
    }
    woken_.notify_one();
  }
  int ShowMessageBox(const p::AnsiString&, const p::AnsiString&, p::UINT) override {
    return p::IDOK;
  }
  void DocumentChanged(p::TWebBrowser& browser) override {
    notices.push_back({"backend", &browser, browser.Document(), browser.DocumentCount()});
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool wake_ = false;
};

struct HandlerProbe {
  void Changed(p::TObject* sender) {
    auto* browser = dynamic_cast<p::TWebBrowser*>(sender);
    notices.push_back({"handler", browser, browser ? browser->Document() : "",
                       browser ? browser->DocumentCount() : -1});
  }
};

std::string PercentEncoded(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

bool NoWorkersLeft() { return p::Application->LiveThreadCount() == 0; }

class BrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { p::Application->InstallBackend(std::make_unique<RecordingBackend>()); }

  BrowserTest() {
    notices.clear();
    browser->OnDocumentChanged = p::TNotifyEvent::Bind<&HandlerProbe::Changed>(&probe);
  }
  ~BrowserTest() override {
    // No fetch may outlive the test that started it.
    EXPECT_TRUE(PumpUntil(NoWorkersLeft));
  }

  void Navigate(const std::string& address) { browser->Navigate(p::StringToWide(address)); }

  TempDir dir;
  LoopbackServer server;
  HandlerProbe probe;
  std::unique_ptr<p::TWebBrowser> browser = std::make_unique<p::TWebBrowser>(p::Application);
};

TEST_F(BrowserTest, ALocalFileIsShownAtOnceWithItsBytes) {
  const std::string bytes = std::string("<html>\0\r\n\x1a\xff</html>", 17);
  const std::vector<std::string> names = {"page.html", "página ñandú €.html", "dir with space/p.htm"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = dir.Write(name, bytes + name).string();
    const int before = browser->DocumentCount();
    notices.clear();
    Navigate(path);
    EXPECT_EQ(browser->DocumentCount(), before + 1);
    EXPECT_EQ(browser->Document(), bytes + name);
    EXPECT_EQ(browser->LocationURL(), path);
    EXPECT_EQ(browser->DocumentError(), "");
    // The backend hears of it first, then the handler; both see the new
    // document and count.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].who, "backend");
    EXPECT_EQ(notices[1].who, "handler");
    for (const Notice& notice : notices) {
      EXPECT_EQ(notice.browser, browser.get());
      EXPECT_EQ(notice.document, bytes + name);
      EXPECT_EQ(notice.count, before + 1);
    }
  }
}

TEST_F(BrowserTest, FileAddressesNameTheSameFiles) {
#if defined(_WIN32)
  GTEST_SKIP() << "file: addresses are made here from POSIX paths (file:// + /dir/name); "
                  "a Windows path has a drive and backslashes";
#endif
  const std::string path = dir.Write("año/banner ü.html", "file address").string();
  for (const std::string& address :
       {"file://" + path, "file://" + PercentEncoded(path), "file://localhost" + path}) {
    SCOPED_TRACE(address);
    Navigate(address);
    EXPECT_EQ(browser->Document(), "file address");
    EXPECT_EQ(browser->DocumentError(), "");
    EXPECT_EQ(browser->LocationURL(), address);
  }
  EXPECT_EQ(browser->DocumentCount(), 3);
}

TEST_F(BrowserTest, AFileThatCannotBeReadGivesAnEmptyDocumentWithItsError) {
  Navigate(dir.Write("old.html", "old").string());
  for (const std::string& path : {dir.File("missing.html").string(), dir.Path().string()}) {
    SCOPED_TRACE(path);
    notices.clear();
    Navigate(path);
    EXPECT_EQ(browser->Document(), "");
    EXPECT_NE(browser->DocumentError(), "");
    EXPECT_EQ(browser->LocationURL(), path);
    EXPECT_EQ(notices.size(), 2u);
  }
  EXPECT_EQ(browser->DocumentCount(), 3);
}

TEST_F(BrowserTest, AWebAddressIsFetchedOffTheUiThreadAndShownWhenItArrives) {
  Event navigated;
  std::atomic<bool> heldUntilNavigated{false};
  Reply reply = Reply::Ok("<p>from the server</p>");
  reply.afterHead = [&] { heldUntilNavigated = navigated.Wait(std::chrono::seconds(10)); };
  server.SetReply("/banner", reply);

  Navigate(server.Url("/banner"));
  // Navigate has returned while the server still holds the body back.
  navigated.Set();
  EXPECT_EQ(browser->DocumentCount(), 0);
  ASSERT_TRUE(PumpUntil([&] { return browser->DocumentCount() == 1; }));
  EXPECT_TRUE(heldUntilNavigated.load());
  EXPECT_EQ(browser->Document(), "<p>from the server</p>");
  EXPECT_EQ(browser->DocumentError(), "");
  EXPECT_EQ(browser->LocationURL(), server.Url("/banner"));
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].who, "handler");
  EXPECT_EQ(notices[1].document, "<p>from the server</p>");
}

TEST_F(BrowserTest, AWebAddressThatFailsGivesAnErrorDocument) {
  server.SetReply("/gone", Reply::Status(404, "not here"));
  for (const std::string& address : {server.Url("/gone"), ClosedPortUrl("/x")}) {
    SCOPED_TRACE(address);
    const int before = browser->DocumentCount();
    Navigate(address);
    ASSERT_TRUE(PumpUntil([&] { return browser->DocumentCount() == before + 1; }));
    EXPECT_EQ(browser->Document(), "");
    EXPECT_NE(browser->DocumentError(), "");
    EXPECT_EQ(browser->LocationURL(), address);
  }
}

TEST_F(BrowserTest, ALaterNavigationSupersedesAFetchUnderWay) {
  Event released;
  Reply slow = Reply::Ok("stale");
  slow.afterHead = [&] { released.Wait(std::chrono::seconds(10)); };
  server.SetReply("/slow", slow);
  server.SetReply("/fast", Reply::Ok("fresh"));

  // A web address, then a file while it is still under way.
  Navigate(server.Url("/slow"));
  ASSERT_TRUE(server.WaitForRequests(1));
  const std::string file = dir.Write("local.html", "local").string();
  Navigate(file);
  EXPECT_EQ(browser->Document(), "local");
  released.Set();
  ASSERT_TRUE(PumpUntil(NoWorkersLeft));
  PumpPending();
  EXPECT_EQ(browser->DocumentCount(), 1);
  EXPECT_EQ(browser->Document(), "local");

  // Two web addresses: only the second is shown.
  Event releasedAgain;
  slow.afterHead = [&] { releasedAgain.Wait(std::chrono::seconds(10)); };
  server.SetReply("/slow", slow);
  Navigate(server.Url("/slow"));
  ASSERT_TRUE(server.WaitForRequests(2));
  Navigate(server.Url("/fast"));
  ASSERT_TRUE(PumpUntil([&] { return browser->DocumentCount() == 2; }));
  releasedAgain.Set();
  ASSERT_TRUE(PumpUntil(NoWorkersLeft));
  PumpPending();
  EXPECT_EQ(browser->DocumentCount(), 2);
  EXPECT_EQ(browser->Document(), "fresh");
  EXPECT_EQ(browser->LocationURL(), server.Url("/fast"));
}

TEST_F(BrowserTest, AFetchThatEndsAfterTheControlIsGoneTouchesNothing) {
  Event released;
  Reply slow = Reply::Ok("late");
  slow.afterHead = [&] { released.Wait(std::chrono::seconds(10)); };
  server.SetReply("/slow", slow);
  Navigate(server.Url("/slow"));
  ASSERT_TRUE(server.WaitForRequests(1));
  browser.reset();
  released.Set();
  ASSERT_TRUE(PumpUntil(NoWorkersLeft));
  PumpPending();
  EXPECT_TRUE(notices.empty());
}

}  // namespace
