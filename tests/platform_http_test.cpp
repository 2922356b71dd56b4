// The blocking HTTP client against a loopback server: bodies, the success
// event, each failure kind, redirects.
#include <gtest/gtest.h>

#include <atomic>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Event.h"
#include "support/FunctionThread.h"
#include "support/LoopbackServer.h"
#include "support/Wine.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Http.h"

namespace {

using vercano::testsupport::kWineEndsCutChunkedBodies;

namespace p = vercano::platform;
using vercano::testsupport::ClosedPortUrl;
using vercano::testsupport::UnacceptingPort;
using vercano::testsupport::LoopbackServer;
using vercano::testsupport::Reply;
using vercano::testsupport::Event;
using vercano::testsupport::FunctionThread;

std::string BinaryBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return body;
}

// Records each success call: what the body held and on which thread.
struct SuccessProbe {
  p::TNMHTTP* http = nullptr;
  int calls = 0;
  std::vector<p::CmdType> commands;
  std::string bodySeen;
  std::thread::id thread;
  std::string replacement;  // put into Body when not empty
  bool fail = false;

  void OnSuccess(p::CmdType command) {
    ++calls;
    commands.push_back(command);
    bodySeen = http->Body;
    thread = std::this_thread::get_id();
    if (!replacement.empty()) http->Body = replacement;
    if (fail) throw std::runtime_error("handler failed");
  }
};

class HttpTest : public ::testing::Test {
 protected:
  HttpTest() {
    probe.http = &http;
    http.OnSuccess = p::THTTPEvent::Bind<&SuccessProbe::OnSuccess>(&probe);
    http.Limits.ConnectTimeoutSeconds = 5;
    http.Limits.StallTimeoutSeconds = 5;
  }

  LoopbackServer server;
  p::TNMHTTP http{p::Application};
  SuccessProbe probe;
};

TEST_F(HttpTest, GetDeliversTheWholeBodyBeforeTheSuccessEventOnTheCallingThread) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const std::string big = BinaryBody(300 * 1024);
  Reply chunked = Reply::Ok(big, "application/octet-stream");
  chunked.chunked = true;
  chunked.chunkSize = 1000;
  Reply paced = Reply::Ok(BinaryBody(5000));
  paced.delayBetweenPieces = std::chrono::milliseconds(5);
  const Case cases[] = {
      {"empty", Reply::Ok("")},
      {"text", Reply::Ok("<b>banner</b>")},
      {"binary", Reply::Ok(big, "application/octet-stream")},
      {"chunked", chunked},
      {"paced", paced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name;
    server.SetReply(path, c.reply);
    probe = SuccessProbe();
    probe.http = &http;
    http.Get(server.Url(path));
    EXPECT_EQ(probe.calls, 1);
    ASSERT_EQ(probe.commands.size(), 1u);
    EXPECT_EQ(probe.commands[0], p::CmdType::CmdGET);
    EXPECT_EQ(probe.bodySeen, c.reply.body);
    EXPECT_EQ(http.Body, c.reply.body);
    EXPECT_EQ(probe.thread, std::this_thread::get_id());
  }
}

TEST_F(HttpTest, TheHandlerMayReplaceTheBody) {
  server.SetReply("/page", Reply::Ok("original"));
  probe.replacement = "<HTML>wrapped</HTML>";
  http.Get(server.Url("/page"));
  EXPECT_EQ(probe.bodySeen, "original");
  EXPECT_EQ(http.Body, "<HTML>wrapped</HTML>");
}

TEST_F(HttpTest, AnExceptionFromTheHandlerLeavesGet) {
  server.SetReply("/page", Reply::Ok("x"));
  probe.fail = true;
  EXPECT_THROW(http.Get(server.Url("/page")), std::runtime_error);
  EXPECT_EQ(probe.calls, 1);
}

TEST_F(HttpTest, TheSameClientServesRepeatedGets) {
  server.SetHandler("/n", [](const vercano::testsupport::RecordedRequest& request) {
    return Reply::Ok("reply to " + request.query);
  });
  for (int i = 0; i < 5; ++i) {
    http.Get(server.Url("/n?" + std::to_string(i)));
    EXPECT_EQ(http.Body, "reply to " + std::to_string(i));
  }
  EXPECT_EQ(probe.calls, 5);
}

TEST_F(HttpTest, StatusesOfFourHundredAndMoreRaiseHttpErrors) {
  for (int status : {400, 403, 404, 500, 503}) {
    SCOPED_TRACE(status);
    const std::string path = "/s" + std::to_string(status);
    server.SetReply(path, Reply::Status(status, "error page"));
    try {
      http.Get(server.Url(path));
      ADD_FAILURE() << "no exception";
    } catch (const p::EHTTPError& error) {
      EXPECT_EQ(error.StatusCode, status);
      EXPECT_EQ(std::string(error.what()), "HTTP " + std::to_string(status) + ": " + server.Url(path));
    }
  }
  EXPECT_EQ(probe.calls, 0);
}

TEST_F(HttpTest, StatusesBelowFourHundredSucceed) {
  for (int status : {200, 201, 204}) {
    SCOPED_TRACE(status);
    const std::string path = "/s" + std::to_string(status);
    server.SetReply(path, Reply::Status(status, status == 204 ? "" : "fine"));
    probe = SuccessProbe();
    probe.http = &http;
    EXPECT_NO_THROW(http.Get(server.Url(path)));
    EXPECT_EQ(probe.calls, 1);
  }
}

// Each failure is said once, in plain words, followed by the address.
TEST_F(HttpTest, TransportFailuresRaiseSocketErrorsThatSayTheirCause) {
  struct Case {
    const char* name;
    std::function<std::string()> address;  // prepares the server, gives the address
    std::string cause;                     // the text is "<cause>: <address>"
  };
  http.Limits.StallTimeoutSeconds = 1;
  http.Limits.ConnectTimeoutSeconds = 2;  // the connection phase includes the TLS handshake
  const Case cases[] = {
      {"refused", [] { return ClosedPortUrl("/x"); }, "connection refused"},
      {"cut mid-body",
       [&] {
         server.SetReply("/cut", Reply::Cut(std::string(10000, 'a'), 3000));
         return server.Url("/cut");
       },
       "connection closed before the end of the reply"},
      {"reset mid-body",
       [&] {
         Reply reply = Reply::Cut(std::string(10000, 'a'), 3000);
         reply.resetOnCut = true;
         server.SetReply("/reset", reply);
         return server.Url("/reset");
       },
       "connection reset"},
      {"chunked cut mid-chunk",
       [&] {
         Reply reply = Reply::Cut(std::string(10000, 'a'), 1500);
         reply.chunked = true;
         reply.chunkSize = 1000;
         server.SetReply("/chunkcut", reply);
         return server.Url("/chunkcut");
       },
       "connection closed before the end of the reply"},
      {"never answers",
       [&] {
         server.SetReply("/silent", Reply::NeverAnswer());
         return server.Url("/silent");
       },
       "no data for 1 s"},
      {"stalls mid-body",
       [&] {
         Reply reply = Reply::Ok(std::string(4096, 'b'));
         reply.chunkSize = 1024;
         reply.delayBetweenPieces = std::chrono::seconds(8);
         server.SetReply("/stall", reply);
         return server.Url("/stall");
       },
       "no data for 1 s"},
      {"no TLS on the other side",
       [&] {
         server.SetReply("/plain", Reply::Ok("not secret"));
         return "https://127.0.0.1:" + std::to_string(server.Port()) + "/plain";
       },
       "no data for 1 s"},  // the server waits for a request it never gets
      {"trickles four bytes a second",
       [&] {
         http.Limits.LowSpeedSeconds = 2;  // below 1 KB/s for 2 s
         Reply reply = Reply::Ok(std::string(4096, 't'));
         reply.chunkSize = 2;
         // Well inside the stall bound: the rule that cuts it is the speed.
         reply.delayBetweenPieces = std::chrono::milliseconds(500);
         server.SetReply("/trickle", reply);
         return server.Url("/trickle");
       },
       "slower than 1024 bytes/s for 2 s"},
      {"slower in all than the total time-out",
       [&] {
         http.Limits.LowSpeedBytesPerSecond = 0;  // only the total bound applies
         http.Limits.TotalTimeoutSeconds = 2;
         Reply reply = Reply::Ok(std::string(16 * 1024, 's'));
         reply.chunkSize = 1024;
         reply.delayBetweenPieces = std::chrono::milliseconds(400);
         server.SetReply("/long", reply);
         return server.Url("/long");
       },
       "timed out after 2 s"},
      {"bad address", [] { return std::string("http://"); }, "not a valid address"},
      {"malformed port", [] { return std::string("http://127.0.0.1:99999/"); }, "not a valid address"},
      {"a name that does not resolve", [] { return std::string("http://nonexistent.invalid/x"); },
       "host name not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "chunked cut mid-chunk" &&
        vercano::testsupport::LeftOutUnderWine(c.name, kWineEndsCutChunkedBodies)) {
      continue;
    }
    const std::string_view name(c.name);
    if ((name == "trickles four bytes a second" || name == "slower in all than the total time-out") &&
        vercano::testsupport::LeftOutUnderWine(c.name, vercano::testsupport::kWinInetReadsWholePieces)) {
      continue;
    }
    if (std::string_view(c.name) == "reset mid-body" &&
        vercano::testsupport::LeftOutUnderWine(c.name, vercano::testsupport::kWineEndsResetBodiesAsClosed)) {
      continue;
    }
    const std::string address = c.address();
    try {
      http.Get(address);
      ADD_FAILURE() << "no exception";
    } catch (const p::ESockError& error) {
      EXPECT_EQ(std::string(error.what()), c.cause + ": " + address);
    }
  }
  EXPECT_EQ(probe.calls, 0);
}

TEST_F(HttpTest, OnlyHttpAndHttpsAddressesAreFetched) {
  const std::string port = std::to_string(server.Port());
  const std::vector<std::string> addresses = {
      "file:///etc/hostname", "ftp://127.0.0.1:" + port + "/", "gopher://127.0.0.1:" + port + "/",
      "127.0.0.1:" + port + "/page", ""};
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    EXPECT_THROW(http.Get(address), p::ESockError);
  }
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_EQ(probe.calls, 0);
}

TEST_F(HttpTest, RedirectsAreFollowedOverHttpOnly) {
  server.SetReply("/target", Reply::Ok("the target"));
  server.SetReply("/moved", Reply::Redirect("/target", 301));
  server.SetReply("/found", Reply::Redirect(server.Url("/target"), 302));
  for (const char* path : {"/moved", "/found"}) {
    SCOPED_TRACE(path);
    http.Get(server.Url(path));
    EXPECT_EQ(http.Body, "the target");
  }
  EXPECT_EQ(probe.calls, 2);

  server.SetReply("/tofile", Reply::Redirect("file:///etc/hostname"));
  server.SetReply("/toftp", Reply::Redirect("ftp://127.0.0.1:" + std::to_string(server.Port()) +
                                            "/"));
  for (const char* path : {"/tofile", "/toftp"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(http.Get(server.Url(path)), p::ESockError);
  }
  EXPECT_EQ(probe.calls, 2);
}

TEST_F(HttpTest, ABodyOverTheBoundFailsAndOneAtItIsDelivered) {
  http.MaxBodyBytes = 5000;
  struct Case {
    const char* name;
    Reply reply;
    bool delivered;
  };
  Reply chunkedOver = Reply::Ok(std::string(5001, 'c'));
  chunkedOver.chunked = true;  // no length declared: counted as it arrives
  chunkedOver.chunkSize = 700;
  const Case cases[] = {
      {"at the bound", Reply::Ok(std::string(5000, 'a')), true},
      {"one byte over, length declared", Reply::Ok(std::string(5001, 'b')), false},
      {"one byte over, chunked", chunkedOver, false},
      {"far over", Reply::Ok(std::string(4 << 20, 'f')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/bound" + std::to_string(&c - cases);
    server.SetReply(path, c.reply);
    const int callsBefore = probe.calls;
    if (c.delivered) {
      EXPECT_NO_THROW(http.Get(server.Url(path)));
      EXPECT_EQ(http.Body.size(), 5000u);
      EXPECT_EQ(probe.calls, callsBefore + 1);
    } else {
      EXPECT_THROW(http.Get(server.Url(path)), p::ESockError);
      EXPECT_EQ(probe.calls, callsBefore);
    }
  }
}

TEST_F(HttpTest, ACancelledGetIsGivenUp) {
  server.SetReply("/silent", Reply::NeverAnswer());
  std::atomic<int> asked{0};
  http.Cancelled = [&] { return asked.fetch_add(1) >= 3; };
  EXPECT_THROW(http.Get(server.Url("/silent")), p::EAbort);
  EXPECT_GE(asked.load(), 4);
  EXPECT_EQ(probe.calls, 0);
}

// Not on Windows: there the client still asks between the 50 ms slices of
// its waits, which otherwise watch the wake event for the shutdown and a
// cancel.
#if !defined(_WIN32)
// On a worker the give-up test is asked when something wakes the Get's
// wait, not on a timer: a silent server leaves the wait asleep until the
// worker's Wake, which then gives the Get up at once (long before the
// stall bound would end it).
TEST_F(HttpTest, OnAWorkerCancelledIsAskedWhenItsWakeComesNotOnATimer) {
  server.SetReply("/silent", Reply::NeverAnswer());
  std::atomic<int> asked{0};
  std::atomic<bool> giveUp{false};
  Event askedOnce;
  http.Cancelled = [&] {
    asked.fetch_add(1);
    askedOnce.Set();
    return giveUp.load();
  };
  std::atomic<bool> givenUp{false};
  FunctionThread worker([&] {
    try {
      http.Get(server.Url("/silent"));
    } catch (const p::EAbort&) {
      givenUp = true;
    } catch (const std::exception&) {
    }
  });
  worker.Resume();
  ASSERT_TRUE(askedOnce.Wait());
  // Nothing happens in this window: a timer would ask again and again.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const int askedWhileSilent = asked.load();
  giveUp = true;
  worker.Wake();
  worker.WaitFor();
  EXPECT_TRUE(givenUp);
  // The start, and the wait's own idle look-ups (the stack's release, a
  // trim put off to it).
  EXPECT_LE(askedWhileSilent, 4);
  EXPECT_EQ(probe.calls, 0);
}
#endif

// The Gets of several workers share the transfer machinery, and the thread
// of a waiting Get may be the one that drives the others' transfers: when
// the workers whose Gets hang give up, the Gets waiting beside them still
// finish once their replies come, with nothing else to wake them.
TEST_F(HttpTest, GetsWaitingBesideOnesGivenUpStillFinish) {
  constexpr int kEach = 8;  // more workers than transfer-driving threads
  server.SetReply("/silent", Reply::NeverAnswer());
  Event lateMayAnswer;
  server.SetHandler("/late", [&](const vercano::testsupport::RecordedRequest&) {
    lateMayAnswer.Wait(std::chrono::seconds(60));
    return Reply::Ok("late");
  });
  std::atomic<bool> silentGiveUp{false};
  std::atomic<bool> lateGiveUp{false};  // only if the late Gets hang
  std::atomic<int> givenUp{0};
  std::atomic<int> finished{0};
  std::atomic<int> ended{0};
  Event silentEnded;
  Event allEnded;
  const auto end = [&] {
    const int count = ended.fetch_add(1) + 1;
    if (count == kEach) silentEnded.Set();
    if (count == 2 * kEach) allEnded.Set();
  };
  const auto get = [&](const char* path, std::atomic<bool>& giveUp) {
    return std::make_unique<FunctionThread>([&, path] {
      p::TNMHTTP client(nullptr);
      client.Cancelled = [&] { return giveUp.load(); };
      try {
        client.Get(server.Url(path));
        if (client.Body == "late") ++finished;
      } catch (const p::EAbort&) {
        if (&giveUp == &silentGiveUp) ++givenUp;
      } catch (const std::exception&) {
      }
      end();
    });
  };
  std::vector<std::unique_ptr<FunctionThread>> silent;
  std::vector<std::unique_ptr<FunctionThread>> late;
  for (int i = 0; i < kEach; ++i) {
    silent.push_back(get("/silent", silentGiveUp));
    silent.back()->Resume();
  }
  ASSERT_TRUE(server.WaitForRequests(kEach));
  for (int i = 0; i < kEach; ++i) {
    late.push_back(get("/late", lateGiveUp));
    late.back()->Resume();
  }
  const bool allAsked = server.WaitForRequests(2 * kEach);
  silentGiveUp = true;
  for (const auto& thread : silent) thread->Wake();
  EXPECT_TRUE(silentEnded.Wait(std::chrono::seconds(30)));
  lateMayAnswer.Set();
  const bool lateFinished = allEnded.Wait(std::chrono::seconds(30));
  if (!lateFinished) {
    lateGiveUp = true;
    for (const auto& thread : late) thread->Wake();
  }
  for (const auto& thread : silent) thread->WaitFor();
  for (const auto& thread : late) thread->WaitFor();
  EXPECT_TRUE(allAsked);
  EXPECT_TRUE(lateFinished);
  EXPECT_EQ(givenUp.load(), kEach);
  EXPECT_EQ(finished.load(), kEach);
}

// The page address is the host's: the user name and password it carries go
// to its server as Basic credentials, and to no other host, port or
// scheme a redirect leads to.
TEST_F(HttpTest, CredentialsInTheAddressGoToItsHostAlone) {
  LoopbackServer otherPort;
  LoopbackServer otherHost("127.0.0.2");
  const std::string host = "127.0.0.1:" + std::to_string(server.Port());
  server.SetReply("/private", Reply::Ok("the banner"));
  server.SetReply("/within", Reply::Redirect("/private"));
  server.SetReply("/to-port", Reply::Redirect(otherPort.Url("/private")));
  server.SetReply("/to-host", Reply::Redirect(otherHost.Url("/private")));
  otherPort.SetReply("/private", Reply::Ok("the banner"));
  otherHost.SetReply("/private", Reply::Ok("the banner"));
  const struct {
    const char* name;
    std::string address;
    std::optional<std::string> authorization;  // what the host's server receives
    LoopbackServer* redirectedTo;              // receives no credentials
  } cases[] = {
      {"user and password", "http://user:secret@" + host + "/private", "Basic dXNlcjpzZWNyZXQ=", nullptr},
      {"a user alone", "http://user@" + host + "/private", "Basic dXNlcjo=", nullptr},
      {"percent-encoded", "http://us%40er:p%3Ass@" + host + "/private", "Basic dXNAZXI6cDpzcw==", nullptr},
      {"none", "http://" + host + "/private", std::nullopt, nullptr},
      {"a redirect within the host", "http://user:secret@" + host + "/within", "Basic dXNlcjpzZWNyZXQ=",
       nullptr},
      {"a redirect to another port", "http://user:secret@" + host + "/to-port", "Basic dXNlcjpzZWNyZXQ=",
       &otherPort},
      {"a redirect to another host", "http://user:secret@" + host + "/to-host", "Basic dXNlcjpzZWNyZXQ=",
       &otherHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.RequestCount();
    const std::size_t redirectedBefore = c.redirectedTo ? c.redirectedTo->RequestCount() : 0;
    // One client for every case: a later Get sends nothing an earlier set.
    http.Get(c.address);
    EXPECT_EQ(http.Body, "the banner");
    const auto requests = server.Requests();
    ASSERT_GT(requests.size(), before);
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].Header("Authorization"), c.authorization) << requests[i].target;
    }
    if (c.redirectedTo != nullptr) {
      const auto redirected = c.redirectedTo->Requests();
      ASSERT_EQ(redirected.size(), redirectedBefore + 1) << "the redirect was not followed";
      EXPECT_FALSE(redirected.back().Header("Authorization").has_value());
    }
  }
}

// Credentials a server's redirect names are never sent. Without the host's
// own the redirect fails; with them, only the host's reach its server.
TEST_F(HttpTest, CredentialsARedirectNamesAreNeverSent) {
  LoopbackServer otherHost("127.0.0.2");
  otherHost.SetReply("/private", Reply::Ok("the banner"));
  server.SetReply("/private", Reply::Ok("the banner"));
  const std::string host = "127.0.0.1:" + std::to_string(server.Port());
  server.SetReply("/to-other", Reply::Redirect("http://evil:x@127.0.0.2:" + std::to_string(otherHost.Port()) +
                                               "/private"));
  server.SetReply("/to-self", Reply::Redirect("http://evil:x@" + host + "/private"));

  try {
    http.Get(server.Url("/to-other"));
    ADD_FAILURE() << "no exception";
  } catch (const p::ESockError& error) {
    EXPECT_EQ(std::string(error.what()), "redirect to an address with a user name: " + server.Url("/to-other"));
  }
  EXPECT_EQ(otherHost.RequestCount(), 0u);

  http.Get("http://user:secret@" + host + "/to-other");
  ASSERT_EQ(otherHost.RequestCount(), 1u);
  EXPECT_FALSE(otherHost.Requests().back().Header("Authorization").has_value());

  const std::size_t before = server.RequestCount();
  http.Get("http://user:secret@" + host + "/to-self");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests.back().Header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
}

// A time-out names the bound it ran into: connecting, or the whole
// transfer once connected (also over a connection a redirect kept).
TEST_F(HttpTest, ATimeOutSaysWhichBoundItRanInto) {
  const UnacceptingPort unaccepting;
  Reply slow = Reply::Ok("late");
  slow.delayBeforeHeaders = std::chrono::seconds(6);
  server.SetReply("/slow", slow);
  server.SetReply("/hop", Reply::Redirect("/slow"));
  const struct {
    const char* name;
    std::string address;
    std::string cause;
  } rows[] = {
      {"connecting", unaccepting.Url("/x"), "timed out after 1 s"},
      {"connected, the head late", server.Url("/slow"), "timed out after 3 s"},
      {"after a redirect, the head late", server.Url("/hop"), "timed out after 3 s"},
  };
  http.Limits.StallTimeoutSeconds = 30;
  http.Limits.ConnectTimeoutSeconds = 1;
  http.Limits.TotalTimeoutSeconds = 3;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      http.Get(row.address);
      ADD_FAILURE() << "no exception";
    } catch (const p::ESockError& error) {
      EXPECT_EQ(std::string(error.what()), row.cause + ": " + row.address);
    }
  }
}

// Every failure text shows the address as the host wrote it, but for its
// password.
TEST_F(HttpTest, FailureTextsHideThePassword) {
  server.SetReply("/down", Reply::Status(500));
  const std::string port = std::to_string(server.Port());
  const std::string closed = ClosedPortUrl("/x").substr(std::string("http://").size());
  const struct {
    const char* name;
    std::string address;
    std::string text;
  } cases[] = {
      {"refused", "http://user:secret@" + closed, "connection refused: http://user:***@" + closed},
      {"HTTP 500", "http://user:secret@127.0.0.1:" + port + "/down",
       "HTTP 500: http://user:***@127.0.0.1:" + port + "/down"},
      {"not a valid address", "http://user:secret@127.0.0.1:99999/", "not a valid address: http://user:***@127.0.0.1:99999/"},
      {"another scheme", "ftp://user:secret@127.0.0.1/", "not an http or https address: ftp://user:***@127.0.0.1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      http.Get(c.address);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.text);
    }
  }
}

TEST_F(HttpTest, TheRequestIsAPlainGetOfTheAddress) {
  server.SetReply("/banner", Reply::Ok("x"));
  http.Get(server.Url("/banner?zone=3&size=big"));
  ASSERT_TRUE(server.WaitForRequests(1));
  const auto request = server.Requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/banner");
  EXPECT_EQ(request.query, "zone=3&size=big");
  EXPECT_EQ(request.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
}

}  // namespace
