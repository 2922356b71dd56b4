// The banner server under clients that send their requests a byte at a
// time: many of them together do not keep /banner from being answered, one
// of them is cut off at the request deadline, and none holds up Stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "banner_server.h"
#include "support/Event.h"
#include "support/UiPump.h"

namespace vercano {
namespace {

using namespace std::chrono_literals;
using testsupport::Event;
using testsupport::PumpUntil;
using tools::BannerServer;

// A client connection on loopback that writes what it is told to.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Whether the server has closed its end, perhaps after an answer: reads
  // what has come, waiting at most `wait` for the first of it.
  bool ClosedByServer(std::chrono::milliseconds wait = 0ms) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
    for (;;) {
      char bytes[512];
      const ssize_t got = ::recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT);
      if (got > 0) {
        received_.append(bytes, static_cast<std::size_t>(got));
        continue;
      }
      return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  const std::string& Received() const { return received_; }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

int ThreadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// Sends the next byte of a request line that never ends to each client,
// every interval, until stopped.
class Dribbler {
 public:
  Dribbler(const std::vector<std::unique_ptr<RawClient>>& clients, std::chrono::milliseconds interval)
      : thread_([&clients, interval, this] {
          while (!stop_.Wait(interval)) {
            for (const auto& client : clients) client->Send("a");
          }
        }) {}
  Dribbler(const Dribbler&) = delete;
  Dribbler& operator=(const Dribbler&) = delete;
  ~Dribbler() {
    stop_.Set();
    thread_.join();
  }

 private:
  Event stop_;
  std::thread thread_;
};

BannerServer::Options QuietServer() {
  BannerServer::Options options;
  options.log = [](const std::string&) {};
  return options;
}

TEST(SlowClients, ManyTogetherDoNotKeepTheBannerFromBeingAnswered) {
  constexpr int kSlowClients = 200;
  BannerServer::Options options = QuietServer();
  // Long enough that no slow client is cut off while the test runs: only
  // enough workers can answer /banner now.
  options.limits.requestDeadline = 10min;
  options.limits.idleTimeout = 10min;
  const int threadsBefore = ThreadCount();
  BannerServer server(options);
  server.Start();

  {
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < kSlowClients; ++i) {
      slow.push_back(std::make_unique<RawClient>(server.Port()));
      ASSERT_TRUE(slow.back()->Connected()) << "client " << i;
      ASSERT_TRUE(slow.back()->Send("G"));
    }
    const Dribbler dribbler(slow, 2s);

    httplib::Client client("127.0.0.1", server.Port());
    client.set_connection_timeout(60s);
    client.set_read_timeout(60s);
    const auto reply = client.Get("/banner");
    ASSERT_TRUE(reply) << httplib::to_string(reply.error());
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->body.find("<IMG SRC="), std::string::npos) << reply->body;

    // Answered while every slow client was still held.
    int closed = 0;
    for (const auto& one : slow) closed += one->ClosedByServer();
    EXPECT_EQ(closed, 0);
  }

  // The slow clients are gone: the workers they took end again.
  EXPECT_TRUE(PumpUntil([&] { return ThreadCount() <= threadsBefore + 1 + 4 + 2; }, 60s))
      << ThreadCount() << " threads, " << threadsBefore << " before the server";
}

TEST(SlowClients, OneIsCutOffAtTheRequestDeadlineThoughItNeverFallsSilent) {
  BannerServer::Options options = QuietServer();
  options.limits.requestDeadline = 1s;
  // Far longer than the gaps between its bytes: only the deadline ends it.
  options.limits.idleTimeout = 10min;
  BannerServer server(options);
  server.Start();

  RawClient slow(server.Port());
  ASSERT_TRUE(slow.Connected());
  ASSERT_TRUE(slow.Send("GET /banner HTTP/1.1\r\nX-Slow: "));
  bool cutOff = false;
  for (int i = 0; i < 600 && !cutOff; ++i) {
    slow.Send("a");
    cutOff = slow.ClosedByServer(100ms);
  }
  EXPECT_TRUE(cutOff) << "the server still reads a request after a minute";
  EXPECT_EQ(slow.Received().find("200 OK"), std::string::npos) << slow.Received();

  // A request that arrives in time is answered as before.
  httplib::Client client("127.0.0.1", server.Port());
  const auto reply = client.Get("/banner");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(SlowClients, StopDoesNotWaitForThem) {
  BannerServer::Options options = QuietServer();
  options.limits.requestDeadline = 10min;
  options.limits.idleTimeout = 10min;
  BannerServer server(options);
  server.Start();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(slow.back()->Send("GET /banner HTTP/1.1\r\n"));
  }
  // Served: the request line is read, the headers are awaited.
  httplib::Client client("127.0.0.1", server.Port());
  ASSERT_TRUE(client.Get("/banner"));

  auto stopped = std::async(std::launch::async, [&server] { server.Stop(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "Stop waits for the slow clients";
  for (const auto& one : slow) EXPECT_TRUE(one->ClosedByServer(10s));
}

}  // namespace
}  // namespace vercano
