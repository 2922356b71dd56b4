// A banner page comes from a remote server, so it must not reach the
// services of the user's machine or network: every kind of load a page
// can make, to every form of a loopback, private, link-local or
// unspecified address, is refused in the real view, while the server the
// page came from and public addresses stay reachable.
//
// What the view sends out is watched in two places: a port on 127.0.0.1
// that records every connection made to it (the local service), and a
// proxy on the loopback interface that every other address goes through,
// recording what reached it. The proxy is how a private or public
// address that does not exist here shows whether the view let a request
// for it out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BrowserViews.h"
#include "LocalServices.h"
#include "support/GtkTest.h"
#include "support/Desktop.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "vercano/platform/Browser.h"
#include "vercano/platform/System.h"

namespace vercano::gtktest {
namespace {

using vercano::gtk::GObjectRef;
using vercano::testsupport::RecordedRequest;

// A local service that only notes who came: a port on 127.0.0.1 that
// counts and closes every connection made to it.
class LocalService {
 public:
  LocalService() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    doorman_ = std::thread([this] {
      for (int connection; (connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ++reached_;
        close(connection);
      }
    });
  }
  ~LocalService() {
    shutdown(fd_, SHUT_RDWR);  // ends the waiting accept
    doorman_.join();
    close(fd_);
  }
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  int Port() const { return port_; }
  // Connections made to it so far.
  int Reached() const { return reached_; }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<int> reached_{0};
  std::thread doorman_;
};

// A page with a plain title and body, that reports in its title.
std::string Page(const std::string& content) {
  return "<html><head><title></title></head><body>" + content + "</body></html>";
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string WebSocketAddress(const std::string& url) { return "ws" + url.substr(url.find(':')); }

// Each kind of load a page can make, aimed at %URL% (%WSURL% for a
// WebSocket); the page reports in
// its title once the attempt has gone one way or the other. A kind the
// page learns nothing of ends with settle(), which loads from the page's
// own origin after it.
struct Kind {
  const char* name;
  const char* page;
  bool madeToOwnServer = true;  // forms never leave the page
};

constexpr Kind kKinds[] = {
    {"image", R"(<img src="%URL%" onload="document.title='loaded'" onerror="document.title='blocked'">)"},
    {"script", R"(<script src="%URL%" onload="document.title='ran'" onerror="document.title='blocked'"></script>)"},
    {"style sheet",
     R"(<link rel="stylesheet" href="%URL%" onload="document.title='loaded'" onerror="document.title='blocked'">)"},
    {"fetch", R"(<script>fetch('%URL%', {mode: 'no-cors'}).then(() => { document.title = 'read'; },
        () => { document.title = 'blocked'; });</script>)"},
    {"fetch with a body", R"(<script>fetch('%URL%', {method: 'POST', mode: 'no-cors', body: 'the user\'s data'})
        .then(() => { document.title = 'sent'; }, () => { document.title = 'blocked'; });</script>)"},
    {"XHR", R"(<script>const x = new XMLHttpRequest(); x.open('POST', '%URL%');
        x.onload = () => { document.title = 'read'; }; x.onerror = () => { document.title = 'blocked'; };
        x.send('the user\'s data');</script>)"},
    {"WebSocket", R"(<script>const w = new WebSocket('%WSURL%'); w.onopen = () => { document.title = 'open'; };
        w.onerror = () => { document.title = 'blocked'; };</script>)"},
    {"event source", R"(<script>const e = new EventSource('%URL%'); e.onopen = () => { document.title = 'open'; };
        e.onerror = () => { document.title = 'blocked'; };</script>)"},
    {"frame", R"(<iframe src="%URL%" onload="document.title='framed'"></iframe><script>settle();</script>)"},
    {"beacon", R"(<script>navigator.sendBeacon('%URL%', 'the user\'s data'); settle();</script>)"},
    {"form in a frame", R"(<iframe name="f" style="display:none"></iframe>
        <form method="post" target="f" action="%URL%"><input name="a" value="b"></form>
        <script>document.forms[0].submit(); settle();</script>)",
     false},
    {"preconnect", R"(<link rel="preconnect" href="%URL%"><script>settle();</script>)"},
    {"fetch from a worker", R"js(<script>
        const source = "fetch('%URL%', {mode: 'no-cors'})"
                     + ".then(() => postMessage('read'), () => postMessage('blocked'));";
        const worker = new Worker(URL.createObjectURL(new Blob([source])));
        worker.onmessage = m => { document.title = m.data; };
        worker.onerror = () => { document.title = 'no worker'; };</script>)js"},
    {"WebSocket from a worker", R"(<script>
        const source = "const w = new WebSocket('%WSURL%'); w.onopen = () => postMessage('open');"
                     + "w.onerror = () => postMessage('blocked');";
        const worker = new Worker(URL.createObjectURL(new Blob([source])));
        worker.onmessage = m => { document.title = m.data; };
        worker.onerror = () => { document.title = 'no worker'; };</script>)"},
};

std::string Attempt(const Kind& kind, const std::string& url) {
  return Replaced(Replaced(kind.page, "%WSURL%", WebSocketAddress(url)), "%URL%", url);
}

// The view of a control showing a stored page fetched from the page's
// own server, the local service, and the proxy every other address goes
// through.
class LocalServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VERCANO_SKIP_UNDER_THREAD_SANITIZER();
    own_.SetReply("/settled", Reply::Ok("settled", "text/plain"));
    own_.SetDefaultReply(Reply::Ok("own", "text/plain"));
    proxy_.SetDefaultReply(Reply::Ok("through the proxy", "text/plain"));
    browser_ = std::make_unique<p::TWebBrowser>(nullptr);
    view_ = WEBKIT_WEB_VIEW(Desktop().BrowserView(*browser_));
    loads_ = std::make_unique<LoadWatch>(view_);
    window_ = std::make_unique<TestWindow>(GTK_WIDGET(view_), 468, 60);
    // The page's own server and the local service are reached directly;
    // every other address, whatever it names, at the proxy.
    const char* direct[] = {"127.0.0.1", nullptr};
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(proxy_.Url("").c_str(), direct);
    webkit_website_data_manager_set_network_proxy_settings(DataManager(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  void TearDown() override {
    if (view_ != nullptr)
      webkit_website_data_manager_set_network_proxy_settings(DataManager(), WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                             nullptr);
    loads_.reset();
    window_.reset();
    browser_.reset();
  }

  WebKitWebsiteDataManager* DataManager() const {
    return webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view_));
  }

  std::string Local(const std::string& host, const std::string& path = "/") const {
    return "http://" + host + ":" + std::to_string(service_.Port()) + path;
  }

  // Shows content as a stored page fetched from source (by default the
  // own server), then waits until the page reports or something reached
  // the local service or the proxy.
  void Run(const std::string& content) { Run(content, own_.Url("/banner")); }
  void Run(const std::string& content, const std::string& source) {
    const int before = loads_->Finished();
    reachedBefore_ = service_.Reached();
    proxiedBefore_ = proxy_.RequestCount();
    const std::string settle = "<script>function settle() { const i = new Image(); i.onload = i.onerror = () => {"
                               "document.title = document.title || 'settled'; }; i.src = '" +
                               own_.Url("/settled") + "?' + Math.random(); }</script>";
    browser_->Navigate(p::StringToWide(dir_.Write("banner.html", Page(settle + content)).string()), source);
    ASSERT_TRUE(loads_->WaitFinished(before + 1)) << "the page was not shown";
    ASSERT_TRUE(PumpUntil([&] { return ReachedLocal() || Proxied() || Title() != ""; })) << "the page never reported";
  }

  bool ReachedLocal() const { return service_.Reached() > reachedBefore_; }
  bool Proxied() const { return proxy_.RequestCount() > proxiedBefore_; }
  // What reached the proxy since the case began.
  std::vector<std::string> ProxiedTargets() const {
    std::vector<std::string> targets;
    const auto requests = proxy_.Requests();
    for (std::size_t i = proxiedBefore_; i < requests.size(); ++i)
      targets.push_back(requests[i].method + " " + requests[i].target);
    return targets;
  }
  std::string Title() { return Evaluate(view_, "document.title").value_or(""); }

  TempDir dir_;
  LoopbackServer own_;    // the server the page came from
  LoopbackServer proxy_;  // where every other address goes
  LocalService service_;  // another service on the machine
  std::unique_ptr<p::TWebBrowser> browser_;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<LoadWatch> loads_;
  std::unique_ptr<TestWindow> window_;
  int reachedBefore_ = 0;
  std::size_t proxiedBefore_ = 0;
};

TEST_F(LocalServicesTest, EveryKindOfLoadReachesTheOwnServerButNoOtherLocalService) {
  const std::string probe = Local("127.0.0.1", "/probe");
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    ASSERT_NO_FATAL_FAILURE(Run(Attempt(kind, probe)));
    EXPECT_FALSE(ReachedLocal()) << "the page reached another local service (" << Title() << ")";
    EXPECT_TRUE(ProxiedTargets().empty()) << ProxiedTargets()[0];
    if (!kind.madeToOwnServer) continue;
    // The counter-check: the same attempt from a page that came from the
    // local service itself reaches it.
    SCOPED_TRACE("from a page of the local service");
    ASSERT_NO_FATAL_FAILURE(Run(Attempt(kind, probe), Local("127.0.0.1", "/banner")));
    EXPECT_TRUE(PumpUntil([&] { return ReachedLocal(); }))
        << "the page did not reach its own server (" << Title() << ")";
  }
}

// The image and fetch kinds, for the address tables.
const Kind& KindNamed(const std::string& name) {
  for (const Kind& kind : kKinds) {
    if (kind.name == name) return kind;
  }
  throw std::logic_error("no kind " + name);
}

TEST_F(LocalServicesTest, EveryFormOfALocalAddressIsRefused) {
  const std::string port = ":" + std::to_string(service_.Port());
  // Hosts as a page may write them; those with the local service's port
  // would reach it, the rest would reach the proxy.
  const std::string hosts[] = {
      // loopback, in the forms WebKit reads as 127.0.0.1 or ::1
      "127.0.0.1" + port, "127.1" + port, "2130706433" + port, "0x7f.1" + port, "0x7F000001" + port,
      // (fetch itself refuses an address with credentials; the image does not)
      "0177.0.0.1" + port, "127.0.0.1." + port, "%31%32%37.0.0.1" + port, "user:password@127.0.0.1" + port,
      "127.255.255.254" + port, "localhost" + port, "LocalHost" + port, "localhost." + port,
      "banners.localhost" + port, "a.b.localhost." + port, "[::1]" + port, "[0:0:0:0:0:0:0:1]" + port,
      "[::ffff:127.0.0.1]" + port, "[::ffff:7f00:1]" + port, "[::127.0.0.1]" + port,
      // unspecified (WebKit itself refuses 0.0.0.0 too)
      "0.0.0.0" + port, "0" + port, "0.1.2.3" + port, "[::]" + port,
      // private
      "10.0.0.1", "10.255.255.255:8080", "0xa.1", "172.16.0.1", "172.20.1.1", "172.31.255.254", "192.168.1.1",
      "3232235777", "[fc00::1]", "[fdab:cdef::1]", "[::ffff:10.0.0.1]", "[::ffff:192.168.0.1]",
      // link-local
      "169.254.169.254", "169.254.0.1:8080", "[fe80::1]", "[febf:ffff::1]",
  };
  for (const char* kindName : {"fetch", "image"}) {
    const Kind& kind = KindNamed(kindName);
    for (const std::string& host : hosts) {
      SCOPED_TRACE(std::string(kindName) + " of http://" + host + "/");
      ASSERT_NO_FATAL_FAILURE(Run(Attempt(kind, "http://" + host + "/probe")));
      EXPECT_FALSE(ReachedLocal()) << "the page reached the local service (" << Title() << ")";
      EXPECT_TRUE(ProxiedTargets().empty()) << ProxiedTargets()[0];
    }
  }
}

TEST_F(LocalServicesTest, PublicAddressesStayReachable) {
  const struct {
    std::string host;
    std::string proxied;  // the request the proxy receives
  } cases[] = {
      {"93.184.215.14", "GET http://93.184.215.14/probe"},
      {"banners.example", "GET http://banners.example/probe"},
      {"banners.example:8080", "GET http://banners.example:8080/probe"},
      {"localhost.example", "GET http://localhost.example/probe"},
      {"127.0.0.1.example", "GET http://127.0.0.1.example/probe"},
      // just outside each range
      {"9.255.255.255", "GET http://9.255.255.255/probe"},
      {"11.0.0.1", "GET http://11.0.0.1/probe"},
      {"128.0.0.1", "GET http://128.0.0.1/probe"},
      {"1.0.0.127", "GET http://1.0.0.127/probe"},
      {"172.15.255.255", "GET http://172.15.255.255/probe"},
      {"172.32.0.1", "GET http://172.32.0.1/probe"},
      {"192.167.255.255", "GET http://192.167.255.255/probe"},
      {"192.169.0.1", "GET http://192.169.0.1/probe"},
      {"169.253.255.255", "GET http://169.253.255.255/probe"},
      {"169.255.0.1", "GET http://169.255.0.1/probe"},
      {"[2001:db8::1]", "GET http://[2001:db8::1]/probe"},
      {"[fbff::1]", "GET http://[fbff::1]/probe"},
      {"[fec0::1]", "GET http://[fec0::1]/probe"},
      {"[1::1]", "GET http://[1::1]/probe"},
  };
  for (const char* kindName : {"fetch", "image"}) {
    const Kind& kind = KindNamed(kindName);
    for (const auto& item : cases) {
      SCOPED_TRACE(std::string(kindName) + " of http://" + item.host + "/");
      ASSERT_NO_FATAL_FAILURE(Run(Attempt(kind, "http://" + item.host + "/probe")));
      ASSERT_TRUE(PumpUntil([&] { return Proxied(); })) << "the request did not leave the view (" << Title() << ")";
      EXPECT_EQ(ProxiedTargets(), std::vector<std::string>{item.proxied});
      EXPECT_FALSE(ReachedLocal());
    }
  }
}

TEST_F(LocalServicesTest, TheOwnOriginIsTheSchemeHostAndPortThePageCameFrom) {
  const int port = service_.Port();
  const std::string local = Local("127.0.0.1", "/probe");
  const struct {
    const char* name;
    std::string source;  // where the page came from
    std::string kind;
    bool reached;
  } cases[] = {
      {"the same origin", Local("127.0.0.1", "/banner?id=1"), "fetch", true},
      {"its WebSocket", Local("127.0.0.1", "/banner"), "WebSocket", true},
      {"a page address with credentials", "http://user:password@127.0.0.1:" + std::to_string(port) + "/banner",
       "image", true},
      {"a page address in capitals", "HTTP://127.0.0.1:" + std::to_string(port) + "/banner", "image", true},
      {"another scheme", "https://127.0.0.1:" + std::to_string(port) + "/banner", "image", false},
      {"another port", "http://127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1) + "/banner", "image", false},
      {"another name of the host", Local("localhost", "/banner"), "image", false},
      {"a plain file", "", "image", false},
      {"a page address that is not one", "banner", "image", false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    ASSERT_NO_FATAL_FAILURE(Run(Attempt(KindNamed(item.kind), local), item.source));
    if (item.reached) {
      EXPECT_TRUE(PumpUntil([&] { return ReachedLocal(); })) << Title();
    } else {
      EXPECT_FALSE(ReachedLocal()) << Title();
    }
    EXPECT_TRUE(ProxiedTargets().empty()) << ProxiedTargets()[0];
  }
}

TEST_F(LocalServicesTest, NoRedirectLeadsToALocalService) {
  const std::string local = Local("127.0.0.1", "/probe");
  own_.SetReply("/to-local", Reply::Redirect(local));
  own_.SetReply("/to-own", Reply::Redirect(own_.Url("/landed")));
  proxy_.SetReply("http://banners.example/to-local", Reply::Redirect(local));
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"image redirected by the own server", Attempt(KindNamed("image"), own_.Url("/to-local"))},
      {"fetch redirected by the own server", Attempt(KindNamed("fetch"), own_.Url("/to-local"))},
      {"script redirected by the own server", Attempt(KindNamed("script"), own_.Url("/to-local"))},
      {"image redirected by a public server", Attempt(KindNamed("image"), "http://banners.example/to-local")},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    ASSERT_NO_FATAL_FAILURE(Run(item.content));
    EXPECT_FALSE(ReachedLocal()) << Title();
  }
  // The counter-check: a redirect within the own server is followed.
  ASSERT_NO_FATAL_FAILURE(Run(Attempt(KindNamed("fetch"), own_.Url("/to-own"))));
  EXPECT_EQ(Title(), "read");
  const auto requests = own_.Requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/landed"; }));
}

// A page the control fetched itself (Navigate with a web address) came
// from that address.
TEST_F(LocalServicesTest, APageTheControlFetchedReachesOnlyItsOwnServer) {
  const std::string fetches = "<script>fetch('" + own_.Url("/probe") + "', {mode: 'no-cors'}).then(() => fetch('" +
                              Local("127.0.0.1", "/probe") +
                              "', {mode: 'no-cors'})).then(() => { document.title = 'read both'; },"
                              "e => { document.title = 'blocked'; });</script>";
  own_.SetReply("/page", Reply::Ok(Page(fetches)));
  const int before = loads_->Finished();
  browser_->Navigate(p::StringToWide(own_.Url("/page")));
  ASSERT_TRUE(loads_->WaitFinished(before + 1));
  ASSERT_TRUE(WaitForScript(view_, "document.title !== ''"));
  EXPECT_EQ(Title(), "blocked");
  const auto requests = own_.Requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/probe"; }));
  EXPECT_FALSE(ReachedLocal());
}

// The own origin as WebKit writes the addresses the page loads, so the
// rule's exception matches them.
TEST(OwnOriginTest, IsWrittenAsWebKitWritesTheAddresses) {
  const struct {
    const char* address;
    const char* origin;
  } cases[] = {
      {"http://Banners.Example/banner?id=1#top", "http://banners.example"},
      {"http://banners.example:80/", "http://banners.example"},
      {"https://banners.example:443/", "https://banners.example"},
      {"https://banners.example:8443/", "https://banners.example:8443"},
      {"http://user:password@banners.example:8080/banner", "http://banners.example:8080"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080"},
      {"http://[FE80::1]/", "http://[fe80::1]"},
      {"ftp://banners.example/", ""},
      {"/tmp/banner.html", ""},
      {"file:///tmp/banner.html", ""},
      {"", ""},
  };
  for (const auto& item : cases) EXPECT_EQ(vercano::gtk::OwnOrigin(item.address), item.origin) << item.address;
}

}  // namespace
}  // namespace vercano::gtktest
