// A scripted HTTP/1.1 server on 127.0.0.1 for tests.
//
// It binds port 0 (the kernel picks a free port), serves on its own threads
// and records every request it receives. Replies are scripted per path; a
// path with no script gets the default reply (404 "not found" until set).
// Every reply closes its connection ("Connection: close") unless keep-alive
// is on, when a connection serves one request after another.
//
//   testsupport::LoopbackServer server;
//   server.SetReply("/banner", testsupport::Reply::Ok("<html>hi</html>"));
//   fetch(server.Url("/banner?id=3"));
//   ASSERT_TRUE(server.WaitForRequests(1));
//   EXPECT_EQ(server.Requests()[0].query, "id=3");
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vercano::testsupport {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;  // "GET"
  std::string target;  // as sent on the request line: "/path?query"
  std::string path;    // target up to '?'
  std::string query;   // after '?', without it; empty when none
  Headers headers;     // in the order sent, names as sent
  std::string body;    // by Content-Length, if any

  // The first header of that name (case-insensitive), if present.
  std::optional<std::string> Header(std::string_view name) const;
};

// What the server sends back for a request.
struct Reply {
  int status = 200;
  std::string reason;  // empty: the usual phrase for status
  Headers headers;     // sent after the server's own (Content-Length or
                       // Transfer-Encoding, Connection: close)
  std::string body;
  // When set, sent in place of body: a large body served many times
  // without a copy per request.
  std::shared_ptr<const std::string> sharedBody;

  // Send the body with chunked transfer encoding, in pieces of chunkSize
  // bytes (0: one chunk).
  bool chunked = false;
  std::size_t chunkSize = 0;

  // Close the connection after this many body bytes (counted in the
  // body's own bytes, not the chunk framing). Content-Length still
  // announces the whole body, so the client sees a cut transfer.
  std::optional<std::size_t> cutAfter;
  // With cutAfter: close with a TCP reset instead of an orderly close.
  bool resetOnCut = false;

  // Wait before sending the status line; and between body pieces (the
  // body is then sent in pieces of chunkSize, or 1024 when chunkSize is 0,
  // also when not chunked).
  std::chrono::milliseconds delayBeforeHeaders{0};
  std::chrono::milliseconds delayBetweenPieces{0};

  // With keep-alive: after this reply the server closes the connection
  // without announcing it, as a server whose idle time-out ran out does.
  bool closeAfter = false;
  // With keep-alive: a request that arrives on a connection which already
  // served one gets no reply, its connection is closed (a kept connection
  // the server dropped just as the client reused it).
  bool dropIfReused = false;

  // Read the request, then send nothing and keep the connection open
  // until the client closes it or the server stops.
  bool neverAnswer = false;

  // Called on the server's thread after the head (status line and
  // headers) has been sent and before the body, e.g. to hold the body back
  // until a test has seen the client react to the head. It must return
  // (wait with a deadline): stopping the server waits for it.
  std::function<void()> afterHead;

  // 200 with body and a Content-Type.
  static Reply Ok(std::string body, std::string contentType = "text/html");
  // status with an optional body.
  static Reply Status(int status, std::string body = {});
  // A redirect (302 by default) to location.
  static Reply Redirect(std::string location, int status = 302);
  // 200 announcing the whole body but closing after afterBytes of it.
  static Reply Cut(std::string body, std::size_t afterBytes);
  // The request is read and never answered.
  static Reply NeverAnswer();
};

// Computes a reply from the request (for replies that depend on the query).
using ReplyHandler = std::function<Reply(const RecordedRequest&)>;

class LoopbackServer {
 public:
  // Binds 127.0.0.1, port 0, and starts serving at once.
  LoopbackServer();
  // The same on another loopback address (IPv4, "127.0.0.2"): a second
  // host for tests of what crosses from one host to another.
  explicit LoopbackServer(const std::string& host);
  // Binds the port but refuses connections (nothing listens) until Listen:
  // a server that comes up later on an address a client already has.
  struct Refusing {};
  explicit LoopbackServer(Refusing);
  LoopbackServer(Refusing, const std::string& host);
  // Starts listening and serving; once only, on a Refusing server.
  void Listen();
  // Stops: wakes every waiting reply, closes every connection, joins.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t Port() const;
  // "http://<host>:<port>" followed by path (which should start with '/').
  std::string Url(std::string_view path = "/") const;

  // Scripts the reply for requests whose path (without the query) is path.
  // Replaces any earlier script for it. Safe while serving.
  void SetReply(const std::string& path, Reply reply);
  void SetHandler(const std::string& path, ReplyHandler handler);
  // The reply for paths without a script.
  void SetDefaultReply(Reply reply);

  // Connections serve request after request (no "Connection: close")
  // from now on. Safe while serving.
  void SetKeepAlive(bool keepAlive);
  // How many connections the server has accepted so far.
  std::size_t AcceptedConnections() const;

  // A copy of every request received so far, in arrival order. A request
  // is recorded once its headers (and body) have been read, before the
  // reply is sent.
  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // True once at least count requests have arrived; false if timeout
  // passes first.
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Stops serving (the destructor does it too). Idempotent.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A port on 127.0.0.1 where nothing listens, so a connection to it is
// refused; the same one for the whole process. Its socket stays bound
// (never listening) until the process ends: a freed port is soon handed to
// another process's server, and a test beside this one could answer on it.
std::uint16_t ClosedPort();
// "http://127.0.0.1:<ClosedPort()>" followed by path.
std::string ClosedPortUrl(std::string_view path = "/");

// A port on 127.0.0.1 that takes no connection: it listens with a backlog
// of none that queued, never accepted connections fill, so the kernel
// drops every new SYN and a client's connect waits until its own
// time-out.
class UnacceptingPort {
 public:
  UnacceptingPort();
  ~UnacceptingPort();
  UnacceptingPort(const UnacceptingPort&) = delete;
  UnacceptingPort& operator=(const UnacceptingPort&) = delete;
  // "http://127.0.0.1:<port>" followed by path.
  std::string Url(std::string_view path = "/") const;

 private:
  std::vector<std::uintptr_t> sockets_;  // the listener first, then the fillers (sockets::Native)
  std::uint16_t port_ = 0;
};

}  // namespace vercano::testsupport
