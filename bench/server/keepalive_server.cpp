// The benchmarks' banner server, run as a process of its own so that its
// work is not counted in the measured process: HTTP/1.1 with connections
// kept alive, one epoll loop per thread on its own listening socket
// (SO_REUSEPORT spreads the connections), a long listen queue.
//   GET /cgi... and /own...: a banner reply whose image is /banner.gif
//   GET /banner.gif: a 20 kB GIF
//   GET /stats: "cgi N own M accepted K" (counts so far)
// Prints its port on the first line of its output, then serves until it
// gets SIGTERM. Usage: keepalive_server [threads]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/Images.h"

namespace {

// Answers banner requests over loopback with replies built once in main and counts what it served.
// Main opens the listeners, one for each worker, and hands each worker its own in Serve, which
// accepts connections, gathers their bytes, lets Answer turn whole requests into queued output and
// sends as much as the socket takes. Connections belong to the worker that accepted them, so they
// need no lock. The workers share just the read-only replies, the atomic counters and the stop
// flag, which SIGTERM sets and each loop tests between waits.
std::atomic<long> cgiCount{0};
std::atomic<long> ownCount{0};
std::atomic<long> acceptedCount{0};
std::atomic<bool> stopping{false};

// The length header lets a client on a kept-alive connection find where the body ends: "cgi 1 own
// 0 accepted 1" is announced as 22 bytes.
std::string Response(std::string_view type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Complete responses, headers included. They are filled before the workers start and not changed
// afterwards, which is what makes reading them from several threads without a lock possible.
struct Replies {
  std::string banner;
  std::string image;
};

// Input may hold part of a request between reads. Bytes of out before sent have already gone to
// the socket, so sent stays at or below out's size.
struct Connection {
  std::string in;
  std::string out;
  std::size_t sent = 0;
};

// Both options must be set before bind, since later listeners can share the port only if every
// socket on it has SO_REUSEPORT. Port 0 lets the kernel choose one. A failed bind or listen ends
// the process.
int Listen(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4096) != 0) {
    std::perror("keepalive_server: bind/listen");
    std::exit(1);
  }
  return fd;
}

std::uint16_t PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Answers every whole request in the connection's input.
void Answer(Connection& connection, const Replies& replies) {
  for (;;) {
    // A request ends at its blank line, so requests must carry no body. An unfinished one stays in
    // the input until more bytes arrive.
    const std::size_t end = connection.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    const std::size_t space = connection.in.find(' ');
    const std::size_t pathEnd = connection.in.find(' ', space + 1);
    // For "GET /own1 HTTP/1.1" the spaces are at 3 and 9, giving the 5 characters from 4, "/own1".
    // The view points into the input, so the erase has to come after its last use.
    const std::string_view path(connection.in.data() + space + 1, pathEnd - space - 1);
    // Paths are matched by prefix, so a query string may follow. Whatever matches none of the
    // prefixes gets the banner and counts as cgi.
    if (path.starts_with("/banner.gif")) {
      connection.out += replies.image;
    } else if (path.starts_with("/stats")) {
      connection.out += Response("text/plain", "cgi " + std::to_string(cgiCount.load()) + " own " +
                                                   std::to_string(ownCount.load()) + " accepted " +
                                                   std::to_string(acceptedCount.load()));
    } else {
      (path.starts_with("/own") ? ownCount : cgiCount).fetch_add(1, std::memory_order_relaxed);
      connection.out += replies.banner;
    }
    connection.in.erase(0, end + 4);
  }
}

void Serve(int listener, const Replies& replies) {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event listening{};
  listening.events = EPOLLIN;
  listening.data.fd = listener;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &listening);
  std::unordered_map<int, Connection> connections;
  epoll_event events[256];
  char buffer[16384];
  while (!stopping.load()) {
    // The 200 ms limit makes an idle worker see the stop flag even when the signal was delivered
    // to another thread. An interrupted wait returns -1 and the loop below runs zero times.
    const int ready = ::epoll_wait(poller, events, 256, 200);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        for (;;) {
          const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (client < 0) break;
          acceptedCount.fetch_add(1, std::memory_order_relaxed);
          const int one = 1;
          ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event event{};
          event.events = EPOLLIN;
          event.data.fd = client;
          ::epoll_ctl(poller, EPOLL_CTL_ADD, client, &event);
          connections.emplace(client, Connection{});
        }
        continue;
      }
      Connection& connection = connections[fd];
      bool broken = false;
      if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        for (;;) {
          const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
          if (got > 0) {
            connection.in.append(buffer, static_cast<std::size_t>(got));
            continue;
          }
          // Zero means the peer closed. EAGAIN just means the socket is drained; epoll is
          // level-triggered here, so bytes left after EINTR are reported again.
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) broken = true;
          break;
        }
        Answer(connection, replies);
      }
      // If the socket takes 8000 bytes of a longer reply and then refuses more, sent stays at 8000
      // and the next writable event resumes from there.
      while (!broken && connection.sent < connection.out.size()) {
        const ssize_t sent = ::send(fd, connection.out.data() + connection.sent,
                                    connection.out.size() - connection.sent, MSG_NOSIGNAL);
        if (sent > 0) {
          connection.sent += static_cast<std::size_t>(sent);
        } else {
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) broken = true;
          break;
        }
      }
      if (!broken && connection.sent == connection.out.size()) {
        connection.out.clear();
        connection.sent = 0;
      }
      if (broken) {
        ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        // The kernel reuses descriptor numbers and emplace keeps an existing entry, so a stale one
        // would pass old bytes to a new client. The reference dangles from here on, hence the
        // continue.
        connections.erase(fd);
        continue;
      }
      epoll_event event{};
      // Writability is watched only while output is pending; otherwise an idle, writable socket
      // would wake the loop constantly.
      event.events = EPOLLIN | (connection.out.empty() ? 0u : static_cast<unsigned>(EPOLLOUT));
      event.data.fd = fd;
      ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &event);
    }
  }
  for (auto& entry : connections) ::close(entry.first);
  ::close(poller);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0 and is raised to one thread.
  const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  // Ends with the benchmark that started it, also when that one is killed.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = [](int) { stopping.store(true); };
  ::sigaction(SIGTERM, &stop, nullptr);

  // The first listener obtains a free port and the others join it. All are listening before the
  // port is printed, so a client may connect as soon as it reads it.
  std::vector<int> listeners{Listen(0)};
  const std::uint16_t port = PortOf(listeners[0]);
  for (int i = 1; i < threads; ++i) listeners.push_back(Listen(port));

  Replies replies;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  replies.banner = Response("text/html", "<A HREF=\"http://ads.example/\"><IMG SRC=\"" + base +
                                             "/banner.gif\" ALT=\"Bench\"></A>");
  replies.image = Response("image/gif", vercano::testsupport::Gif(1, 2, 3, 20 * 1024));

  std::printf("%u\n", static_cast<unsigned>(port));
  // Output to a pipe is buffered, and without the flush the reader would wait for the port while
  // this process keeps running.
  std::fflush(stdout);
  std::vector<std::thread> workers;
  for (int listener : listeners) workers.emplace_back(Serve, listener, std::cref(replies));
  for (auto& worker : workers) worker.join();
  return 0;
}
