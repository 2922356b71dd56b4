/*
 * Bytes from the terminal collect in a buffer, and Next looks only at its front: it answers with a
 * step, the number of bytes to drop and perhaps an event, or with nothing while the front is
 * incomplete. Feed and Flush both loop over Next and do the erasing; they differ in that Flush has
 * it settle incomplete sequences instead of waiting for more. The finished event then goes to
 * ToWindowMessage or Describe, which keep no state of their own. The buffer is the only state
 * carried from one call to the next.
 */
#include "input.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace vercano::demo {
namespace {

constexpr char kEscape = 0x1B;
// A sequence longer than this without its final byte is noise.
constexpr std::size_t kLongestSequence = 64;

// Mouse-key state bits of a mouse message's wParam.
constexpr platform::WPARAM MK_LBUTTON = 0x0001, MK_RBUTTON = 0x0002, MK_SHIFT = 0x0004,
                           MK_CONTROL = 0x0008, MK_MBUTTON = 0x0010;
constexpr platform::UINT WM_MBUTTONUP = 0x0208;

InputEvent Key(std::uint32_t key, char text = 0) {
  InputEvent event;
  event.key = key;
  event.text = text;
  return event;
}

// US layout: the key that types each punctuation character, and whether
// it takes Shift.
struct Punctuation {
  char text;
  std::uint32_t key;
  bool shift;
};
// Digits, letters and space are absent because PlainKey handles them before it searches here. A
// shifted digit names the digit's own key: '!' is key '1' with Shift.
constexpr std::array kPunctuation{
    Punctuation{';', 0xBA, false}, Punctuation{':', 0xBA, true},  Punctuation{'=', 0xBB, false},
    Punctuation{'+', 0xBB, true},  Punctuation{',', 0xBC, false}, Punctuation{'<', 0xBC, true},
    Punctuation{'-', 0xBD, false}, Punctuation{'_', 0xBD, true},  Punctuation{'.', 0xBE, false},
    Punctuation{'>', 0xBE, true},  Punctuation{'/', 0xBF, false}, Punctuation{'?', 0xBF, true},
    Punctuation{'`', 0xC0, false}, Punctuation{'~', 0xC0, true},  Punctuation{'[', 0xDB, false},
    Punctuation{'{', 0xDB, true},  Punctuation{'\\', 0xDC, false}, Punctuation{'|', 0xDC, true},
    Punctuation{']', 0xDD, false}, Punctuation{'}', 0xDD, true},  Punctuation{'\'', 0xDE, false},
    Punctuation{'"', 0xDE, true},  Punctuation{'!', '1', true},   Punctuation{'@', '2', true},
    Punctuation{'#', '3', true},   Punctuation{'$', '4', true},   Punctuation{'%', '5', true},
    Punctuation{'^', '6', true},   Punctuation{'&', '7', true},   Punctuation{'*', '8', true},
    Punctuation{'(', '9', true},   Punctuation{')', '0', true},
};

// Bytes in a UTF-8 sequence that starts with lead; 1 for a stray byte.
std::size_t Utf8Length(unsigned char lead) {
  // Each mask keeps the length bits of the lead byte: 0xC3 & 0xE0 is 0xC0, so two bytes. A
  // continuation byte (0x80 to 0xBF) matches none of the three and counts as one.
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// The key of one plain byte. Quit is reported for q and Ctrl-C.
std::optional<InputEvent> PlainKey(unsigned char byte) {
  // Must come before the control range below, which would turn 0x03 into an ordinary Ctrl+C key
  // event.
  if (byte == 0x03 || byte == 'q' || byte == 'Q') {
    InputEvent quit;
    quit.kind = InputEvent::Kind::Quit;
    quit.text = static_cast<char>(byte == 0x03 ? 0 : byte);
    return quit;
  }
  if (byte == '\r' || byte == '\n') return Key(vk::Return);
  if (byte == '\t') return Key(vk::Tab);
  if (byte == 0x7F || byte == 0x08) return Key(vk::Back);
  if (byte == ' ') return Key(vk::Space, ' ');
  if (byte >= 0x01 && byte <= 0x1A) {
    // 0x01 is Ctrl+A and 0x1A is Ctrl+Z; 0x18 gives 'A' + 23, which is 'X'.
    InputEvent event = Key('A' + (byte - 1));
    event.control = true;
    return event;
  }
  if (byte < 0x20) return std::nullopt;  // Ctrl with a symbol key: not worth a message
  // A letter's virtual key number is its uppercase code, so 'a' and 'A' are both key 0x41 and
  // differ only in text and shift.
  if (byte >= 'a' && byte <= 'z') return Key('A' + (byte - 'a'), static_cast<char>(byte));
  if (byte >= 'A' && byte <= 'Z') {
    InputEvent event = Key(byte, static_cast<char>(byte));
    event.shift = true;
    return event;
  }
  if (byte >= '0' && byte <= '9') return Key(byte, static_cast<char>(byte));
  for (const Punctuation& p : kPunctuation) {
    if (p.text == static_cast<char>(byte)) {
      InputEvent event = Key(p.key, p.text);
      event.shift = p.shift;
      return event;
    }
  }
  // The branches and the table above cover all of ASCII, so only bytes from 0x80 up get here, such
  // as a stray continuation byte.
  return Key(vk::Oem);
}

// Splits at semicolons and returns at least one number: "1;5" gives {1, 5}, "1;" gives {1, 0} and
// an empty string gives {0}.
std::vector<int> Numbers(std::string_view params) {
  std::vector<int> numbers;
  while (true) {
    const auto semicolon = params.find(';');
    const std::string_view field = params.substr(0, semicolon);
    int value = 0;
    // On failure, overflow included, from_chars leaves value alone, so an empty or unreadable
    // field counts as 0.
    std::from_chars(field.data(), field.data() + field.size(), value);
    numbers.push_back(value);
    if (semicolon == std::string_view::npos) break;
    params.remove_prefix(semicolon + 1);
  }
  return numbers;
}

// xterm's modifier parameter: 1 + (1 shift, 2 alt, 4 control).
void ApplyModifiers(InputEvent& event, int parameter) {
  // 0 (an empty field) and 1 both mean that no modifier was held. 6 is 1 + 5, so Shift and
  // Control.
  if (parameter < 2) return;
  const int bits = parameter - 1;
  event.shift = event.shift || (bits & 1) != 0;
  event.alt = (bits & 2) != 0;
  event.control = (bits & 4) != 0;
  // The kind has to follow the Alt flag, because ToWindowMessage chooses between WM_KEYDOWN and
  // WM_SYSKEYDOWN by kind alone.
  if (event.alt) event.kind = InputEvent::Kind::SysKey;
}

// Keys named by the last byte of a sequence; Next uses this for both the ESC [ and the ESC O
// forms.
std::optional<std::uint32_t> FinalKey(char final) {
  switch (final) {
    case 'A': return vk::Up;
    case 'B': return vk::Down;
    case 'C': return vk::Right;
    case 'D': return vk::Left;
    case 'H': return vk::Home;
    case 'F': return vk::End;
    case 'P': return vk::F1;
    case 'Q': return vk::F1 + 1;
    case 'R': return vk::F1 + 2;
    case 'S': return vk::F1 + 3;
    default: return std::nullopt;
  }
}

// The codes skip 16 and 22, so each run has its own offset: 15 is F5, 17 is F6, 21 is F10 and 23
// is F11.
std::optional<std::uint32_t> TildeKey(int code) {
  switch (code) {
    case 1: case 7: return vk::Home;
    case 2: return vk::Insert;
    case 3: return vk::Delete;
    case 4: case 8: return vk::End;
    case 5: return vk::Prior;
    case 6: return vk::Next;
    case 11: case 12: case 13: case 14: case 15: return vk::F1 + (code - 11);
    case 17: case 18: case 19: case 20: case 21: return vk::F1 + 5 + (code - 17);
    case 23: case 24: return vk::F1 + 10 + (code - 23);
    default: return std::nullopt;
  }
}

// ESC [ < b ; x ; y M (press) or m (release), x and y counted from 1.
std::optional<InputEvent> SgrMouse(std::string_view params, char final) {
  const std::vector<int> n = Numbers(params);
  // Rejecting positions below 1 keeps the cell coordinates from going negative. For example,
  // "0;12;5" with M is a left press at column 11, row 4.
  if (n.size() != 3 || n[1] < 1 || n[2] < 1) return std::nullopt;
  const int code = n[0];
  InputEvent event;
  event.x = n[1] - 1;
  event.y = n[2] - 1;
  event.shift = (code & 4) != 0;
  event.alt = (code & 8) != 0;
  event.control = (code & 16) != 0;
  // Tested before the buttons, since a drag report carries button bits too and would otherwise
  // pass for another press.
  if ((code & 32) != 0) return std::nullopt;  // motion
  if ((code & 64) != 0) {
    // 64 is wheel up and 65 wheel down; 66 and 67 are dropped, as is a wheel report ending in m.
    if ((code & 3) > 1 || final != 'M') return std::nullopt;  // sideways wheel
    event.kind = InputEvent::Kind::Wheel;
    event.wheelUp = (code & 3) == 0;
    return event;
  }
  if ((code & 128) != 0) return std::nullopt;  // extra buttons
  switch (code & 3) {
    case 0: event.button = MouseButton::Left; break;
    case 1: event.button = MouseButton::Middle; break;
    case 2: event.button = MouseButton::Right; break;
    default: return std::nullopt;
  }
  event.kind = final == 'M' ? InputEvent::Kind::MouseDown : InputEvent::Kind::MouseUp;
  return event;
}

// Null means the key has no fixed name here, and Describe goes on to function keys, letters and
// finally the number.
const char* KeyName(std::uint32_t key) {
  switch (key) {
    case vk::Back: return "Backspace";
    case vk::Tab: return "Tab";
    case vk::Return: return "Enter";
    case vk::Escape: return "Escape";
    case vk::Space: return "Space";
    case vk::Prior: return "PageUp";
    case vk::Next: return "PageDown";
    case vk::End: return "End";
    case vk::Home: return "Home";
    case vk::Left: return "Left";
    case vk::Up: return "Up";
    case vk::Right: return "Right";
    case vk::Down: return "Down";
    case vk::Insert: return "Insert";
    case vk::Delete: return "Delete";
    default: return nullptr;
  }
}

}  // namespace

// The buffer must not be empty. Every step consumes at least one byte, and with final set there is
// always a step; the loops in Feed and Flush rely on this to end.
std::optional<InputParser::Step> InputParser::Next(bool final) const {
  const auto lead = static_cast<unsigned char>(buffer_[0]);
  if (lead != kEscape) {
    const std::size_t length = Utf8Length(lead);
    if (length > 1) {
      if (buffer_.size() < length && !final) return std::nullopt;
      // A whole multi-byte character becomes one event without text. When flushing, a cut-off
      // character takes just the bytes that are there.
      return Step{std::min(length, buffer_.size()), Key(vk::Oem)};
    }
    return Step{1, PlainKey(lead)};
  }
  if (buffer_.size() == 1) {
    // One Escape byte may be the key or the start of a sequence, and only a flush can decide.
    if (!final) return std::nullopt;
    return Step{1, Key(vk::Escape)};
  }
  const char second = buffer_[1];
  if (second == '[') {
    // Parameter bytes such as digits, ';' and '<' lie below 0x40, so the first byte from 0x40 to
    // 0x7E ends the sequence.
    std::size_t end = 2;
    while (end < buffer_.size() && !(buffer_[end] >= 0x40 && buffer_[end] <= 0x7E)) ++end;
    if (end == buffer_.size()) {
      // Only the Escape is consumed, and the remaining bytes are read again as typed keys:
      // flushing ESC [ gives Escape, then '['.
      if (final || buffer_.size() > kLongestSequence) return Step{1, Key(vk::Escape)};
      return std::nullopt;
    }
    const std::string_view params(buffer_.data() + 2, end - 2);
    const char finalByte = buffer_[end];
    // A complete sequence with no known meaning is dropped in one piece, so that its bytes don't
    // show up as typed keys.
    const Step whole{end + 1, std::nullopt};
    if (!params.empty() && params.front() == '<') {
      if (finalByte != 'M' && finalByte != 'm') return whole;
      return Step{end + 1, SgrMouse(params.substr(1), finalByte)};
    }
    const std::vector<int> n = params.empty() ? std::vector<int>{} : Numbers(params);
    std::optional<std::uint32_t> key;
    if (finalByte == '~') {
      if (!n.empty()) key = TildeKey(n[0]);
    } else if (finalByte == 'Z') {
      InputEvent backTab = Key(vk::Tab);
      backTab.shift = true;
      return Step{end + 1, backTab};
    } else {
      key = FinalKey(finalByte);
    }
    if (!key) return whole;
    InputEvent event = Key(*key);
    // The second number holds the modifiers: ESC [ 1;5C is Right with parameter 5, so Control, and
    // ESC [ 3;2~ is Delete with Shift.
    if (n.size() >= 2) ApplyModifiers(event, n[1]);
    return Step{end + 1, event};
  }
  if (second == 'O') {
    if (buffer_.size() < 3) {
      if (!final) return std::nullopt;
      return Step{1, Key(vk::Escape)};
    }
    const auto key = FinalKey(buffer_[2]);
    // An unknown third byte still uses up all three bytes, without an event.
    return Step{3, key ? std::optional<InputEvent>(Key(*key)) : std::nullopt};
  }
  // Escape then one key: that key with Alt held.
  const auto byte = static_cast<unsigned char>(second);
  std::optional<InputEvent> event;
  std::size_t consumed = 2;
  if (byte == static_cast<unsigned char>(kEscape)) {
    event = Key(vk::Escape);
  } else if (byte == 'q' || byte == 'Q') {
    event = Key('Q', static_cast<char>(byte));  // Alt+q types, it does not quit
    event->shift = byte == 'Q';
  } else if (Utf8Length(byte) > 1) {
    const std::size_t length = Utf8Length(byte);
    // The character starts after the Escape, so the whole step is one byte longer than the
    // character.
    if (buffer_.size() < 1 + length && !final) return std::nullopt;
    consumed = std::min(1 + length, buffer_.size());
    event = Key(vk::Oem);
  } else {
    event = PlainKey(byte);
  }
  // Ctrl-C after an Escape comes back from PlainKey as Quit and stays so; only ordinary keys take
  // on Alt.
  if (event && event->kind == InputEvent::Kind::Key) {
    event->kind = InputEvent::Kind::SysKey;
    event->alt = true;
  }
  return Step{consumed, event};
}

std::vector<InputEvent> InputParser::Feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<InputEvent> events;
  while (!buffer_.empty()) {
    const auto step = Next(false);
    // The incomplete rest stays in the buffer and makes Pending true. If ESC [ comes in one call
    // and A in the next, the second call returns a single Up.
    if (!step) break;
    if (step->event) events.push_back(*step->event);
    buffer_.erase(0, step->consumed);
  }
  return events;
}

std::vector<InputEvent> InputParser::Flush() {
  std::vector<InputEvent> events;
  while (!buffer_.empty()) {
    const auto step = Next(true);
    // Safe to dereference unchecked, because Next returns a step whenever final is true.
    if (step->event) events.push_back(*step->event);
    buffer_.erase(0, step->consumed);
  }
  return events;
}

std::optional<WindowMessage> ToWindowMessage(const InputEvent& event) {
  // Row in the high word, column in the low word, both in cells: x 12, y 3 gives 0x0003000C.
  const auto position = static_cast<platform::LPARAM>(
      (static_cast<std::uint32_t>(event.y & 0xFFFF) << 16) | static_cast<std::uint32_t>(event.x & 0xFFFF));
  // Only mouse messages carry these bits; the key messages below leave Shift and Control out.
  platform::WPARAM modifiers = 0;
  if (event.shift) modifiers |= MK_SHIFT;
  if (event.control) modifiers |= MK_CONTROL;
  switch (event.kind) {
    case InputEvent::Kind::Key:
      return WindowMessage{platform::WM_KEYDOWN, event.key, 1};
    case InputEvent::Kind::SysKey:
      // Repeat count 1 and the context bit: Alt was held.
      return WindowMessage{platform::WM_SYSKEYDOWN, event.key, 1 | (platform::LPARAM{1} << 29)};
    case InputEvent::Kind::MouseDown:
      switch (event.button) {
        case MouseButton::Left: return WindowMessage{platform::WM_LBUTTONDOWN, modifiers | MK_LBUTTON, position};
        case MouseButton::Middle: return WindowMessage{platform::WM_MBUTTONDOWN, modifiers | MK_MBUTTON, position};
        case MouseButton::Right: return WindowMessage{platform::WM_RBUTTONDOWN, modifiers | MK_RBUTTON, position};
      }
      break;
    case InputEvent::Kind::MouseUp:
      switch (event.button) {
        // A release leaves out the button's own bit, since that button is no longer held.
        case MouseButton::Left: return WindowMessage{platform::WM_LBUTTONUP, modifiers, position};
        case MouseButton::Middle: return WindowMessage{WM_MBUTTONUP, modifiers, position};
        case MouseButton::Right: return WindowMessage{platform::WM_RBUTTONUP, modifiers, position};
      }
      break;
    case InputEvent::Kind::Wheel: {
      // The wheel delta is the signed high word: one notch is 120.
      const std::uint16_t delta = static_cast<std::uint16_t>(event.wheelUp ? 120 : -120);
      // Going through 16 unsigned bits keeps the sign of -120 inside its word: it becomes 0xFF88,
      // so the high word reads 0xFF88 and the modifiers below stay intact.
      return WindowMessage{platform::WM_MOUSEWHEEL, (platform::WPARAM{delta} << 16) | modifiers, position};
    }
    case InputEvent::Kind::Quit:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string Describe(const InputEvent& event) {
  std::string text;
  if (event.control) text += "Ctrl+";
  if (event.alt) text += "Alt+";
  // A printed character already shows Shift, as in 'A' or '!'. Mouse events have no text, so
  // theirs is spelled out.
  if (event.shift && event.text == 0) text += "Shift+";
  const std::string where = " at " + std::to_string(event.x) + "," + std::to_string(event.y);
  const char* button = event.button == MouseButton::Left     ? "left"
                       : event.button == MouseButton::Right ? "right"
                                                            : "middle";
  switch (event.kind) {
    case InputEvent::Kind::Key:
    case InputEvent::Kind::SysKey:
      // Space is left to KeyName, which gives a readable word instead of a quoted blank.
      if (event.text != 0 && event.text != ' ') return text + "key '" + event.text + "'";
      if (const char* name = KeyName(event.key)) return text + "key " + name;
      if (event.key >= vk::F1 && event.key < vk::F1 + 12) return text + "key F" + std::to_string(event.key - vk::F1 + 1);
      // Letters get this far when they have no text, as with control bytes: 0x18 reads "Ctrl+key
      // X".
      if (event.key >= 'A' && event.key <= 'Z') return text + "key " + static_cast<char>(event.key);
      {
        // What is left, such as vk::Oem, is shown by number: "key 0xDF".
        char code[16];
        std::snprintf(code, sizeof code, "key 0x%02X", event.key);
        return text + code;
      }
    case InputEvent::Kind::MouseDown: return text + button + " click" + where;
    case InputEvent::Kind::MouseUp: return text + button + " release" + where;
    case InputEvent::Kind::Wheel: return text + (event.wheelUp ? "wheel up" : "wheel down") + where;
    case InputEvent::Kind::Quit: return "quit";
  }
  return text;
}

}  // namespace vercano::demo
