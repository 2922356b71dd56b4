/*
 * Runs one libmicrohttpd daemon on a socket bound here, polled by a single thread. The daemon
 * reports a new connection, a request line, a request ready to answer and its end through
 * Callbacks; a Pending carries the request between those calls, and a Watched stays with the
 * connection. Each Watched moves between waiting_ and answering_, and after every poll Serve shuts
 * down the connections that have waited past the request deadline. The lists have no lock: the
 * server's thread alone uses them until Stop has joined it.
 */
#include "connections.h"

#include <microhttpd.h>

#include "file_descriptor.h"
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace vercano::tools {
namespace {

using Clock = std::chrono::steady_clock;

// Descriptors kept for what the process does besides holding connections.
constexpr std::size_t kSpareDescriptors = 64;

struct AddressListFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// Drops one reference only. MHD_queue_response takes its own, so Access may let its handle go as
// soon as the reply is queued.
struct ResponseFree {
  void operator()(MHD_Response* response) const { MHD_destroy_response(response); }
};
using ResponseHandle = std::unique_ptr<MHD_Response, ResponseFree>;

// A listening socket on host:port, the first of the host's addresses that
// can be bound; none when none can.
FileDescriptor Listen(const std::string& host, int port, int backlog, bool& ipv6) {
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are wanted; the order getaddrinfo gives them in decides which is
  // tried first.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
  const std::unique_ptr<addrinfo, AddressListFree> addresses(found);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    // SOCK_CLOEXEC keeps the socket out of programs this process may start, which would otherwise
    // hold the port open.
    FileDescriptor sock(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
    if (sock.get() < 0) continue;
    // SO_REUSEADDR only: SO_REUSEPORT would let a second server share a
    // port that is already taken.
    const int yes = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // A failure here concerns this address only, so the next one is tried: a name may lead to an
    // IPv6 and an IPv4 address of which just one can be bound.
    if (::bind(sock.get(), address->ai_addr, address->ai_addrlen) != 0) continue;
    if (::listen(sock.get(), backlog) != 0) continue;
    // The constructor passes the family on as MHD_USE_IPv6, which has to match the socket handed
    // to the daemon.
    ipv6 = address->ai_family == AF_INET6;
    return sock;
  }
  return {};
}

// Asks the kernel instead of repeating the port requested, since port 0 lets the kernel choose.
// The port is stored in network byte order, hence ntohs; -1 when the socket cannot be asked.
int BoundPort(int sock) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

// An absent header and an empty one both come back as "", so the handler cannot tell them apart.
std::string HeaderOf(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value != nullptr ? value : "";
}

// The reply is a local of Access and is gone before the daemon sends it, so its text must be
// copied. Lasting bytes win over text whenever they are set, even when they are empty. The handle
// is null when the daemon cannot make a response.
ResponseHandle MakeResponse(const HttpReply& reply) {
  // The lasting bytes outlive the daemon, which only reads them.
  ResponseHandle response(
      reply.lasting ? MHD_create_response_from_buffer(reply.lasting->size(), const_cast<char*>(reply.lasting->data()),
                                                      MHD_RESPMEM_PERSISTENT)
                    : MHD_create_response_from_buffer(reply.text.size(), const_cast<char*>(reply.text.data()),
                                                      MHD_RESPMEM_MUST_COPY));
  if (!response) return response;
  if (!reply.contentType.empty()) MHD_add_response_header(response.get(), "Content-Type", reply.contentType.c_str());
  for (const auto& [name, value] : reply.headers) MHD_add_response_header(response.get(), name.c_str(), value.c_str());
  return response;
}

// Rounds up, so a client never gets less time than configured: 2000 ms gives 2, 2001 ms gives 3.
// At least 1, because libmicrohttpd reads a timeout of 0 as none at all.
unsigned WholeSeconds(std::chrono::milliseconds duration) {
  return static_cast<unsigned>(std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(duration).count()));
}

}  // namespace

// A request from its first line until its reply has gone out.
struct HttpServer::Pending {
  HttpRequest request;
  int status = 0;  // 0 until answered
};

// The daemon's callbacks, each on the server's thread.
struct HttpServer::Callbacks {
  // The context set here is the socket_context that Access and Completed read. It may point into a
  // list because list nodes keep their address when spliced. On closing, the waiting flag tells
  // which list holds the node.
  static void Connection(void* cls, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code) {
    auto& server = *static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      // Added at the back with the current time, which keeps waiting_ sorted from oldest to newest
      // as CutOffLateRequests needs.
      Watched& watched = server.waiting_.emplace_back();
      watched.self = std::prev(server.waiting_.end());
      watched.since = Clock::now();
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      watched.fd = info != nullptr ? info->connect_fd : -1;
      *context = &watched;
    } else if (auto* watched = static_cast<Watched*>(*context)) {
      (watched->waiting ? server.waiting_ : server.answering_).erase(watched->self);
      *context = nullptr;
    }
  }

  // The request line has come: its query is kept as sent.
  static void* RequestLine(void*, const char* uri, MHD_Connection*) {
    auto pending = std::make_unique<Pending>();
    const std::string_view target(uri);
    // For "/cgi-bin/banner?ip=A" the query is "ip=A"; without a '?' it stays empty.
    if (const auto mark = target.find('?'); mark != std::string_view::npos) {
      pending->request.query = target.substr(mark + 1);
    }
    return pending.release();  // owned again by Completed
  }

  // May be called more than once for a request. The first call answers it, and a status other than
  // 0 marks the later ones.
  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                           const char*, size_t* uploadSize, void** requestContext) {
    auto& server = *static_cast<HttpServer*>(cls);
    auto* pending = static_cast<Pending*>(*requestContext);
    if (pending == nullptr) return MHD_NO;
    if (pending->status != 0) {
      *uploadSize = 0;  // a body after the answer is dropped
      return MHD_YES;
    }
    // The headers are complete by now, so the request deadline stops before the handler runs; from
    // here only the idle timeout limits the connection.
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
      if (auto* watched = static_cast<Watched*>(info->socket_context)) server.StartAnswering(*watched);
    }
    HttpRequest& request = pending->request;
    request.method = method;
    request.path = url;
    request.host = HeaderOf(connection, "Host");
    request.userAgent = HeaderOf(connection, "User-Agent");
    request.range = HeaderOf(connection, "Range");
    // Runs on the polling thread: no other connection makes progress until the handler returns.
    const HttpReply reply = server.handler_(request);
    const ResponseHandle response = MakeResponse(reply);
    if (!response) return MHD_NO;
    // Set only once there is a response, so that Completed does not log a request that was dropped
    // without one.
    pending->status = reply.status;
    return MHD_queue_response(connection, static_cast<unsigned>(reply.status), response.get());
  }

  static void Completed(void* cls, MHD_Connection* connection, void** requestContext,
                        MHD_RequestTerminationCode code) {
    auto& server = *static_cast<HttpServer*>(cls);
    // Takes back what RequestLine released, so the request is freed on every way out, logged or
    // not.
    const std::unique_ptr<Pending> pending(static_cast<Pending*>(*requestContext));
    *requestContext = nullptr;
    // Stop shuts the daemon down on its caller's thread. Leaving out the requests ended that way
    // keeps the logger on the server's thread.
    if (pending && pending->status != 0 && code != MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN) {
      server.logger_(pending->request, pending->status);
    }
    // The connection may carry another request, whose deadline starts now.
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
      if (auto* watched = static_cast<Watched*>(info->socket_context)) server.StartWaiting(*watched);
    }
  }
};

HttpServer::HttpServer(const std::string& host, int port, ConnectionLimits limits, Handler handler, Logger logger)
    : limits_(limits), handler_(std::move(handler)), logger_(std::move(logger)) {
  FileDescriptor listening = Listen(host, port, limits_.listenBacklog, ipv6_);
  if (listening.get() < 0) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
  port_ = BoundPort(listening.get());

  struct rlimit descriptors {};
  std::size_t held = limits_.maxConnections;
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    const auto soft = static_cast<std::size_t>(descriptors.rlim_cur);
    // Keeps 64 descriptors free where the limit allows, else gives half to connections: a soft
    // limit of 1024 holds 960, one of 100 holds 50.
    held = std::min(held, soft > 2 * kSpareDescriptors ? soft - kSpareDescriptors : soft / 2);
  }
  // Polled by the server's own thread (Serve), which also keeps the
  // request deadlines between polls.
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL | (ipv6_ ? MHD_USE_IPv6 : 0), 0, nullptr, nullptr, &Callbacks::Access, this,
      MHD_OPTION_LISTEN_SOCKET, listening.get(),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(std::max<std::size_t>(held, 1)),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(limits_.perAddress),
      MHD_OPTION_CONNECTION_TIMEOUT, WholeSeconds(limits_.idleTimeout),
      MHD_OPTION_URI_LOG_CALLBACK, &Callbacks::RequestLine, this,
      MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::Completed, this,
      MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::Connection, this,
      MHD_OPTION_END);
  if (daemon_ == nullptr) throw std::runtime_error("cannot serve on " + host + ":" + std::to_string(port));
  listening.Release();  // the daemon closes it when it stops
}

// The thread uses this object's members and must be joined before they go; destroying a joinable
// std::thread would also end the process.
HttpServer::~HttpServer() { Stop(); }

void HttpServer::Start() {
  // Does nothing while already serving, nor after Stop, when daemon_ is null.
  if (serving_.joinable() || daemon_ == nullptr) return;
  serving_ = std::thread(&HttpServer::Serve, this);
}

void HttpServer::Stop() {
  // Set before the join, or Serve would never leave its loop. A second Stop finds no thread to
  // join and no daemon.
  stopping_.store(true);
  if (serving_.joinable()) serving_.join();
  // The daemon is only polled by the thread just ended: stop it here,
  // closing every connection and the port.
  if (daemon_ != nullptr) MHD_stop_daemon(std::exchange(daemon_, nullptr));
}

void HttpServer::Serve() {
  // Short polls, so that a Stop and a request deadline are both noticed
  // within one.
  constexpr int kPollMilliseconds = 100;
  while (!stopping_.load()) {
    MHD_run_wait(daemon_, kPollMilliseconds);
    CutOffLateRequests();
  }
}

// The time is renewed before the move to the back, which keeps waiting_ in order. This also works
// for a connection already waiting, one whose request ended before Access saw it. Splicing moves
// the node itself, so self and the daemon's pointer stay valid.
void HttpServer::StartWaiting(Watched& connection) {
  connection.since = Clock::now();
  waiting_.splice(waiting_.end(), connection.waiting ? waiting_ : answering_, connection.self);
  connection.waiting = true;
}

void HttpServer::StartAnswering(Watched& connection) {
  // A connection cut off earlier is already in answering_; splicing it out of waiting_ again would
  // corrupt the lists.
  if (!connection.waiting) return;
  answering_.splice(answering_.end(), waiting_, connection.self);
  connection.waiting = false;
}

void HttpServer::CutOffLateRequests() {
  const auto now = Clock::now();
  // The oldest is in front, so the loop can stop at the first one still in time. With a 5000 ms
  // deadline and waits of 6200, 5000 and 4999 ms, the first two are cut off and the third stays.
  while (!waiting_.empty() && now - waiting_.front().since >= limits_.requestDeadline) {
    Watched& late = waiting_.front();
    // The daemon sees the connection end and closes it; until then it no
    // longer waits for a request.
    if (late.fd >= 0) ::shutdown(late.fd, SHUT_RDWR);
    // Takes it off the front, without which the loop would never end.
    StartAnswering(late);
  }
}

// Call it before making an HttpServer, whose constructor sizes its connection limit by the soft
// limit. Returns 0 when the limit cannot be read.
std::size_t RaiseDescriptorLimit() {
  struct rlimit descriptors {};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0) return 0;
  if (descriptors.rlim_cur < descriptors.rlim_max) {
    // A process may raise its soft limit up to the hard one without privileges. The limit is read
    // again afterwards, so a refused change returns the old value.
    descriptors.rlim_cur = descriptors.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
  }
  return descriptors.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1)
                                               : static_cast<std::size_t>(descriptors.rlim_cur);
}

}  // namespace vercano::tools
