// The asynchronous WinINet internet handles the requests are opened on:
// one kept per way of reaching the servers and shared by every request,
// bounded, let go at shutdown; a request on a kept one still asks the
// server, and a kept connection the server closed costs no request.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "InternetSessions.h"
#include "support/LoopbackServer.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Http.h"
#include "vercano/platform/WinInet.h"

namespace {

namespace p = vercano::platform;
namespace w = vercano::platform::win32;
using vercano::testsupport::LoopbackServer;
using vercano::testsupport::Reply;

void CALLBACK IgnoreNotices(::HINTERNET, ::DWORD_PTR, ::DWORD, void*, ::DWORD) {}

w::TAccess Access(std::optional<std::string> agent, DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG,
                  std::string proxy = {}) {
  w::TAccess access;
  access.agent = std::move(agent);
  access.accessType = accessType;
  access.proxy = std::move(proxy);
  return access;
}

std::shared_ptr<w::InternetSession> Take(const w::TAccess& access, DWORD connectMs = 20000) {
  return w::TakeInternetSession(access, connectMs, &IgnoreNotices);
}

TEST(KeptInternetSessionsTest, OneHandleIsKeptPerWayOfReachingTheServers) {
  struct Case {
    const char* name;
    w::TAccess other;
    DWORD otherConnectMs;
    bool shared;
  };
  const w::TAccess first = Access("Table/1.0");
  const Case cases[] = {
      {"the same agent and time-out", Access("Table/1.0"), 20000, true},
      {"another agent", Access("Table/2.0"), 20000, false},
      {"no agent (WinINet's own)", Access(std::nullopt), 20000, false},
      {"another connect time-out", Access("Table/1.0"), 5000, false},
      {"no connect time-out", Access("Table/1.0"), 0, false},
      {"direct, not the system's settings", Access("Table/1.0", INTERNET_OPEN_TYPE_DIRECT), 20000,
       false},
      {"through a proxy", Access("Table/1.0", INTERNET_OPEN_TYPE_PROXY, "127.0.0.1:9"), 20000,
       false},
  };
  for (const Case& c : cases) {
    const auto one = Take(first);
    const auto other = Take(c.other, c.otherConnectMs);
    ASSERT_NE(one, nullptr) << c.name;
    ASSERT_NE(other, nullptr) << c.name;
    EXPECT_NE(one->handle(), nullptr) << c.name;
    EXPECT_EQ(one == other, c.shared) << c.name;
  }
}

TEST(KeptInternetSessionsTest, AtMostTheBoundIsKeptAndALetGoHandleServesItsHolder) {
  const auto oldest = Take(Access("Bound/0"));
  std::vector<std::shared_ptr<w::InternetSession>> others;
  for (std::size_t i = 1; i <= w::kMaxKeptSessions; ++i) {
    others.push_back(Take(Access("Bound/" + std::to_string(i))));
  }
  EXPECT_EQ(w::KeptInternetSessionCount(), w::kMaxKeptSessions);
  // The one used least lately went: it is made anew, while its holder
  // keeps the old one open.
  EXPECT_NE(Take(Access("Bound/0")), oldest);
  EXPECT_NE(oldest->handle(), nullptr);
  // Taking a kept one makes it the one used last: Bound/2 goes next, not it.
  EXPECT_EQ(Take(Access("Bound/3")), others[2]);
  Take(Access("Bound/new"));
  EXPECT_EQ(Take(Access("Bound/3")), others[2]);
  EXPECT_NE(Take(Access("Bound/2")), others[1]);
  EXPECT_LE(w::KeptInternetSessionCount(), w::kMaxKeptSessions);
}

TEST(KeptInternetSessionsTest, GetsShareOneHandleAndEachAsksTheServer) {
  LoopbackServer server;
  server.SetKeepAlive(true);
  server.SetReply("/banner.gif", Reply::Ok(std::string(3000, 'g'), "image/gif"));
  const std::size_t keptBefore = w::KeptInternetSessionCount();
  p::TNMHTTP http(p::Application);
  constexpr int kGets = 5;
  for (int i = 0; i < kGets; ++i) {
    http.Get(server.Url("/banner.gif"));
    EXPECT_EQ(http.Body.size(), 3000u);
  }
  EXPECT_EQ(w::KeptInternetSessionCount(), keptBefore + 1);
  // Never from a cache: every Get reached the server, on the kept connection.
  EXPECT_EQ(server.RequestCount(), static_cast<std::size_t>(kGets));
  EXPECT_EQ(server.AcceptedConnections(), 1u);

  // The internet calls' sessions of one agent share one too.
  for (int i = 0; i < 2; ++i) {
    p::TInternetHandle session(
        p::InternetOpenA("Shared/1.0", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    p::TInternetHandle request(p::InternetOpenUrlA(
        session.get(), server.Url("/banner.gif").c_str(), nullptr, 0, INTERNET_FLAG_RELOAD, 0));
    ASSERT_NE(request, nullptr) << p::InternetLastFailure();
  }
  EXPECT_EQ(w::KeptInternetSessionCount(), keptBefore + 2);
  EXPECT_EQ(server.RequestCount(), static_cast<std::size_t>(kGets + 2));
}

// A server that closes a kept connection, after its reply or as the
// client reuses it: the next Get goes on a new connection of the same kept
// handle and succeeds.
TEST(KeptInternetSessionsTest, AKeptConnectionTheServerClosedCostsNoGetNorTheHandle) {
  struct Case {
    const char* name;
    bool closeAfter;
    bool dropIfReused;
  };
  const Case cases[] = {
      {"closed after each reply", true, false},
      {"dropped as it is reused", false, true},
  };
  const std::size_t keptBefore = w::KeptInternetSessionCount();
  for (const Case& c : cases) {
    LoopbackServer server;
    server.SetKeepAlive(true);
    Reply reply = Reply::Ok(std::string(2000, 'b'), "image/gif");
    reply.closeAfter = c.closeAfter;
    reply.dropIfReused = c.dropIfReused;
    server.SetReply("/banner.gif", reply);
    p::TNMHTTP http(p::Application);
    constexpr int kGets = 6;
    for (int i = 0; i < kGets; ++i) {
      EXPECT_NO_THROW(http.Get(server.Url("/banner.gif"))) << c.name << ", Get " << i;
      EXPECT_EQ(http.Body.size(), 2000u) << c.name << ", Get " << i;
    }
    EXPECT_GE(server.AcceptedConnections(), static_cast<std::size_t>(kGets)) << c.name;
    EXPECT_EQ(w::KeptInternetSessionCount(), keptBefore + 1) << c.name;
  }
}

// Last in the file: from here on this process keeps no handle.
TEST(KeptInternetSessionsTest, AfterShutdownNoneIsKeptAndGetsStillWork) {
  LoopbackServer server;
  server.SetReply("/banner.gif", Reply::Ok("GIF89a", "image/gif"));
  p::TNMHTTP http(p::Application);
  http.Get(server.Url("/banner.gif"));
  EXPECT_GE(w::KeptInternetSessionCount(), 1u);
  w::CloseKeptInternetSessions();
  EXPECT_EQ(w::KeptInternetSessionCount(), 0u);
  http.Get(server.Url("/banner.gif"));
  EXPECT_EQ(http.Body, "GIF89a");
  EXPECT_EQ(w::KeptInternetSessionCount(), 0u);
}

}  // namespace
