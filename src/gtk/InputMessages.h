// Display input as window messages: GDK's key and pointer events in the
// layout the message hook expects (virtual keys, button and modifier
// state, client coordinates).
#pragma once

#include <gdk/gdk.h>

#include <optional>
#include <unordered_set>

#include "vercano/platform/Windows.h"

namespace vercano::gtk {

// Message numbers and flags that only this backend produces.
inline constexpr platform::UINT kWmRButtonDblClk = 0x0206;
inline constexpr platform::UINT kWmMButtonUp = 0x0208;
inline constexpr platform::UINT kWmMButtonDblClk = 0x0209;
inline constexpr platform::UINT kWmMouseHWheel = 0x020E;

inline constexpr platform::WPARAM kMkLButton = 0x0001;
inline constexpr platform::WPARAM kMkRButton = 0x0002;
inline constexpr platform::WPARAM kMkShift = 0x0004;
inline constexpr platform::WPARAM kMkControl = 0x0008;
inline constexpr platform::WPARAM kMkMButton = 0x0010;

inline constexpr platform::WPARAM kVkF10 = 0x79;
inline constexpr int kWheelDelta = 120;

// Turns events into messages. Keeps which keys are down, so an automatic
// repeat is told from a first press (bit 30 of a key message's lParam).
class InputTranslator {
 public:
  // The message for event, or none for events that have no message (and
  // for the extra event GDK adds to a double or triple click: the press
  // it repeats already had its message). Reads the display's event queue
  // to recognise a double click's press.
  std::optional<platform::MSG> Translate(const GdkEvent& event);

 private:
  std::optional<platform::MSG> Key(const GdkEventKey& key);
  std::unordered_set<guint16> keysDown_;
};

// The virtual key of a key event (0 when the key has none).
platform::WPARAM VirtualKey(const GdkEventKey& key);

}  // namespace vercano::gtk
