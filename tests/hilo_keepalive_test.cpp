// Kept-alive connections: cycles and fetches reuse the connection the
// server kept open, and a server that closes a kept one costs no cycle.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <array>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <chrono>
#include <thread>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/CgiHost.h"
#include "support/Images.h"
#include "support/LocalAddress.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"
#include "vercano/platform/Http.h"
#include "vercano/platform/WinInet.h"

namespace vercano {
namespace {

namespace p = platform;
using testsupport::LoopbackServer;
using testsupport::PumpUntil;
using testsupport::Reply;

std::string Banner(const std::string& link, const std::string& image) {
  return testsupport::BannerReply(link, image, "alt");
}

// One keep-alive server, the CGI's, answers the image too. The host
// assigns the arrival event, not the failure event.
class KeptConnections : public testsupport::CgiHost {
 protected:
  KeptConnections() { handlers_.failure = false; }

  void SetUp() override {
    CgiHost::SetUp();
    server_.SetKeepAlive(true);
  }

  void Serve(Reply cgi, Reply image) {
    cgi.body = Banner("L", server_.Url("/i.gif"));
    server_.SetReply("/cgi", std::move(cgi));
    image.body = testsupport::Gif(10, 20, 30);
    server_.SetReply("/i.gif", std::move(image));
  }

  void OnArrival(p::TObject*, const TLlegada& llegada) override {
    if (llegada.Descargada && llegada.CGIAbierto) ++whole_;
  }

  LoopbackServer& server_ = cgi_;
  std::size_t whole_ = 0;  // hand-offs whose CGI and image both came in their cycle
};

TEST_F(KeptConnections, TwoHundredCyclesOpenAFewConnections) {
  Serve(Reply::Ok(""), Reply::Ok("", "image/gif"));
  Start(server_.Url("/cgi"));
  constexpr std::size_t kCycles = 200;
  ASSERT_TRUE(RunUntilHandOffs(kCycles)) << arrivals_.size() << " cycles";
  EXPECT_EQ(whole_, kCycles);
  EXPECT_EQ(server_.RequestCount(), 2u * kCycles);
  // Each cycle opens a new internet session; the connection stays.
  EXPECT_LE(server_.AcceptedConnections(), 3u);
  EXPECT_EQ(picture_.Width(), 1);
}

// A server that closes a kept connection, after its reply or as the client
// reuses it: the next request goes on a new connection, in the same cycle.
struct ClosingCase {
  const char* name;
  Reply cgi;
  Reply image;
  bool dropsRequests = false;
};

void PrintTo(const ClosingCase& c, std::ostream* out) { *out << c.name; }

Reply ClosingAfterReply(std::string contentType = "text/html") {
  Reply reply = Reply::Ok("", std::move(contentType));
  reply.closeAfter = true;
  return reply;
}

Reply DroppingReused(std::string contentType = "text/html") {
  Reply reply = Reply::Ok("", std::move(contentType));
  reply.dropIfReused = true;
  return reply;
}

class ClosingServer : public KeptConnections, public testing::WithParamInterface<ClosingCase> {};

TEST_P(ClosingServer, CostsNoCycle) {
  Serve(GetParam().cgi, GetParam().image);
  Start(server_.Url("/cgi"));
  constexpr std::size_t kCycles = 20;
  ASSERT_TRUE(RunUntilHandOffs(kCycles)) << arrivals_.size() << " cycles";
  EXPECT_EQ(whole_, kCycles);
  EXPECT_TRUE(hilo_.Alive());
  // Every cycle had its kept connection closed under it.
  EXPECT_GE(server_.AcceptedConnections(), kCycles);
  if (GetParam().dropsRequests) {
    // Each dropped request was sent again on a new connection.
    EXPECT_GT(server_.RequestCount(), 2u * kCycles);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosingServer,
    testing::Values(
        ClosingCase{"CgiClosesAfterItsReply", ClosingAfterReply(), Reply::Ok("", "image/gif")},
        ClosingCase{"ImageClosesAfterItsReply", Reply::Ok(""), ClosingAfterReply("image/gif")},
        ClosingCase{"CgiDropsTheReusedConnection", DroppingReused(), Reply::Ok("", "image/gif"),
                    true},
        ClosingCase{"ImageDropsTheReusedConnection", Reply::Ok(""), DroppingReused("image/gif"),
                    true}),
    [](const testing::TestParamInfo<ClosingCase>& each) { return std::string(each.param.name); });

// Holds every descriptor number the process may still open (the soft
// limit lowered to just above the highest open one, the gaps below it
// filled), so that the next open fails with EMFILE; undone when it goes.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    exhausted_ = errno == EMFILE;
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
  ~DescriptorsExhausted() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool Exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool exhausted_ = false;
};

// Out of descriptors in the middle of a cycle: the kept connection still
// serves the CGI and the image, and the image file that cannot be opened
// fails the cycle as the CGI step, as a network failure would, not as a bad
// image file or an image that cannot be loaded.
TEST_F(KeptConnections, OutOfDescriptorsFailsTheCycleAsTheCgiStep) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks of that build test an object's type
  // through a pipe of their own, which cannot open here either.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  Serve(Reply::Ok(""), Reply::Ok("", "image/gif"));
  Start(server_.Url("/cgi"));
  ASSERT_TRUE(RunUntilHandOffs(1));
  {
    const DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.Exhausted());
    ASSERT_FALSE(RunUntilHandOffs(2));
    ASSERT_TRUE(PumpUntil([this] { return ended_ > 0; }));
  }
  EXPECT_EQ(motivo_.Tipo, TTipoFin::CGI) << motivo_.Mensaje;
  EXPECT_NE(motivo_.Mensaje.find(std::strerror(EMFILE)), std::string::npos) << motivo_.Mensaje;
  EXPECT_EQ(server_.RequestCount(), 4u);  // both requests of the second cycle were sent
  EXPECT_EQ(arrivals_.size(), 1u);
}

// The HTTP client: a new client per fetch still reuses the connection.
TEST(KeptConnectionsHttp, NewClientsReuseTheConnection) {
  LoopbackServer server;
  server.SetKeepAlive(true);
  server.SetReply("/page", Reply::Ok("page"));
  for (int fetch = 0; fetch < 50; ++fetch) {
    p::TNMHTTP http(nullptr);
    http.Get(server.Url("/page"));
    ASSERT_EQ(http.Body, "page");
  }
  EXPECT_EQ(server.RequestCount(), 50u);
  EXPECT_LE(server.AcceptedConnections(), 2u);
}

// Fetches url on a session of its own, as a reload; true when the body
// came whole.
bool FetchOnce(const std::string& url, const std::string& expected) {
  const p::TInternetHandle session(
      p::InternetOpenA("agent", p::INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  const p::TInternetHandle request(
      p::InternetOpenUrlA(session.get(), url.c_str(), nullptr, 0, p::INTERNET_FLAG_RELOAD, 0));
  if (!request) return false;
  char buffer[64];
  p::DWORD read = 0;
  return p::InternetReadFile(request.get(), buffer, sizeof buffer, &read) &&
         std::string(buffer, read) == expected;
}

// The internet calls keep the wire as it was: a reload still asks the
// server, with the same headers, on the kept connection.
TEST(KeptConnectionsWinInet, EveryReloadReachesTheServer) {
  LoopbackServer server;
  server.SetKeepAlive(true);
  server.SetReply("/r", Reply::Ok("body"));
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(FetchOnce(server.Url("/r"), "body")) << "round " << round;
  }
  ASSERT_EQ(server.RequestCount(), 10u);
  for (const auto& request : server.Requests()) {
    EXPECT_EQ(request.Header("User-Agent").value_or(""), "agent");
    EXPECT_EQ(request.Header("Cache-Control").value_or(""), "no-cache");
    EXPECT_EQ(request.Header("Pragma").value_or(""), "no-cache");
  }
  EXPECT_EQ(server.AcceptedConnections(), 1u);
}

// More threads than the pool's floor of idle slots fetch at the same time,
// then again: every thread finds a kept connection for its second fetch,
// as it would with handles of its own, instead of the surplus being closed
// and opened anew.
TEST(KeptConnectionsManyThreads, EveryThreadFindsAKeptConnection) {
  constexpr std::size_t kThreads = 320;
  LoopbackServer server;
  server.SetKeepAlive(true);
  // Each round's fetches are answered only once all of that round have
  // arrived, so every thread holds a slot and a connection at once.
  server.SetHandler("/together", [&server](const testsupport::RecordedRequest&) {
    server.WaitForRequests(kThreads, std::chrono::seconds(60));
    return Reply::Ok("first");
  });
  server.SetHandler("/again", [&server](const testsupport::RecordedRequest&) {
    server.WaitForRequests(2 * kThreads, std::chrono::seconds(60));
    return Reply::Ok("second");
  });

  std::mutex lock;
  std::condition_variable changed;
  std::size_t firstDone = 0;
  bool secondRound = false;
  std::vector<int> results(kThreads, 0);  // 1: first fetch right, 2: both
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const bool first = FetchOnce(server.Url("/together"), "first");
      {
        std::unique_lock guard(lock);
        ++firstDone;
        changed.notify_all();
        // Alive between the rounds: a thread that ended would free its claim
        // on a kept slot.
        changed.wait(guard, [&] { return secondRound; });
      }
      const bool second = FetchOnce(server.Url("/again"), "second");
      results[i] = first ? (second ? 2 : 1) : 0;
    });
  }
  {
    std::unique_lock guard(lock);
    const bool allFirst =
        changed.wait_for(guard, std::chrono::seconds(60), [&] { return firstDone == kThreads; });
    EXPECT_TRUE(allFirst) << firstDone << " of " << kThreads << " first fetches ended";
    secondRound = true;
  }
  changed.notify_all();
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(std::count(results.begin(), results.end(), 2), static_cast<long>(kThreads));
  EXPECT_EQ(server.RequestCount(), 2 * kThreads);
  // One connection per thread; a few more only if the server closed one.
  EXPECT_LE(server.AcceptedConnections(), kThreads + 4);
}

// What the process's descriptors point at: the link of each /proc/self/fd
// entry, by number.
std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> open;
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    const auto target = std::filesystem::read_symlink(it->path(), ignored);
    if (!ignored) open[std::atoi(it->path().filename().c_str())] = target.string();
  }
  return open;
}

// The local port of every TCP socket of the machine, by inode.
std::map<std::string, unsigned> TcpLocalPorts() {
  std::map<std::string, unsigned> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon != std::string::npos) ports[inode] = std::stoul(local.substr(colon + 1), nullptr, 16);
    }
  }
  return ports;
}

// The descriptors opened since before, told apart by kind; the server's
// own sockets (those on its port) are left out.
struct NewDescriptors {
  int clientConnections = 0;  // TCP sockets to the server
  int imageFiles = 0;         // under the given directory
  std::vector<std::string> others;
};

NewDescriptors OpenedSince(const std::map<int, std::string>& before, unsigned serverPort,
                           const std::filesystem::path& imageDir) {
  NewDescriptors opened;
  const auto ports = TcpLocalPorts();
  for (const auto& [fd, target] : OpenDescriptors()) {
    const auto old = before.find(fd);
    if (old != before.end() && old->second == target) continue;
    // The listing's own descriptor.
    if (target.starts_with("/proc/")) continue;
    if (target.starts_with(imageDir.string())) {
      ++opened.imageFiles;
    } else if (target.starts_with("socket:[")) {
      const std::string inode = target.substr(8, target.size() - 9);
      const auto port = ports.find(inode);
      if (port == ports.end()) {
        opened.others.push_back(target);
      } else if (port->second != serverPort) {
        ++opened.clientConnections;
      }
    } else {
      opened.others.push_back(target);
    }
  }
  return opened;
}

// Holds every image reply after its head until released (or a generous
// deadline passes, so that a failed test still ends).
class HeldReplies {
 public:
  void Hold() {
    std::unique_lock guard(lock_);
    ++held_;
    released_cv_.wait_for(guard, std::chrono::seconds(60), [this] { return released_; });
  }
  void Release() {
    {
      const std::lock_guard guard(lock_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  int Held() {
    const std::lock_guard guard(lock_);
    return held_;
  }

 private:
  std::mutex lock_;
  std::condition_variable released_cv_;
  int held_ = 0;
  bool released_ = false;
};

// Cycles in flight, each in the middle of its image download (the image
// file open, the server holding the body back), hold their connection and
// their file and nothing else: whatever more the transfers need is the
// process's once (at most 4 driving threads, each with its multi handle's
// wake-up pair, its wait and its wake-up), however many cycles run.
TEST(CycleDescriptors, ACycleInFlightHoldsItsConnectionAndItsFileOnly) {
  testsupport::UseLocalAddress("descriptor-test-host", "10.1.2.3");
  LoopbackServer server;  // closes each connection after its reply: no idle ones
  auto held = std::make_shared<HeldReplies>();
  server.SetReply("/cgi", Reply::Ok(Banner("L", server.Url("/i.gif"))));
  Reply image = Reply::Ok(testsupport::Gif(10, 20, 30), "image/gif");
  image.afterHead = [held] { held->Hold(); };
  server.SetReply("/i.gif", std::move(image));
  testsupport::TempDir dir;

  constexpr int kCycles = 20;
  constexpr std::size_t kProcessWide = 4 * 4;
  struct Host : testsupport::HostObjects {
    std::string file;
    p::TThreadRef<THilo> hilo;
  };
  std::vector<std::unique_ptr<Host>> hosts;
  const auto before = OpenDescriptors();
  for (int i = 0; i < kCycles; ++i) {
    auto host = std::make_unique<Host>();
    host->file = dir.File("t" + std::to_string(i) + ".gif").string();
    host->hilo = THilo::Crear(&host->picture, server.Url("/cgi"), host->file, 0, host->link,
                              host->alterna);
    hosts.push_back(std::move(host));
  }
  NewDescriptors opened;
  const bool allInFlight = PumpUntil([&] {
    if (held->Held() < kCycles) return false;
    opened = OpenedSince(before, server.Port(), dir.Path());
    return opened.imageFiles == kCycles;
  }, std::chrono::seconds(30));
  held->Release();
  std::string others;
  for (const auto& target : opened.others) others += " " + target;
  EXPECT_TRUE(allInFlight) << held->Held() << " replies held, " << opened.imageFiles << " files open";
  EXPECT_EQ(opened.clientConnections, kCycles);
  EXPECT_EQ(opened.imageFiles, kCycles);
  EXPECT_LE(opened.others.size(), kProcessWide) << "beside the connections and files:" << others;

  // With the server and the image file gone, each thread's next cycle
  // has no picture to load, which ends it.
  server.Stop();
  for (const auto& host : hosts) std::filesystem::remove(host->file);
  EXPECT_TRUE(PumpUntil([&] {
    bool alive = false;
    for (const auto& host : hosts) {
      if (auto t = host->hilo.Lock()) {
        alive = true;
        if (!t->Repetir) t->Repetir = true;
      }
    }
    return !alive;
  })) << "the threads did not end";
  testsupport::UseRealLocalAddress();
}

}  // namespace
}  // namespace vercano
