// The times at which requests arrived at a benchmark's server, recorded by
// its handler thread and read by the benchmark.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace vercano::bench {

class Arrivals {
 public:
  using Clock = std::chrono::steady_clock;

  void Add() {
    std::lock_guard guard(lock_);
    times_.push_back(Clock::now());
  }
  std::size_t Count() const {
    std::lock_guard guard(lock_);
    return times_.size();
  }
  Clock::time_point At(std::size_t i) const {
    std::lock_guard guard(lock_);
    return times_.at(i);
  }
  // Spins until count requests have arrived; false after 10 s.
  bool WaitFor(std::size_t count) const {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Count() < count) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Clock::time_point> times_;
};

}  // namespace vercano::bench
