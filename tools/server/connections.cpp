#include "connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace vercano::tools {
namespace {

using Clock = std::chrono::steady_clock;

// The address and port of one end of a connected socket.
void SocketAddress(socket_t sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(sock, generic, &length) : ::getsockname(sock, generic, &length)) != 0) return;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size());
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size());
    port = ntohs(v6->sin6_port);
  }
  ip = text.data();
}

}  // namespace

ConnectionPool::ConnectionPool(std::size_t minWorkers, std::size_t maxWorkers,
                               std::chrono::milliseconds idleWorker)
    : minWorkers_(minWorkers), maxWorkers_(std::max<std::size_t>(maxWorkers, 1)), idleWorker_(idleWorker) {
  const std::lock_guard hold(lock_);
  while (workers_.size() < std::min(minWorkers_, maxWorkers_)) StartWorker();
}

ConnectionPool::~ConnectionPool() { shutdown(); }

void ConnectionPool::enqueue(std::function<void()> job) {
  const std::lock_guard hold(lock_);
  JoinEnded();
  jobs_.push_back(std::move(job));
  // Every queued job needs an idle worker of its own: a busy one may be
  // held by a slow client for a whole request deadline.
  if (jobs_.size() > idle_ && workers_.size() < maxWorkers_) StartWorker();
  wake_.notify_one();
}

void ConnectionPool::shutdown() {
  {
    const std::lock_guard hold(lock_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // Nothing starts or ends workers now but the workers themselves, which
  // only mark their own entry as ended.
  for (std::thread& worker : workers_) worker.join();
  const std::lock_guard hold(lock_);
  workers_.clear();
  ended_.clear();
}

void ConnectionPool::StartWorker() {
  workers_.emplace_back();
  const auto self = std::prev(workers_.end());
  // The worker waits for lock_, held here, before it looks at its entry.
  *self = std::thread(&ConnectionPool::Work, this, self);
}

void ConnectionPool::JoinEnded() {
  for (const auto ended : ended_) {
    ended->join();
    workers_.erase(ended);
  }
  ended_.clear();
}

void ConnectionPool::Work(WorkerList::iterator self) {
  std::unique_lock hold(lock_);
  for (;;) {
    ++idle_;
    const bool woken = wake_.wait_for(hold, idleWorker_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      hold.unlock();
      job();
      hold.lock();
      continue;
    }
    if (stopping_) return;
    if (!woken && workers_.size() - ended_.size() > minWorkers_) {
      ended_.push_back(self);  // joined by the next enqueue or by shutdown
      return;
    }
  }
}

// The connection as httplib reads and writes it: reads wait at most the
// read time-out and never past the request's deadline, writes at most the
// write time-out, and every wait gives up once the server stops.
class GuardedServer::RequestStream final : public httplib::Stream {
 public:
  RequestStream(socket_t sock, const GuardedServer& server) : sock_(sock), server_(server) {}

  // Whether the first byte of a request comes within the keep-alive wait.
  bool AwaitRequest() const { return Buffered() || Wait(POLLIN, Clock::now() + server_.limits_.keepAlive); }
  // The request's deadline starts now.
  void BeginRequest() { deadline_ = Clock::now() + server_.limits_.requestDeadline; }

  bool is_readable() const override { return Buffered() || Wait(POLLIN, ReadLimit()); }
  bool is_writable() const override { return Wait(POLLOUT, Clock::now() + server_.limits_.writeTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (!Buffered()) {
      if (!Wait(POLLIN, ReadLimit())) return -1;
      ssize_t got = 0;
      do {
        got = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    const std::size_t count = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, count);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent = 0;
    do {
      sent = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { SocketAddress(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { SocketAddress(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  bool Buffered() const { return begin_ < end_; }
  Clock::time_point ReadLimit() const {
    return std::min(deadline_, Clock::now() + server_.limits_.readTimeout);
  }

  // Polls in short slices, so a stopping server is noticed.
  bool Wait(short events, Clock::time_point until) const {
    for (;;) {
      if (!server_.Listening()) return false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{sock_, events, 0};
      const int found = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
      // Readiness, a hang-up or an error: the read or write that follows
      // tells which.
      if (found > 0) return true;
      if (found < 0 && errno != EINTR) return false;
    }
  }

  socket_t sock_;
  const GuardedServer& server_;
  Clock::time_point deadline_ = Clock::now();
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
  // httplib's own settings: it applies them to each accepted socket too.
  set_read_timeout(limits_.readTimeout);
  set_write_timeout(limits_.writeTimeout);
  set_keep_alive_timeout(std::max<time_t>(1, std::chrono::ceil<std::chrono::seconds>(limits_.keepAlive).count()));
  // httplib owns the queue it is handed (this is its interface).
  new_task_queue = [limits] {
    return new ConnectionPool(limits.minWorkers, limits.maxWorkers, limits.idleWorker);
  };
}

void GuardedServer::LengthenListenQueue() const {
  // listen() again on a listening socket only changes its queue length.
  if (Listening()) ::listen(svr_sock_, limits_.listenBacklog);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  bool served = false;
  {
    RequestStream stream(sock, *this);
    for (std::size_t left = keep_alive_max_count_; left > 0 && stream.AwaitRequest(); --left) {
      stream.BeginRequest();
      bool closed = false;
      served = process_request(stream, left == 1, closed, setup_);
      if (!served || closed) break;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace vercano::tools
