/*
 * Hooks the application's messages for as long as the object lives, keeping copies of those one
 * filter accepts and letting another mark messages handled.
 */
#include "support/HookRecorder.h"

namespace vercano::gtktest {

namespace p = platform;

HookRecorder::HookRecorder(std::function<bool(const p::MSG&)> want)
    : own_(p::TMessageEvent::Bind<&HookRecorder::Hook>(this)), want_(want ? std::move(want) : &IsInput) {
  p::Application->OnMessage = own_;
}

HookRecorder::~HookRecorder() { p::Application->OnMessage.ClearIfOwn(own_); }

bool HookRecorder::IsInput(const p::MSG& msg) {
  return (msg.message >= p::WM_KEYDOWN && msg.message <= p::WM_SYSKEYUP) ||
         (msg.message >= p::WM_LBUTTONDOWN && msg.message <= 0x0209);
}

// The two filters are independent, and handled is only ever raised, never reset.
void HookRecorder::Hook(p::MSG& msg, bool& handled) {
  if (want_(msg)) messages_.push_back(msg);
  if (handle_ && handle_(msg)) handled = true;
}

}  // namespace vercano::gtktest
