// The internet operations against a loopback server: sessions and their
// agent, opening addresses, pulling bodies in pieces, what gives null.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Event.h"
#include "support/LoopbackServer.h"
#include "support/OneProcessor.h"
#include "support/Wine.h"
#include "vercano/platform/WinInet.h"
#include "vercano/platform/WinSock.h"

namespace {

using vercano::testsupport::kWineEndsCutChunkedBodies;

namespace p = vercano::platform;
using vercano::testsupport::ClosedPortUrl;
using vercano::testsupport::Event;
using vercano::testsupport::LoopbackServer;
using vercano::testsupport::OneProcessor;
using vercano::testsupport::Reply;

constexpr p::DWORD kPiece = 1024;

// A body of size bytes that holds 0, LF, CR and ^Z among other bytes.
std::string AwkwardBody(std::size_t size) {
  static const unsigned char awkward[] = {0, 10, 13, 26, 0xFF, 0x80, 'a', ' '};
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    body[i] = static_cast<char>(i % 3 == 0 ? awkward[(i / 3) % sizeof awkward] : (i * 31) & 0xFF);
  }
  return body;
}

struct Download {
  std::string bytes;
  bool failed = false;    // a read reported failure
  p::DWORD largest = 0;   // largest piece
  int pieces = 0;
};

// Reads as the caller does: pieces of 1024 until a read gives 0 or fails.
Download ReadAll(p::HINTERNET request) {
  Download result;
  char buffer[kPiece];
  for (;;) {
    p::DWORD read = 12345;
    if (p::InternetReadFile(request, buffer, kPiece, &read) == 0) {
      result.failed = true;
      EXPECT_EQ(read, 0u);
      return result;
    }
    if (read == 0) return result;
    ++result.pieces;
    result.largest = std::max(result.largest, read);
    result.bytes.append(buffer, read);
  }
}

class WinInetTest : public ::testing::Test {
 protected:
  p::TInternetHandle Open(const std::string& url, p::DWORD flags = p::INTERNET_FLAG_RELOAD) {
    return p::TInternetHandle(
        p::InternetOpenUrlA(session.get(), url.c_str(), nullptr, 0, flags, 0));
  }

  LoopbackServer server;
  p::TInternetHandle session{
      p::InternetOpenA("Quelvaro", p::INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0)};
};

TEST_F(WinInetTest, PiecesOfAtMost1024BytesJoinToTheExactBody) {
  ASSERT_NE(session, nullptr);
  for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 300u * 1024u + 7u}) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(testing::Message() << size << (chunked ? " chunked" : " plain"));
      const std::string path = "/b" + std::to_string(size) + (chunked ? "c" : "p");
      Reply reply = Reply::Ok(AwkwardBody(size), "application/octet-stream");
      reply.chunked = chunked;
      reply.chunkSize = chunked ? 700 : 0;
      server.SetReply(path, reply);

      p::TInternetHandle request = Open(server.Url(path));
      ASSERT_NE(request, nullptr);
      const Download got = ReadAll(request.get());
      EXPECT_FALSE(got.failed);
      EXPECT_LE(got.largest, kPiece);
      EXPECT_EQ(got.pieces, static_cast<int>((size + kPiece - 1) / kPiece));
      EXPECT_TRUE(got.bytes == reply.body) << "got " << got.bytes.size() << " bytes";

      // The end stays the end.
      char buffer[kPiece];
      p::DWORD read = 99;
      EXPECT_NE(p::InternetReadFile(request.get(), buffer, kPiece, &read), 0);
      EXPECT_EQ(read, 0u);
    }
  }
}

TEST_F(WinInetTest, ABodyThatArrivesSlowlyIsReadWhole) {
  Reply reply = Reply::Ok(AwkwardBody(5000));
  reply.chunkSize = 300;
  reply.delayBetweenPieces = std::chrono::milliseconds(10);
  server.SetReply("/slow", reply);
  p::TInternetHandle request = Open(server.Url("/slow"));
  ASSERT_NE(request, nullptr);
  const Download got = ReadAll(request.get());
  EXPECT_FALSE(got.failed);
  EXPECT_TRUE(got.bytes == reply.body);
}

#if defined(_WIN32)
// A read that goes pending completes on one of WinINet's threads, which
// may finish it before the call that started it has returned: the end of
// the body is never taken from such a read, and no byte of it is lost.
TEST_F(WinInetTest, ABodyReadWhileWinInetsThreadsRaceTheCallerIsWhole) {
  const OneProcessor oneProcessor;
  ASSERT_TRUE(oneProcessor.Held());
  Reply reply = Reply::Ok(AwkwardBody(300 * 1024 + 7), "application/octet-stream");
  reply.chunked = true;
  reply.chunkSize = 700;
  server.SetReply("/race", reply);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    p::TInternetHandle request = Open(server.Url("/race"));
    ASSERT_NE(request, nullptr);
    const Download got = ReadAll(request.get());
    EXPECT_FALSE(got.failed);
    ASSERT_TRUE(got.bytes == reply.body) << "got " << got.bytes.size() << " bytes";
  }
}
#endif

TEST_F(WinInetTest, OpenReturnsOnceTheHeadHasArrivedWithoutWaitingForTheBody) {
  Event opened;
  std::atomic<bool> bodyHeldUntilOpened{false};
  Reply reply = Reply::Ok("the body");
  reply.afterHead = [&] { bodyHeldUntilOpened = opened.Wait(std::chrono::seconds(10)); };
  server.SetReply("/held", reply);

  p::TInternetHandle request = Open(server.Url("/held"));
  opened.Set();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(ReadAll(request.get()).bytes, "the body");
  EXPECT_TRUE(bodyHeldUntilOpened.load());
}

TEST_F(WinInetTest, AnyStatusGivesAReadableReply) {
  for (int status : {200, 404, 500}) {
    SCOPED_TRACE(status);
    const std::string path = "/s" + std::to_string(status);
    server.SetReply(path, Reply::Status(status, "page for " + std::to_string(status)));
    p::TInternetHandle request = Open(server.Url(path));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(ReadAll(request.get()).bytes, "page for " + std::to_string(status));
  }
}

TEST_F(WinInetTest, RedirectsOverHttpAreFollowed) {
  server.SetReply("/target", Reply::Ok("moved here"));
  server.SetReply("/old", Reply::Redirect("/target", 301));
  p::TInternetHandle request = Open(server.Url("/old"));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(ReadAll(request.get()).bytes, "moved here");
}

TEST_F(WinInetTest, AReadFailsWhenTheTransferBreaks) {
  const std::string body = AwkwardBody(20000);
  for (bool reset : {false, true}) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(testing::Message() << (reset ? "reset" : "closed")
                                      << (chunked ? " chunked" : " plain"));
      if (chunked && vercano::testsupport::LeftOutUnderWine(reset ? "reset chunked" : "closed chunked",
                                                            kWineEndsCutChunkedBodies)) {
        continue;
      }
      const std::string path = std::string("/cut") + (reset ? "r" : "c") + (chunked ? "k" : "p");
      Reply reply = Reply::Cut(body, 5000);
      reply.resetOnCut = reset;
      reply.chunked = chunked;
      reply.chunkSize = chunked ? 2000 : 0;
      server.SetReply(path, reply);
      p::TInternetHandle request = Open(server.Url(path));
      if (request == nullptr) {
        // A reset can overtake the head; then nothing could be read.
        EXPECT_TRUE(reset);
        continue;
      }
      const Download got = ReadAll(request.get());
      EXPECT_TRUE(got.failed);
      EXPECT_LE(got.bytes.size(), 5000u);
      EXPECT_EQ(got.bytes, body.substr(0, got.bytes.size()));
      // Once broken, it stays broken.
      char buffer[kPiece];
      p::DWORD read = 7;
      EXPECT_EQ(p::InternetReadFile(request.get(), buffer, kPiece, &read), 0);
      EXPECT_EQ(read, 0u);
    }
  }
}

TEST_F(WinInetTest, TheSessionsTimeBoundsCutASlowServer) {
  p::TTransferLimits limits;
  limits.StallTimeoutSeconds = 1;
  limits.LowSpeedSeconds = 2;
  limits.TotalTimeoutSeconds = 3;
  ASSERT_EQ(p::InternetSetOptionA(session.get(), p::INTERNET_OPTION_TRANSFER_LIMITS, &limits,
                                  sizeof limits),
            1);
  struct Case {
    const char* name;
    Reply reply;
    bool opens;  // the head arrives, the body is what is cut
  };
  Reply trickle = Reply::Ok(std::string(4096, 't'));
  trickle.chunkSize = 2;
  trickle.delayBetweenPieces = std::chrono::milliseconds(1000);
  Reply stall = Reply::Ok(std::string(4096, 's'));
  stall.chunkSize = 1024;
  stall.delayBetweenPieces = std::chrono::seconds(20);
  Reply silent = Reply::NeverAnswer();
  const Case cases[] = {
      {"never answers", silent, false},
      {"stalls mid-body", stall, true},
      {"trickles two bytes a second", trickle, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/slow" + std::to_string(&c - cases);
    server.SetReply(path, c.reply);
    p::TInternetHandle request = Open(server.Url(path));
    if (!c.opens) {
      EXPECT_EQ(request, nullptr);
      continue;
    }
    ASSERT_NE(request, nullptr);
    const Download got = ReadAll(request.get());
    EXPECT_TRUE(got.failed);
    EXPECT_LT(got.bytes.size(), 4096u);
  }
}

TEST_F(WinInetTest, OnlyKnownOptionsAreTakenAndOnlyBySessions) {
  p::TTransferLimits limits;
  EXPECT_EQ(p::InternetSetOptionA(session.get(), 2, &limits, sizeof limits), 0);
  EXPECT_EQ(p::InternetSetOptionA(session.get(), p::INTERNET_OPTION_TRANSFER_LIMITS, &limits, 3), 0);
  EXPECT_EQ(p::InternetSetOptionA(session.get(), p::INTERNET_OPTION_TRANSFER_LIMITS, nullptr,
                                  sizeof limits),
            0);
  EXPECT_EQ(p::InternetSetOptionA(nullptr, p::INTERNET_OPTION_TRANSFER_LIMITS, &limits,
                                  sizeof limits),
            0);
  server.SetReply("/x", Reply::Ok("x"));
  p::TInternetHandle request = Open(server.Url("/x"));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(p::InternetSetOptionA(request.get(), p::INTERNET_OPTION_TRANSFER_LIMITS, &limits,
                                  sizeof limits),
            0);
}

// The CGI template is the host's: its user name and password go to its
// server as Basic credentials, to no other host or port a redirect leads
// to, and never for an address opened with INTERNET_FLAG_NO_AUTH (one a
// server's reply gave).
TEST_F(WinInetTest, CredentialsInTheAddressGoToItsHostAloneUnlessNoAuth) {
  LoopbackServer otherPort;
  LoopbackServer otherHost("127.0.0.2");
  const std::string host = "127.0.0.1:" + std::to_string(server.Port());
  server.SetReply("/cgi", Reply::Ok("the reply"));
  server.SetReply("/to-port", Reply::Redirect(otherPort.Url("/cgi")));
  server.SetReply("/to-host", Reply::Redirect(otherHost.Url("/cgi")));
  otherPort.SetReply("/cgi", Reply::Ok("the reply"));
  otherHost.SetReply("/cgi", Reply::Ok("the reply"));
  const p::DWORD noAuth = p::INTERNET_FLAG_RELOAD | p::INTERNET_FLAG_NO_AUTH;
  const struct {
    const char* name;
    std::string address;
    p::DWORD flags;
    std::optional<std::string> authorization;  // what the first server receives
    LoopbackServer* redirectedTo;              // receives no credentials
  } cases[] = {
      {"the host's credentials", "http://user:secret@" + host + "/cgi", p::INTERNET_FLAG_RELOAD,
       "Basic dXNlcjpzZWNyZXQ=", nullptr},
      {"an address from a reply", "http://user:secret@" + host + "/cgi", noAuth, std::nullopt, nullptr},
      {"none", "http://" + host + "/cgi", p::INTERNET_FLAG_RELOAD, std::nullopt, nullptr},
      {"a redirect to another port", "http://user:secret@" + host + "/to-port", p::INTERNET_FLAG_RELOAD,
       "Basic dXNlcjpzZWNyZXQ=", &otherPort},
      {"a redirect to another host", "http://user:secret@" + host + "/to-host", p::INTERNET_FLAG_RELOAD,
       "Basic dXNlcjpzZWNyZXQ=", &otherHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.RequestCount();
    const std::size_t redirectedBefore = c.redirectedTo ? c.redirectedTo->RequestCount() : 0;
    p::TInternetHandle request = Open(c.address, c.flags);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(ReadAll(request.get()).bytes, "the reply");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().Header("Authorization"), c.authorization);
    if (c.redirectedTo != nullptr) {
      const auto redirected = c.redirectedTo->Requests();
      ASSERT_EQ(redirected.size(), redirectedBefore + 1) << "the redirect was not followed";
      EXPECT_FALSE(redirected.back().Header("Authorization").has_value());
    }
  }
}

// What gives null, and the cause said once in plain words, the address as
// written but for its password.
TEST_F(WinInetTest, NothingToReadGivesNull) {
  ASSERT_NE(session, nullptr);
  const std::string port = std::to_string(server.Port());
  server.SetReply("/tofile", Reply::Redirect("file:///etc/hostname"));
  server.SetReply("/togopher", Reply::Redirect("gopher://127.0.0.1:" + port + "/"));
  const std::vector<std::string> addresses = {
      ClosedPortUrl("/cgi"),
      "file:///etc/hostname",
      "FILE:///etc/hostname",
      "/etc/hostname",
      "ftp://127.0.0.1:" + port + "/x",
      "gopher://127.0.0.1:" + port + "/x",
      "dict://127.0.0.1:" + port + "/x",
      "http://",
      "http://127.0.0.1:99999/",
      "",
      server.Url("/tofile"),
      server.Url("/togopher"),
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    EXPECT_EQ(Open(address), nullptr);
  }
  // Only the two redirects reached the server.
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST_F(WinInetTest, ANullOrWrongSessionGivesNull) {
  server.SetReply("/x", Reply::Ok("x"));
  const std::string url = server.Url("/x");
  EXPECT_EQ(p::InternetOpenUrlA(nullptr, url.c_str(), nullptr, 0, p::INTERNET_FLAG_RELOAD, 0),
            nullptr);
  EXPECT_EQ(p::InternetOpenUrlA(session.get(), nullptr, nullptr, 0, p::INTERNET_FLAG_RELOAD, 0),
            nullptr);
  p::TInternetHandle request = Open(url);
  ASSERT_NE(request, nullptr);
  // A request is no session.
  EXPECT_EQ(p::InternetOpenUrlA(request.get(), url.c_str(), nullptr, 0, 0, 0), nullptr);
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(WinInetTest, EveryRequestSendsTheAgentAndTheReloadFlagBypassesCaches) {
  server.SetReply("/cgi", Reply::Ok("x"));
  {
    p::TInternetHandle reload = Open(server.Url("/cgi?ip=10.0.0.1"), p::INTERNET_FLAG_RELOAD);
    p::TInternetHandle plain = Open(server.Url("/cgi?second"), 0);
    ASSERT_NE(reload, nullptr);
    ASSERT_NE(plain, nullptr);
  }
  p::TInternetHandle other(
      p::InternetOpenA("Another/2.0", p::INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  ASSERT_NE(p::TInternetHandle(p::InternetOpenUrlA(other.get(), server.Url("/cgi").c_str(),
                                                   nullptr, 0, p::INTERNET_FLAG_RELOAD, 0)),
            nullptr);

  ASSERT_TRUE(server.WaitForRequests(3));
  const auto requests = server.Requests();
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/cgi");
  EXPECT_EQ(requests[0].query, "ip=10.0.0.1");
  EXPECT_EQ(requests[0].Header("User-Agent"), "Quelvaro");
  EXPECT_EQ(requests[0].Header("Cache-Control"), "no-cache");
  EXPECT_EQ(requests[0].Header("Pragma"), "no-cache");
  EXPECT_EQ(requests[1].Header("User-Agent"), "Quelvaro");
  EXPECT_FALSE(requests[1].Header("Cache-Control").has_value());
  EXPECT_FALSE(requests[1].Header("Pragma").has_value());
  EXPECT_EQ(requests[2].Header("User-Agent"), "Another/2.0");
}

TEST_F(WinInetTest, ExtraRequestHeadersAreSent) {
  server.SetReply("/h", Reply::Ok("x"));
  const char headers[] = "X-One: 1\r\nX-Two: two\r\n";
  p::TInternetHandle request(p::InternetOpenUrlA(session.get(), server.Url("/h").c_str(), headers,
                                                 static_cast<p::DWORD>(-1), 0, 0));
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(server.WaitForRequests(1));
  const auto recorded = server.Requests()[0];
  EXPECT_EQ(recorded.Header("X-One"), "1");
  EXPECT_EQ(recorded.Header("X-Two"), "two");
}

TEST_F(WinInetTest, HandlesCloseInEitherOrderAndStaleOnesAreRefused) {
  server.SetReply("/x", Reply::Ok(AwkwardBody(3000)));
  p::HINTERNET request =
      p::InternetOpenUrlA(session.get(), server.Url("/x").c_str(), nullptr, 0, 0, 0);
  ASSERT_NE(request, nullptr);
  EXPECT_NE(p::InternetCloseHandle(session.release()), 0);
  EXPECT_EQ(ReadAll(request).bytes, AwkwardBody(3000));

  char buffer[kPiece];
  p::DWORD read = 0;
  EXPECT_NE(p::InternetCloseHandle(request), 0);
  EXPECT_EQ(p::InternetCloseHandle(request), 0);
  EXPECT_EQ(p::InternetReadFile(request, buffer, kPiece, &read), 0);
  EXPECT_NE(p::InternetCloseHandle(nullptr), 0);
}

TEST_F(WinInetTest, ReadingASessionOrWithoutACountFails) {
  server.SetReply("/x", Reply::Ok("x"));
  char buffer[kPiece];
  p::DWORD read = 5;
  EXPECT_EQ(p::InternetReadFile(session.get(), buffer, kPiece, &read), 0);
  EXPECT_EQ(read, 0u);
  p::TInternetHandle request = Open(server.Url("/x"));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(p::InternetReadFile(request.get(), buffer, kPiece, nullptr), 0);
  EXPECT_EQ(ReadAll(request.get()).bytes, "x");
}

TEST_F(WinInetTest, AnUnknownAccessTypeGivesNoSession) {
  EXPECT_EQ(p::TInternetHandle(p::InternetOpenA("Quelvaro", 2, nullptr, nullptr, 0)), nullptr);
  EXPECT_EQ(p::TInternetHandle(
                p::InternetOpenA("Quelvaro", p::INTERNET_OPEN_TYPE_PROXY, nullptr, nullptr, 0)),
            nullptr);
}

TEST_F(WinInetTest, AProxySessionSendsItsRequestsThroughTheProxy) {
  // The loopback server stands in for the proxy: it sees the full address.
  LoopbackServer proxy;
  proxy.SetDefaultReply(Reply::Ok("from the proxy"));
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.Port());
  p::TInternetHandle viaProxy(p::InternetOpenA("Quelvaro", p::INTERNET_OPEN_TYPE_PROXY,
                                               proxyAddress.c_str(), nullptr, 0));
  ASSERT_NE(viaProxy, nullptr);
  const std::string url = server.Url("/through");
  p::TInternetHandle request(p::InternetOpenUrlA(viaProxy.get(), url.c_str(), nullptr, 0, 0, 0));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(ReadAll(request.get()).bytes, "from the proxy");
  ASSERT_TRUE(proxy.WaitForRequests(1));
  EXPECT_EQ(proxy.Requests()[0].target, url);
  EXPECT_EQ(server.RequestCount(), 0u);
}

}  // namespace

namespace {

// What the calling thread's last failed call says, and the reply's status.
TEST_F(WinInetTest, AFailureSaysWhyInPlainWordsAndTheStatusCanBeAsked) {
  p::TTransferLimits limits;
  limits.StallTimeoutSeconds = 0;
  limits.TotalTimeoutSeconds = 1;
  ASSERT_EQ(p::InternetSetOptionA(session.get(), p::INTERNET_OPTION_TRANSFER_LIMITS, &limits,
                                  sizeof limits),
            1);
  server.SetReply("/silent", Reply::NeverAnswer());
  server.SetReply("/down", Reply::Status(500, "down"));
  const struct {
    const char* name;
    std::string url;
    std::string failure;
  } rows[] = {
      {"refused", ClosedPortUrl("/"), "connection refused"},
      {"never answers", server.Url("/silent"), "timed out after 1 s"},
      {"another scheme", "ftp://127.0.0.1/", "not an http or https address"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Open(row.url), nullptr);
    EXPECT_EQ(p::InternetLastFailure(), row.failure);
  }

  p::TInternetHandle request = Open(server.Url("/down"));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(p::InternetLastFailure(), "") << "a call that succeeded leaves no failure";
  p::DWORD status = 0;
  p::DWORD length = sizeof status;
  ASSERT_NE(p::HttpQueryInfoA(request.get(), p::HTTP_QUERY_STATUS_CODE | p::HTTP_QUERY_FLAG_NUMBER,
                              &status, &length, nullptr),
            0);
  EXPECT_EQ(status, 500u);
  char text[8] = {};
  length = sizeof text;
  ASSERT_NE(p::HttpQueryInfoA(request.get(), p::HTTP_QUERY_STATUS_CODE, text, &length, nullptr), 0);
  EXPECT_STREQ(text, "500");
  length = 2;
  EXPECT_EQ(p::HttpQueryInfoA(request.get(), p::HTTP_QUERY_STATUS_CODE, text, &length, nullptr), 0)
      << "a buffer too small";
  length = sizeof status;
  EXPECT_EQ(p::HttpQueryInfoA(session.get(), p::HTTP_QUERY_STATUS_CODE | p::HTTP_QUERY_FLAG_NUMBER,
                              &status, &length, nullptr),
            0)
      << "a session is no request";
}

// How long a cancelled request may take to give up: its waits are woken,
// so this is slack for a loaded machine, not a poll's period.
constexpr std::chrono::seconds kCancelSeen{3};

// A cancel set on the session cuts a request that waits for a server that
// never answers (well before any time bound would), from another thread,
// and every later one fails at once.
TEST_F(WinInetTest, ACancelCutsARequestInProgressAndRefusesNewOnes) {
  p::TInternetCancel cancel;
  ASSERT_EQ(p::InternetSetOptionA(session.get(), p::INTERNET_OPTION_CANCEL, &cancel, sizeof cancel), 1);
  server.SetReply("/silent", Reply::NeverAnswer());
  Event returned;
  std::string failure;
  std::thread requester([&] {
    p::TInternetHandle request = Open(server.Url("/silent"));
    failure = request ? "opened" : p::InternetLastFailure();
    returned.Set();
  });
  ASSERT_TRUE(server.WaitForRequests(1));
  cancel.Cancel();
  // The cancel wakes the wait: far less than any bound of the transfer.
  EXPECT_TRUE(returned.Wait(kCancelSeen)) << "the request was not cut";
  requester.join();
  EXPECT_EQ(failure, "given up");
  EXPECT_TRUE(cancel.Cancelled());
  server.SetReply("/x", Reply::Ok("x"));
  EXPECT_EQ(Open(server.Url("/x")), nullptr);
  EXPECT_EQ(p::InternetLastFailure(), "given up");
  EXPECT_EQ(server.RequestCount(), 1u);
}

// A cancel cuts a wait wherever the request stands: for the reply's head,
// or for the rest of a body its server holds back. No bound of the
// transfer would end either soon.
TEST_F(WinInetTest, ACancelCutsTheWaitWhereverTheRequestStands) {
  p::TTransferLimits limits;
  limits.StallTimeoutSeconds = 0;
  limits.TotalTimeoutSeconds = 0;
  limits.LowSpeedBytesPerSecond = 0;
  ASSERT_EQ(p::InternetSetOptionA(session.get(), p::INTERNET_OPTION_TRANSFER_LIMITS, &limits,
                                  sizeof limits),
            1);
  Reply held = Reply::Ok(std::string(2048, 'h'));
  held.chunkSize = 1024;
  held.delayBetweenPieces = std::chrono::seconds(30);
  server.SetReply("/held", held);
  server.SetReply("/silent", Reply::NeverAnswer());
  const struct {
    const char* name;
    std::string path;
    bool opens;  // the head arrives; the wait is for the body
  } rows[] = {
      {"waiting for the head", "/silent", false},
      {"waiting for the body", "/held", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    p::TInternetCancel cancel;
    ASSERT_EQ(p::InternetSetOptionA(session.get(), p::INTERNET_OPTION_CANCEL, &cancel, sizeof cancel), 1);
    Event waiting;
    Event returned;
    std::string failure;
    std::size_t firstPiece = 0;
    std::thread requester([&] {
      p::TInternetHandle request = Open(server.Url(row.path));
      if (request == nullptr) {
        failure = p::InternetLastFailure();
        returned.Set();
        return;
      }
      char buffer[4096];
      p::DWORD got = 0;
      // The first piece comes at once; the next read waits for the rest.
      if (p::InternetReadFile(request.get(), buffer, 1024, &got) != 0) firstPiece = got;
      waiting.Set();
      failure = p::InternetReadFile(request.get(), buffer, sizeof buffer, &got) != 0
                    ? "read " + std::to_string(got) + " bytes"
                    : p::InternetLastFailure();
      returned.Set();
    });
    if (row.opens) {
      EXPECT_TRUE(waiting.Wait(std::chrono::seconds(10)));
      EXPECT_EQ(firstPiece, 1024u);
    } else {
      EXPECT_TRUE(server.WaitForRequests(1));
    }
    cancel.Cancel();
    // Uncut, the wait would end only with the held piece.
    EXPECT_TRUE(returned.Wait(kCancelSeen)) << "the wait was not cut";
    requester.join();
    EXPECT_EQ(failure, "given up");
  }
}

// What a call keeps for its thread (the last failure's words, the host
// entry gethostbyname hands out) is the thread's own and goes with it.
// Many short threads, each leaving a long failure text and a host entry
// behind, while others churn the heap: a clean-up that ran on memory the
// run-time had already freed would hand the heap garbage here.
TEST_F(WinInetTest, WhatACallKeepsForItsThreadIsItsOwnAndGoesWithIt) {
  p::WSADATA data{};
  ASSERT_EQ(p::WSAStartup(0x0202, &data), 0);
  constexpr int kRounds = 60;
  constexpr int kThreads = 12;
  std::atomic<int> wrong{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Two failures told in words too long to sit inside the string.
        const bool refused = t % 2 == 0;
        const std::string address = refused ? ClosedPortUrl("/thread") : "ftp://127.0.0.1/thread";
        p::TInternetHandle request(p::InternetOpenUrlA(session.get(), address.c_str(), nullptr, 0,
                                                       p::INTERNET_FLAG_RELOAD, 0));
        const std::string failure = p::InternetLastFailure();
        if (request != nullptr ||
            failure != (refused ? "connection refused" : "not an http or https address")) {
          ++wrong;
        }
        const p::HOSTENT* entry = p::gethostbyname("127.0.0.1");
        if (entry == nullptr || std::string(entry->h_name) != "127.0.0.1") ++wrong;
        // Blocks of the sizes just freed, written over, while the other
        // threads end.
        std::vector<std::string> churn;
        for (int i = 0; i < 64; ++i) churn.emplace_back(static_cast<std::size_t>(16 + i * 8), 'c');
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  p::WSACleanup();
}

}  // namespace
