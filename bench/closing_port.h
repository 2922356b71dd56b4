// A loopback port that accepts each connection and closes it at once: a
// server that is down, whose connection attempts can still be counted.
// And how long the retry figures watch a failing server.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace vercano::bench {

class ClosingPort {
 public:
  ClosingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 64);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0) return;  // closed by the destructor
        accepted_.fetch_add(1);
        ::close(connection);
      }
    });
  }
  ~ClosingPort() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url(const std::string& path = "/page") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> accepted_{0};
};

// Seconds a retry figure watches (VERCANO_BENCH_BACKOFF_SECONDS, at least
// 70, default 150): the first minute, then the minutes counted after it.
inline long BackOffSeconds() {
  const char* text = std::getenv("VERCANO_BENCH_BACKOFF_SECONDS");
  return text != nullptr ? std::max(70L, std::atol(text)) : 150L;
}

}  // namespace vercano::bench
