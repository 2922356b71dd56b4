// The keep-alive banner server (bench/server/keepalive_server.cpp) in a
// process of its own, started for one benchmark and stopped after it, and
// the machine's listen-queue overflow count, which shows whether a server
// was the bottleneck.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <curl/curl.h>

extern char** environ;

namespace vercano::bench {

class ServerProcess {
 public:
  explicit ServerProcess(int threads = static_cast<int>(std::thread::hardware_concurrency() / 3 + 1)) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string count = std::to_string(threads);
    char* argv[] = {const_cast<char*>(VERCANO_KEEPALIVE_SERVER), const_cast<char*>(count.c_str()),
                    nullptr};
    const int spawned = posix_spawn(&pid_, VERCANO_KEEPALIVE_SERVER, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    char line[32] = {};
    std::size_t got = 0;
    while (got + 1 < sizeof line) {
      const ssize_t n = ::read(out[0], line + got, 1);
      if (n <= 0 || line[got] == '\n') break;
      ++got;
    }
    ::close(out[0]);
    port_ = std::atoi(line);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  bool Running() const { return pid_ > 0 && port_ > 0; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The server's count of CGI requests for "cgi" or "own", or of accepted
  // connections for "accepted"; -1 when it cannot be asked.
  long Count(const std::string& what) const {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return -1;
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, Url("/stats").c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION,
                     +[](char* data, std::size_t size, std::size_t n, void* out) {
                       static_cast<std::string*>(out)->append(data, size * n);
                       return size * n;
                     });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    const bool ok = curl_easy_perform(easy) == CURLE_OK;
    curl_easy_cleanup(easy);
    if (!ok) return -1;
    std::istringstream words(body);
    std::string name;
    long value = 0;
    while (words >> name >> value) {
      if (name == what) return value;
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// TcpExt ListenOverflows from /proc/net/netstat: connections dropped
// because a listen queue was full (any server of this network namespace).
inline long ListenOverflows() {
  std::ifstream netstat("/proc/net/netstat");
  std::string names;
  std::string values;
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names);
    std::istringstream v(values);
    std::string name;
    std::string value;
    while (n >> name && v >> value) {
      if (name == "ListenOverflows") return std::atol(value.c_str());
    }
  }
  return -1;
}

}  // namespace vercano::bench
