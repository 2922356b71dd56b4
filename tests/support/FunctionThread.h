// A worker thread whose body is a function, for tests and benchmarks.
#pragma once

#include <functional>
#include <utility>

#include "vercano/platform/Classes.h"

namespace vercano::testsupport {

class FunctionThread : public platform::TThread {
 public:
  explicit FunctionThread(std::function<void()> body) : body_(std::move(body)) {}

 protected:
  void Execute() override { body_(); }

 private:
  std::function<void()> body_;
};

}  // namespace vercano::testsupport
