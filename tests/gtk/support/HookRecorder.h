// Records the messages that pass the application's message hook while it
// is installed, and can mark chosen ones handled.
#pragma once

#include <functional>
#include <vector>

#include "vercano/platform/Forms.h"
#include "vercano/platform/Windows.h"

namespace vercano::gtktest {

class HookRecorder {
 public:
  // Records the messages that want() accepts (default: keys and buttons).
  explicit HookRecorder(std::function<bool(const platform::MSG&)> want = {});
  ~HookRecorder();
  HookRecorder(const HookRecorder&) = delete;
  HookRecorder& operator=(const HookRecorder&) = delete;

  // Messages for which handle() is true come back with Handled set.
  void HandleWhen(std::function<bool(const platform::MSG&)> handle) { handle_ = std::move(handle); }
  const std::vector<platform::MSG>& Messages() const { return messages_; }
  void Clear() { messages_.clear(); }

  // Key and button messages: what input tests look at.
  static bool IsInput(const platform::MSG& msg);

 private:
  void Hook(platform::MSG& msg, bool& handled);

  platform::TMessageEvent own_;
  std::function<bool(const platform::MSG&)> want_;
  std::function<bool(const platform::MSG&)> handle_;
  std::vector<platform::MSG> messages_;
};

}  // namespace vercano::gtktest
