// A worker thread whose body is a function, for tests and benchmarks.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "vercano/platform/Classes.h"

namespace vercano::testsupport {

class FunctionThread : public platform::TThread {
 public:
  explicit FunctionThread(std::function<void()> body)
      : body_([body = std::move(body)](FunctionThread&) { body(); }) {}
  // A body that sees its own thread; `destroyed`, when given, is set by
  // the destructor, so a test sees when a self-freeing thread has gone.
  explicit FunctionThread(std::function<void(FunctionThread&)> body,
                          std::atomic<bool>* destroyed = nullptr)
      : body_(std::move(body)), destroyed_(destroyed) {}
  ~FunctionThread() override {
    if (destroyed_ != nullptr) destroyed_->store(true);
  }

  // A value the body and the test may share.
  std::atomic<int> value{0};

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(FunctionThread&)> body_;
  std::atomic<bool>* destroyed_ = nullptr;
};

}  // namespace vercano::testsupport
