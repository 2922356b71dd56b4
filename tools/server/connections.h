// How the banner server holds its connections: a request has a deadline
// for arriving whole, connections are served by a pool of workers that
// grows with the load, and the listen queue is long. A client that sends
// its request a byte at a time can hold a worker only until the deadline,
// and many such clients together do not keep others out.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace vercano::tools {

struct ConnectionLimits {
  // A request (line, headers and body) must have arrived whole this long
  // after its first byte.
  std::chrono::milliseconds requestDeadline{5000};
  // The longest silence while a request arrives.
  std::chrono::milliseconds readTimeout{2000};
  // The longest wait for a request on a fresh or a kept-alive connection.
  std::chrono::milliseconds keepAlive{1000};
  // The longest wait for the client to take more of the answer.
  std::chrono::milliseconds writeTimeout{5000};
  // Workers, one per connection being served. Idle ones above the minimum
  // end after idleWorker.
  std::size_t minWorkers = 4;
  std::size_t maxWorkers = 256;
  std::chrono::milliseconds idleWorker{10000};
  // Connections the kernel queues before the server takes them.
  int listenBacklog = 512;
};

// A task queue for httplib that starts a worker whenever none is idle, up
// to a maximum, and lets idle workers above the minimum end.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  ConnectionPool(std::size_t minWorkers, std::size_t maxWorkers, std::chrono::milliseconds idleWorker);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool() override;

  void enqueue(std::function<void()> job) override;
  // Runs what is queued, then joins every worker.
  void shutdown() override;

 private:
  using WorkerList = std::list<std::thread>;
  void Work(WorkerList::iterator self);
  void StartWorker();  // lock_ held
  void JoinEnded();    // lock_ held

  const std::size_t minWorkers_;
  const std::size_t maxWorkers_;
  const std::chrono::milliseconds idleWorker_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::list<std::function<void()>> jobs_;
  WorkerList workers_;
  std::vector<WorkerList::iterator> ended_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// An httplib server that serves each connection under ConnectionLimits.
class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits);

  // Called with each parsed request before it is routed.
  void SetRequestSetup(std::function<void(httplib::Request&)> setup) { setup_ = std::move(setup); }
  // After a successful bind: lengthens the listen queue.
  void LengthenListenQueue() const;

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool Listening() const { return svr_sock_ != INVALID_SOCKET; }

  class RequestStream;
  ConnectionLimits limits_;
  std::function<void(httplib::Request&)> setup_;
};

}  // namespace vercano::tools
