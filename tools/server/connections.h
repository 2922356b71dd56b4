// How the banner server holds its connections: one thread waits on all of
// them at once (libmicrohttpd on epoll), so a client that sends its request
// a byte at a time costs a socket and a little memory, never a thread.
// A request has a deadline for arriving whole, one address may hold only
// so many connections, and the server holds only so many in all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct MHD_Connection;
struct MHD_Daemon;

namespace vercano::tools {

struct ConnectionLimits {
  // A request (line and headers) must have arrived whole this long after
  // the connection opened or after the answer before it went out.
  std::chrono::milliseconds requestDeadline{5000};
  // The longest silence of a client, while its request arrives or while
  // it takes its answer; counted in whole seconds, rounded up.
  std::chrono::milliseconds idleTimeout{2000};
  // Connections held at once; the process's descriptor limit may lower
  // it. Further ones wait in the listen queue.
  std::size_t maxConnections = 4096;
  // Connections one client address may hold at once; further ones are
  // closed as they come. Above 1,000, so that one address with that many
  // slow connections still leaves room for a real request from it (a
  // proxy, or a client on the attacker's own machine).
  std::size_t perAddress = 1024;
  // Connections the kernel queues before the server takes them.
  int listenBacklog = 512;
};

// A request, as the handler and the log see it.
struct HttpRequest {
  std::string method;
  std::string path;   // decoded
  std::string query;  // as sent, after the '?'
  std::string host;   // the Host header
  std::string userAgent;
  std::string range;  // the Range header
};

struct HttpReply {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string text;  // the body, copied into the answer ...
  // ... unless this is set: bytes that outlive the server, sent as they are.
  std::optional<std::string_view> lasting;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  // Called once a reply has gone out (or the client left while it went).
  using Logger = std::function<void(const HttpRequest&, int status)>;

  // Binds host:port (0: any free port) and starts the listen queue;
  // std::runtime_error when it cannot. Serves once Start is called. The
  // handler and the logger run on the server's thread, one call at a time.
  HttpServer(const std::string& host, int port, ConnectionLimits limits, Handler handler, Logger logger);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Serves on a thread of its own until Stop.
  void Start();
  // Closes every connection and the port, and waits for the server's
  // thread. Idempotent; any thread but the server's own.
  void Stop();

  int Port() const { return port_; }

 private:
  // A connection, in waiting_ while its next request has yet to arrive
  // whole, else in answering_. Ordered in each list by since.
  struct Watched {
    int fd = -1;
    std::chrono::steady_clock::time_point since;
    bool waiting = true;
    std::list<Watched>::iterator self;
  };
  struct Pending;
  struct Callbacks;

  void Serve();
  void StartWaiting(Watched& connection);
  void StartAnswering(Watched& connection);
  // Closes the connections whose request is past its deadline.
  void CutOffLateRequests();

  ConnectionLimits limits_;
  Handler handler_;
  Logger logger_;
  bool ipv6_ = false;
  int port_ = 0;
  MHD_Daemon* daemon_ = nullptr;
  // Server thread only, once it runs.
  std::list<Watched> waiting_;
  std::list<Watched> answering_;
  std::atomic<bool> stopping_{false};
  std::thread serving_;
};

// The descriptor limit raised to what the system allows, so that many
// connections can be held; returns the soft limit in force after.
std::size_t RaiseDescriptorLimit();

}  // namespace vercano::tools
