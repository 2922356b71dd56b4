// The demo's terminal input: bytes from a terminal in raw mode (keys,
// escape sequences, SGR 1006 mouse reports) turned into input events, and
// input events turned into the window messages the application's loop
// takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vercano/platform/Windows.h"

namespace vercano::demo {

enum class MouseButton { Left, Middle, Right };

struct InputEvent {
  enum class Kind {
    Key,        // a key press
    SysKey,     // a key pressed with Alt held
    MouseDown,  // a button pressed at (x, y)
    MouseUp,    // a button released at (x, y)
    Wheel,      // the wheel turned at (x, y); up when wheelUp
    Quit,       // q or Ctrl-C: end the demo
  };
  Kind kind = Kind::Key;
  std::uint32_t key = 0;  // virtual key number (Key, SysKey)
  char text = 0;          // the printable character typed, if any
  MouseButton button = MouseButton::Left;
  bool wheelUp = false;
  int x = 0;  // cell column, 0 = leftmost
  int y = 0;  // cell row, 0 = top
  bool shift = false;
  bool control = false;
  bool alt = false;

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// Virtual key numbers of the keys the terminal reports.
namespace vk {
inline constexpr std::uint32_t Back = 0x08, Tab = 0x09, Return = 0x0D, Escape = 0x1B,
                               Space = 0x20, Prior = 0x21, Next = 0x22, End = 0x23,
                               Home = 0x24, Left = 0x25, Up = 0x26, Right = 0x27, Down = 0x28,
                               Insert = 0x2D, Delete = 0x2E, F1 = 0x70, Oem = 0xDF;
}  // namespace vk

// Incremental: a sequence split over several reads is completed by the
// next Feed. An Escape byte on its own is kept until more bytes arrive or
// Flush says none will (the reader calls it after a short quiet spell).
class InputParser {
 public:
  std::vector<InputEvent> Feed(std::string_view bytes);
  bool Pending() const { return !buffer_.empty(); }
  // Takes what is pending as typed keys (a lone Escape is the Escape key).
  std::vector<InputEvent> Flush();

 private:
  // One event (or nothing) from the front of buffer_; nullopt when the
  // front is an incomplete sequence.
  struct Step {
    std::size_t consumed;
    std::optional<InputEvent> event;
  };
  std::optional<Step> Next(bool final) const;
  std::string buffer_;
};

// The window message an event is posted as; nothing for Quit.
struct WindowMessage {
  platform::UINT message = 0;
  platform::WPARAM wParam = 0;
  platform::LPARAM lParam = 0;
};
std::optional<WindowMessage> ToWindowMessage(const InputEvent& event);

// "key A", "click 12,3", ... for the status line.
std::string Describe(const InputEvent& event);

}  // namespace vercano::demo
