/*
 * Accepts HTTP connections on a loopback port, answers them from scripts and keeps a copy of what
 * arrived. An accept thread gives each connection its own thread, which reads a request, records
 * it, looks up a handler by path and sends head and body, repeating while keep-alive holds. One
 * mutex guards the scripts, records and flags, and one condition variable serves both timed pauses
 * and callers waiting for requests. Socket waits poll a wake descriptor too, so stopping can
 * interrupt them and join the threads. Smaller helpers provide ports that refuse connections or
 * leave them hanging.
 */
#include "support/LoopbackServer.h"

#include "support/Sockets.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vercano::testsupport {
namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter: std::tolower is undefined for a negative char.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns the value of the first match, so a later duplicate of the same header is ignored.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

// Used when a reply leaves its reason empty. A status not listed, such as 418, gets the
// placeholder phrase "Status".
std::string ReasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Strips spaces and tabs at both ends, and '\r' at the end only: " text/html\t" becomes
// "text/html". Text that is all blanks gives an empty string.
std::string Trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

// Owns one socket (or, on POSIX, the wake pipe's end).
class Fd {
 public:
  explicit Fd(sockets::Native fd = sockets::kInvalid) : fd_(fd) {}
  ~Fd() { Reset(); }
  // The source is left invalid, so exactly one Fd closes the descriptor. Declaring the moves also
  // rules out copying.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, sockets::kInvalid)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and lose it.
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, sockets::kInvalid);
    }
    return *this;
  }
  sockets::Native Get() const { return fd_; }
  void Reset() {
    if (fd_ != sockets::kInvalid) sockets::Close(fd_);
    // Marking it invalid makes a second Reset, or the destructor after a Reset, do nothing.
    fd_ = sockets::kInvalid;
  }

 private:
  sockets::Native fd_;
};

// Port 0 asks the kernel to choose a free port at bind; BoundPort then tells which one it was. The
// host must be a dotted IPv4 address, since no name lookup is done.
sockaddr_in LoopbackAddress(std::uint16_t port, const std::string& host = "127.0.0.1") {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + host);
  }
  return address;
}

std::uint16_t BoundPort(sockets::Native fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("getsockname failed");
  }
  return ntohs(address.sin_port);
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  return FindHeader(headers, name);
}

Reply Reply::Ok(std::string body, std::string contentType) {
  Reply reply;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", std::move(contentType));
  return reply;
}

Reply Reply::Status(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::Redirect(std::string location, int status) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// The status stays 200 and the body is kept whole, so the announced length is the full one. An
// afterBytes equal to or above the body's size cuts nothing.
Reply Reply::Cut(std::string body, std::size_t afterBytes) {
  Reply reply;
  reply.body = std::move(body);
  reply.cutAfter = afterBytes;
  return reply;
}

Reply Reply::NeverAnswer() {
  Reply reply;
  reply.neverAnswer = true;
  return reply;
}

// Shared by the server object and its connection threads, each of which holds a shared_ptr to it.
// The mutex is held only for short reads and writes of the fields, not while a handler runs or a
// socket is used.
struct LoopbackServer::State : std::enable_shared_from_this<LoopbackServer::State> {
  Fd listener;
  // Written once on stop and never read: every poll that includes the read
  // end wakes for good, so one byte stops every thread.
  Fd wakeRead;
  Fd wakeWrite;
  // host and port are set in the constructor, before any thread starts, and only read afterwards,
  // so they need no lock.
  std::string host;
  std::uint16_t port = 0;

  // Also guards scripts, defaultHandler and requests.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request arrived, or stopping
  bool stopping = false;                    // guarded by mutex
  std::map<std::string, ReplyHandler> scripts;
  ReplyHandler defaultHandler = [](const RecordedRequest&) {
    return Reply::Status(404, "not found");
  };
  std::vector<RecordedRequest> requests;
  bool keepAlive = false;       // guarded by mutex
  std::size_t accepted = 0;     // guarded by mutex

  // finished is set by the connection's own thread as its last step and read by the accept thread,
  // hence the atomic. It tells ReapFinished that a join will not block for long.
  struct Connection {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  std::list<Connection> connections;  // touched by the accept thread, then by Stop after joining it
  std::thread acceptor;
  std::once_flag stopOnce;

  bool Stopping() const {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Waits delay unless the server stops first; false when stopping.
  bool Pause(std::chrono::milliseconds delay) const {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, so a full delay gives true and a stop gives false.
    // The arrival of a request notifies the same condition; the predicate then sends the wait back
    // to sleep for the rest of the delay.
    return !changed.wait_for(lock, delay, [this] { return stopping; });
  }

  // Waits until fd has events, or the server stops (false).
  bool WaitFor(sockets::Native fd, short events) const {
    for (;;) {
      pollfd fds[2] = {{fd, events, 0}, {wakeRead.Get(), POLLIN, 0}};
      const int ready = sockets::Poll(fds, 2, -1);
      if (ready < 0) return false;
      // The wake end is tested before fd, so a stop wins even when data is ready too.
      if (fds[1].revents != 0) return false;
      // Any event counts, including an error or hang-up that was not asked for: the caller's next
      // send or receive then reports it.
      if (fds[0].revents != 0) return true;
    }
  }

  // A send may take only part of the data, so the view shrinks by what was sent and the loop waits
  // for room again. False means that the server is stopping or the connection broke, possibly
  // after some bytes went out.
  bool SendAll(sockets::Native fd, std::string_view data) const {
    while (!data.empty()) {
      if (!WaitFor(fd, POLLOUT)) return false;
      const long sent = sockets::Send(fd, data.data(), data.size());
      if (sent < 0) {
        if (sockets::ShouldRetry()) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads one request; nullopt when the client went away, sent garbage or
  // the server stops.
  std::optional<RecordedRequest> ReadRequest(sockets::Native fd) const {
    constexpr std::size_t kMaxHead = 64 * 1024;
    std::string data;
    std::size_t headEnd = std::string::npos;
    char buffer[4096];
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      // The size is checked before each read, so the buffer can pass the limit by at most one read
      // of 4096 bytes before the request is given up.
      if (data.size() > kMaxHead || !WaitFor(fd, POLLIN)) return std::nullopt;
      const long got = sockets::Receive(fd, buffer, sizeof buffer);
      if (got < 0 && sockets::ShouldRetry()) continue;
      if (got <= 0) return std::nullopt;
      data.append(buffer, static_cast<std::size_t>(got));
    }

    RecordedRequest request;
    // head points into data, which must not change while head and the views cut from it are in
    // use. What the request keeps is copied out.
    const std::string_view head(data.data(), headEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    // For "GET /banner?id=3 HTTP/1.1" the spaces are at 3 and 16, so the target is the 12
    // characters from 4. Its '?' is at 7, which gives the path "/banner" and the query "id=3".
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) {
      return std::nullopt;
    }
    request.method = std::string(requestLine.substr(0, firstSpace));
    request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    const std::size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);

    // lineEnd is the "\r\n" before the line to be read, so each line starts at lineEnd + 2. The
    // last header has no "\r\n" after it inside head and runs to the end. A request without
    // headers skips the loop.
    while (lineEnd != std::string_view::npos) {
      const std::size_t next = head.find("\r\n", lineEnd + 2);
      const std::string_view line = head.substr(lineEnd + 2, next == std::string_view::npos
                                                                 ? std::string_view::npos
                                                                 : next - lineEnd - 2);
      lineEnd = next;
      const std::size_t colon = line.find(':');
      // A line without a colon is skipped and does not reject the request.
      if (colon == std::string_view::npos) continue;
      request.headers.emplace_back(std::string(line.substr(0, colon)),
                                   Trim(line.substr(colon + 1)));
    }

    // The reads for the head may already have taken in part or all of the body, so the body starts
    // with whatever follows the blank line.
    request.body = data.substr(headEnd + 4);
    // Stays 0 without a Content-Length, and the body then ends up empty.
    std::size_t wanted = 0;
    if (auto length = FindHeader(request.headers, "Content-Length")) {
      wanted = static_cast<std::size_t>(std::strtoull(length->c_str(), nullptr, 10));
    }
    while (request.body.size() < wanted) {
      if (!WaitFor(fd, POLLIN)) return std::nullopt;
      const long got = sockets::Receive(fd, buffer, sizeof buffer);
      if (got < 0 && sockets::ShouldRetry()) continue;
      if (got <= 0) return std::nullopt;
      request.body.append(buffer, static_cast<std::size_t>(got));
    }
    // Bytes beyond Content-Length are dropped, not kept for the next request, so a client on a
    // kept connection has to wait for its reply before sending again.
    request.body.resize(std::min(request.body.size(), wanted));
    return request;
  }

  // Returns a copy, so the handler runs without the lock: it may call the server's own methods,
  // and a script replaced meanwhile does not affect it. Handlers can run on several connection
  // threads at once, so state they share needs its own guarding.
  ReplyHandler HandlerFor(const std::string& path) const {
    std::lock_guard lock(mutex);
    const auto found = scripts.find(path);
    return found != scripts.end() ? found->second : defaultHandler;
  }

  void Record(const RecordedRequest& request) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    // Threads in Pause wait on the same condition as WaitForRequests, so waking just one could
    // wake the wrong one.
    changed.notify_all();
  }

  // Holds the connection until the client closes it or the server stops.
  void HoldOpen(sockets::Native fd) const {
    char buffer[1024];
    while (WaitFor(fd, POLLIN)) {
      const long got = sockets::Receive(fd, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && !sockets::ShouldRetry())) {
        return;
      }
    }
  }

  // Sends the body as the reply says; false when the connection should be
  // dropped at once (cut, stopped or broken).
  bool SendBody(sockets::Native fd, const Reply& reply, const std::string& body) const {
    const std::size_t limit = reply.cutAfter ? std::min(*reply.cutAfter, body.size()) : body.size();
    const bool paced = reply.delayBetweenPieces.count() > 0;
    std::size_t piece = reply.chunkSize;
    // At least 1 even for an empty body, so the loop always advances and never writes a zero-size
    // chunk, which would end the body early.
    if (piece == 0) piece = paced ? 1024 : std::max<std::size_t>(body.size(), 1);

    std::size_t offset = 0;
    while (offset < limit) {
      // The pause falls between pieces, not before the first.
      if (offset > 0 && paced && !Pause(reply.delayBetweenPieces)) return false;
      const std::size_t take = std::min(piece, body.size() - offset);
      const std::size_t sendable = std::min(take, limit - offset);
      std::string_view bytes(body.data() + offset, sendable);
      if (reply.chunked) {
        char size[32];
        // The size line gives the full piece (take), not the bytes about to be sent (sendable);
        // they differ only where the cut falls inside this piece.
        std::snprintf(size, sizeof size, "%zx\r\n", take);
        if (!SendAll(fd, size)) return false;
        if (!SendAll(fd, bytes)) return false;
        if (sendable == take && !SendAll(fd, "\r\n")) return false;
      } else if (!SendAll(fd, bytes)) {
        return false;
      }
      offset += sendable;
    }
    // Comes before the final chunk, so a cut chunked body lacks its terminator.
    if (reply.cutAfter && *reply.cutAfter < body.size()) return false;
    if (reply.chunked && !SendAll(fd, "0\r\n\r\n")) return false;
    return true;
  }

  bool KeepingAlive() const {
    std::lock_guard lock(mutex);
    return keepAlive;
  }

  void Serve(sockets::Native fd) {
    // Only the first request on a connection is served with reused false, which is what
    // dropIfReused looks at.
    for (bool reused = false;; reused = true) {
      if (!ServeOne(fd, reused)) return;
    }
  }

  // Serves one request; true when the connection stays for the next.
  bool ServeOne(sockets::Native fd, bool reused) {
    std::optional<RecordedRequest> request = ReadRequest(fd);
    if (!request) return false;
    // Recorded before the handler runs, so requests that are dropped, held or cut are counted too.
    Record(*request);

    Reply reply;
    try {
      reply = HandlerFor(request->path)(*request);
    } catch (const std::exception& error) {
      // An exception in a handler would otherwise leave the thread function and end the whole test
      // process. The client sees its text as the body of a 500.
      reply = Reply::Status(500, error.what());
    }

    // Read once per request, so the head and the later decision to close agree even if
    // SetKeepAlive is called in between.
    const bool keeping = KeepingAlive();
    if (keeping && reused && reply.dropIfReused) return false;
    if (reply.neverAnswer) {
      HoldOpen(fd);
      return false;
    }
    if (reply.delayBeforeHeaders.count() > 0 && !Pause(reply.delayBeforeHeaders)) return false;

    const std::string& body = reply.sharedBody ? *reply.sharedBody : reply.body;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? ReasonFor(reply.status) : reply.reason) + "\r\n";
    // A reply that brings its own framing header gets none from the server, which lets a test
    // announce a length that differs from the body.
    const bool ownFraming = FindHeader(reply.headers, "Content-Length").has_value() ||
                            FindHeader(reply.headers, "Transfer-Encoding").has_value();
    if (!ownFraming) {
      head += reply.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                            : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    if (!keeping) head += "Connection: close\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!SendAll(fd, head)) return false;
    if (reply.afterHead) reply.afterHead();

    // A HEAD request gets the same headers, including the length of the body, but no body.
    const bool complete = request->method == "HEAD" || SendBody(fd, reply, body);
    if (!complete) {
      if (reply.resetOnCut) {
        // Has to be set before the close, which happens when the connection thread ends and its Fd
        // goes.
        sockets::ResetOnClose(fd);
      }
      return false;
    }
    // With closeAfter the head carried no "Connection: close", yet control falls through to the
    // closing steps below.
    if (keeping && !reply.closeAfter) return true;
    // Orderly end: let the client read everything before the socket goes.
    sockets::ShutdownWrite(fd);
    // Closing while input is still unread can make TCP send a reset, which may cost the client the
    // end of the reply. So input is drained until the client closes its side.
    HoldOpen(fd);
    return false;
  }

  void AcceptLoop() {
    for (;;) {
      // Finished threads are joined here, on each turn of the loop, so they are collected when the
      // next connection comes or at Stop.
      ReapFinished();
      if (!WaitFor(listener.Get(), POLLIN)) return;
      Fd connection(sockets::Accept(listener.Get()));
      if (connection.Get() == sockets::kInvalid) continue;
      {
        std::lock_guard lock(mutex);
        // Counted before anything is read, so a connection that never sends a request counts as
        // well.
        ++accepted;
      }
      // A reply's head and body go in separate sends: on a kept connection
      // the body would otherwise wait for the client's delayed ack.
      sockets::SendAtOnce(connection.Get());
      // A std::list keeps its elements in place as others come and go, so the reference the thread
      // holds to its slot stays valid.
      Connection& slot = connections.emplace_back();
      // The thread owns the socket through the captured Fd, and the captured shared_ptr keeps the
      // state alive while it serves.
      slot.thread = std::thread([self = shared_from_this(), fd = std::move(connection), &slot]() {
        self->Serve(fd.Get());
        slot.finished = true;
      });
    }
  }

  void ReapFinished() {
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->finished) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Stop() {
    // A second caller waits here until the first has finished, then returns. Stop must not be
    // called from a handler or afterHead, since it joins the thread they run on.
    std::call_once(stopOnce, [this] {
      {
        std::lock_guard lock(mutex);
        // Set under the mutex so that a thread in Pause cannot test the flag, miss the
        // notification and then sleep through its whole delay.
        stopping = true;
      }
      changed.notify_all();
      // The condition variable reaches the threads in Pause; this byte reaches those blocked in
      // poll.
      sockets::Wake(wakeWrite.Get());
      // The accept thread goes first: after this join nothing else adds to or removes from
      // connections, and the loop below can walk the list.
      if (acceptor.joinable()) acceptor.join();
      for (auto& connection : connections) connection.thread.join();
      connections.clear();
      // Closed only once no thread can still be polling it.
      listener.Reset();
    });
  }
};

// The delegated constructor has completed by the time Listen runs, so if Listen throws, the
// destructor still runs and cleans up.
LoopbackServer::LoopbackServer() : LoopbackServer(Refusing{}) { Listen(); }

LoopbackServer::LoopbackServer(const std::string& host) : LoopbackServer(Refusing{}, host) { Listen(); }

LoopbackServer::LoopbackServer(Refusing) : LoopbackServer(Refusing{}, "127.0.0.1") {}

// Binding without listening reserves the port while connections to it are refused. The port is
// known from here on, so Url works before Listen.
LoopbackServer::LoopbackServer(Refusing, const std::string& host) : state_(std::make_shared<State>()) {
  state_->host = host;
  const auto [wakeRead, wakeWrite] = sockets::WakePair();
  state_->wakeRead = Fd(wakeRead);
  state_->wakeWrite = Fd(wakeWrite);

  state_->listener = Fd(sockets::NewStreamSocket());
  if (state_->listener.Get() == sockets::kInvalid) throw std::runtime_error("socket failed");
  sockets::AllowQuickRebind(state_->listener.Get());
  const sockaddr_in address = LoopbackAddress(0, host);
  if (::bind(state_->listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      0) {
    throw std::runtime_error("cannot bind on " + host + ": " + sockets::LastError());
  }
  state_->port = BoundPort(state_->listener.Get());
}

void LoopbackServer::Listen() {
  // A second call while the accept thread exists does nothing.
  if (state_->acceptor.joinable()) return;
  if (::listen(state_->listener.Get(), 128) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1: " + sockets::LastError());
  }
  // A plain pointer is enough: Stop joins this thread, and the destructor calls Stop before it
  // lets go of the state.
  state_->acceptor = std::thread([state = state_.get()] { state->AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Stop() { state_->Stop(); }

std::uint16_t LoopbackServer::Port() const { return state_->port; }

std::string LoopbackServer::Url(std::string_view path) const {
  return "http://" + state_->host + ":" + std::to_string(state_->port) + std::string(path);
}

void LoopbackServer::SetReply(const std::string& path, Reply reply) {
  // The handler returns a copy of the reply for each request, body included; sharedBody copies
  // only the pointer.
  SetHandler(path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

// Takes effect from the next lookup. A request already being answered keeps the handler it was
// given.
void LoopbackServer::SetHandler(const std::string& path, ReplyHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[path] = std::move(handler);
}

void LoopbackServer::SetDefaultReply(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->defaultHandler = [reply = std::move(reply)](const RecordedRequest&) { return reply; };
}

// The copy is taken under the lock and does not change as more requests arrive.
std::vector<RecordedRequest> LoopbackServer::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void LoopbackServer::SetKeepAlive(bool keepAlive) {
  std::lock_guard lock(state_->mutex);
  state_->keepAlive = keepAlive;
}

std::size_t LoopbackServer::AcceptedConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t LoopbackServer::RequestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

// count is a total since the server was made, not since the last call: after two requests, waiting
// for 2 returns at once. Stopping the server does not end the wait early.
bool LoopbackServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->requests.size() >= count; });
}

namespace {

// A socket bound to a free loopback port, without SO_REUSEADDR and never
// listening: no other socket can take the port, and connections to it are
// refused.
Fd ReservedPort() {
  Fd socket(sockets::NewStreamSocket());
  if (socket.Get() == sockets::kInvalid) throw std::runtime_error("socket failed");
  const sockaddr_in address = LoopbackAddress(0);
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("bind failed");
  }
  return socket;
}

}  // namespace

std::uint16_t ClosedPort() {
  // One for the whole process, held until it ends.
  static const Fd reserved = ReservedPort();
  return BoundPort(reserved.Get());
}

std::string ClosedPortUrl(std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(ClosedPort()) + std::string(path);
}

// Binds and listens first, then connects to itself to fill the queue. The sockets stay open in
// sockets_ until the destructor, since closing them could free room in it.
UnacceptingPort::UnacceptingPort() {
  const auto open = [this] {
    // Non-blocking, so that a connect the full queue leaves unanswered returns at once and does
    // not hang the constructor.
    const sockets::Native fd = sockets::NewNonBlockingSocket();
    if (fd == sockets::kInvalid) throw std::runtime_error("socket failed");
    sockets_.push_back(fd);
    return fd;
  };
  try {
    const sockets::Native listener = open();
    sockaddr_in address = LoopbackAddress(0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 0) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1: " + sockets::LastError());
    }
    port_ = BoundPort(listener);
    // The first address had port 0, so the one to connect to is built again with the port the
    // kernel chose.
    address = LoopbackAddress(port_);
    // The backlog holds one connection (two on some kernels): more than
    // that, and each further SYN is dropped.
    for (int i = 0; i < 3; ++i) ::connect(open(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the sockets opened so
    // far are closed here.
    for (const sockets::Native fd : sockets_) sockets::Close(fd);
    throw;
  }
}

UnacceptingPort::~UnacceptingPort() {
  for (const sockets::Native fd : sockets_) sockets::Close(fd);
}

std::string UnacceptingPort::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace vercano::testsupport
