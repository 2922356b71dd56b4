// Holds the whole test process to one processor while it lives (Windows).
// A thread that wakes another then often yields to it before its own next
// step, which opens, nearly every time, the gaps between one thread's
// steps that a loaded machine opens now and then.
#pragma once

#include <cstdint>

namespace vercano::testsupport {

class OneProcessor {
 public:
  OneProcessor();  // the lowest processor the process may use
  ~OneProcessor();  // the processors it had before
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

  // Whether the process is held to one processor (false off Windows, or
  // when the system refused).
  bool Held() const { return held_; }

 private:
  std::uintptr_t before_ = 0;
  bool held_ = false;
};

}  // namespace vercano::testsupport
