// The banner server under clients that send their requests a byte at a
// time: many of them together, also a sustained slowloris that reopens its
// connections, do not keep /banner from being answered; one of them is cut
// off at the request deadline; one address holds only its share of the
// connections; and none holds up Stop.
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
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "banner_server.h"
#include "connections.h"
#include "support/Event.h"
#include "support/Slowloris.h"
#include "support/UiPump.h"

namespace vercano {
namespace {

using namespace std::chrono_literals;
using testsupport::Event;
using testsupport::PumpUntil;
using testsupport::Slowloris;
using tools::BannerServer;

// A client connection on loopback that writes what it is told to, from
// 127.0.0.1 or another loopback address (127.0.0.source).
class RawClient {
 public:
  explicit RawClient(int port, int source = 1) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000000u | static_cast<std::uint32_t>(source));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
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
  // Long enough that no slow client is cut off while the test runs: the
  // server must answer /banner while it holds them all.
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

  // The slow clients took no thread of the server's, or gave it back.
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

// Where a slowloris comes from: 1,000 connections over some loopback
// addresses, starting at 127.0.0.first (1: the real client's own).
struct AttackSource {
  const char* name;
  int first;
  int addresses;
  friend void PrintTo(const AttackSource& c, std::ostream* os) { *os << c.name; }
};

class SustainedSlowloris : public testing::TestWithParam<AttackSource> {};

// A sustained slowloris: 1,000 connections, each sending one byte every
// 1.5 s and opened again as soon as the server closes it at its request
// deadline, while a real client asks for /banner again and again. Each
// request is answered well within the client's 15 s low-speed rule; a
// server that gives each slow connection a worker of its own answers after
// 20 s and more.
TEST_P(SustainedSlowloris, DoesNotKeepTheBannerFromBeingAnswered) {
  // The attack's sockets and the server's ends of them, in this process.
  if (tools::RaiseDescriptorLimit() < 2500) GTEST_SKIP() << "fewer than 2,500 descriptors allowed";
  BannerServer server(QuietServer());
  server.Start();
  Slowloris::Options attackOptions;
  attackOptions.port = server.Port();
  attackOptions.connections = 1000;
  attackOptions.interval = 1500ms;
  attackOptions.firstSource = GetParam().first;
  attackOptions.sourceAddresses = GetParam().addresses;
  const Slowloris attack(attackOptions);
  ASSERT_TRUE(PumpUntil([&] { return attack.Open() >= attackOptions.connections; }, 60s)) << attack.Open();

  // Past the first request deadline (5 s), so that the server cuts the
  // first connections off and they come back.
  const auto attackEnds = std::chrono::steady_clock::now() + 7s;
  int answered = 0;
  while (std::chrono::steady_clock::now() < attackEnds) {
    httplib::Client client("127.0.0.1", server.Port());
    client.set_connection_timeout(5s);
    client.set_read_timeout(5s);
    client.set_write_timeout(5s);
    const auto reply = client.Get("/banner");
    ASSERT_TRUE(reply) << "request " << answered + 1 << " not answered within 5 s during the attack: "
                       << httplib::to_string(reply.error());
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->body.find("<IMG SRC="), std::string::npos) << reply->body;
    ++answered;
    // Requests spread over the attack, not packed at its start.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(answered, 5);
  EXPECT_GT(attack.ClosedByServer(), 0u) << "no slow connection was cut off at its deadline";
}

INSTANTIATE_TEST_SUITE_P(From, SustainedSlowloris,
                         testing::Values(AttackSource{"FourOtherAddresses", 2, 4},
                                         AttackSource{"TheClientsOwnAddress", 1, 1}),
                         [](const testing::TestParamInfo<AttackSource>& param) {
                           return std::string(param.param.name);
                         });

// One client address holds at most its share of the connections: the
// ones past it are closed as they come, unanswered, while the ones it
// holds stay and other addresses are served.
TEST(SlowClients, OneAddressHoldsNoMoreThanItsShare) {
  BannerServer::Options options = QuietServer();
  options.limits.perAddress = 8;
  options.limits.requestDeadline = 10min;
  options.limits.idleTimeout = 10min;
  BannerServer server(options);
  server.Start();
  constexpr int kAttacker = 2;  // 127.0.0.2
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>(server.Port(), kAttacker));
    ASSERT_TRUE(held.back()->Connected());
    ASSERT_TRUE(held.back()->Send("G"));
  }
  RawClient oneTooMany(server.Port(), kAttacker);
  ASSERT_TRUE(oneTooMany.Connected());
  oneTooMany.Send("GET /banner HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(oneTooMany.ClosedByServer(30s)) << "the ninth connection of one address was kept";
  EXPECT_EQ(oneTooMany.Received(), "");
  // Taken before the ninth, so still held.
  for (const auto& one : held) EXPECT_FALSE(one->ClosedByServer());

  httplib::Client client("127.0.0.1", server.Port());
  const auto reply = client.Get("/banner");
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace vercano
