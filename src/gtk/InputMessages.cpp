/*
 * Translates GDK key, button, motion and scroll events into window messages whose numbers, flags
 * and packed parameters follow the Win32 layout. Translate picks a path by event type: keys go
 * through Key, which combines the virtual key, the scan code and the set of held keys, while
 * pointer events combine a message number, a button mask and a packed point. The only state kept
 * between calls is that set, so presses and releases must both be passed in, in order. A button
 * press is also compared with the next queued event to recognise a double click.
 */
#include "InputMessages.h"

#include <cmath>
#include <cstdint>

namespace vercano::gtk {
namespace {

namespace p = platform;

struct KeyName {
  guint keyval;
  p::WPARAM vk;
};

// Keys whose virtual key does not follow from a letter or digit.
constexpr KeyName kNamedKeys[] = {
    {GDK_KEY_BackSpace, 0x08},   {GDK_KEY_Tab, 0x09},          {GDK_KEY_ISO_Left_Tab, 0x09},
    {GDK_KEY_Clear, 0x0C},       {GDK_KEY_KP_Begin, 0x0C},     {GDK_KEY_Return, 0x0D},
    {GDK_KEY_KP_Enter, 0x0D},    {GDK_KEY_Shift_L, 0x10},      {GDK_KEY_Shift_R, 0x10},
    {GDK_KEY_Control_L, 0x11},   {GDK_KEY_Control_R, 0x11},    {GDK_KEY_Alt_L, 0x12},
    {GDK_KEY_Alt_R, 0x12},       {GDK_KEY_Meta_L, 0x12},       {GDK_KEY_Meta_R, 0x12},
    {GDK_KEY_Pause, 0x13},       {GDK_KEY_Caps_Lock, 0x14},    {GDK_KEY_Escape, 0x1B},
    {GDK_KEY_space, 0x20},       {GDK_KEY_KP_Space, 0x20},     {GDK_KEY_Prior, 0x21},
    {GDK_KEY_KP_Prior, 0x21},    {GDK_KEY_Next, 0x22},         {GDK_KEY_KP_Next, 0x22},
    {GDK_KEY_End, 0x23},         {GDK_KEY_KP_End, 0x23},       {GDK_KEY_Home, 0x24},
    {GDK_KEY_KP_Home, 0x24},     {GDK_KEY_Left, 0x25},         {GDK_KEY_KP_Left, 0x25},
    {GDK_KEY_Up, 0x26},          {GDK_KEY_KP_Up, 0x26},        {GDK_KEY_Right, 0x27},
    {GDK_KEY_KP_Right, 0x27},    {GDK_KEY_Down, 0x28},         {GDK_KEY_KP_Down, 0x28},
    {GDK_KEY_Select, 0x29},      {GDK_KEY_Execute, 0x2B},      {GDK_KEY_Print, 0x2C},
    {GDK_KEY_Sys_Req, 0x2C},     {GDK_KEY_Insert, 0x2D},       {GDK_KEY_KP_Insert, 0x2D},
    {GDK_KEY_Delete, 0x2E},      {GDK_KEY_KP_Delete, 0x2E},    {GDK_KEY_Help, 0x2F},
    {GDK_KEY_Super_L, 0x5B},     {GDK_KEY_Super_R, 0x5C},      {GDK_KEY_Menu, 0x5D},
    {GDK_KEY_KP_Multiply, 0x6A}, {GDK_KEY_KP_Add, 0x6B},       {GDK_KEY_KP_Separator, 0x6C},
    {GDK_KEY_KP_Subtract, 0x6D}, {GDK_KEY_KP_Decimal, 0x6E},   {GDK_KEY_KP_Divide, 0x6F},
    {GDK_KEY_Num_Lock, 0x90},    {GDK_KEY_Scroll_Lock, 0x91},  {GDK_KEY_semicolon, 0xBA},
    {GDK_KEY_equal, 0xBB},       {GDK_KEY_comma, 0xBC},        {GDK_KEY_minus, 0xBD},
    {GDK_KEY_period, 0xBE},      {GDK_KEY_slash, 0xBF},        {GDK_KEY_grave, 0xC0},
    {GDK_KEY_bracketleft, 0xDB}, {GDK_KEY_backslash, 0xDC},    {GDK_KEY_bracketright, 0xDD},
    {GDK_KEY_apostrophe, 0xDE},  {GDK_KEY_less, 0xE2},
};

// Ranges map by their offset from the first key, the rest through kNamedKeys, and a keyval in
// neither gives 0. GDK_KEY_c becomes 0x41 + 2 = 0x43, and GDK_KEY_F10 becomes 0x70 + 9 = 0x79, the
// value Key compares with kVkF10.
p::WPARAM VirtualKeyOf(guint keyval) {
  if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return 0x41 + (keyval - GDK_KEY_a);
  if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return 0x41 + (keyval - GDK_KEY_A);
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return 0x30 + (keyval - GDK_KEY_0);
  if (keyval >= GDK_KEY_KP_0 && keyval <= GDK_KEY_KP_9) return 0x60 + (keyval - GDK_KEY_KP_0);
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24) return 0x70 + (keyval - GDK_KEY_F1);
  for (const KeyName& named : kNamedKeys) {
    if (named.keyval == keyval) return named.vk;
  }
  return 0;
}

// The keyval the key gives without Shift, Caps Lock or a level shift (but
// with Num Lock, which changes what the keypad's keys are).
guint UnshiftedKeyval(const GdkEventKey& key, gint group) {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(key.window));
  guint keyval = 0;
  // Dropping Shift here lets Shift with the 1 key of a US layout still give GDK_KEY_1 and so 0x31;
  // the exclamation mark it types has no entry in kNamedKeys.
  const auto state = static_cast<GdkModifierType>(key.state & GDK_MOD2_MASK);
  if (gdk_keymap_translate_keyboard_state(keymap, key.hardware_keycode, state, group, &keyval,
                                          nullptr, nullptr, nullptr))
    return keyval;
  // VirtualKeyOf finds nothing for 0, so a failed translation makes VirtualKey go on to its next
  // attempt.
  return 0;
}

struct ScanCode {
  unsigned code;
  bool extended;
};

// The PC keyboard's scan code of the key. X key codes are the kernel's
// input codes plus 8, and those equal the scan codes for the main block.
ScanCode ScanCodeOf(guint16 hardwareKeycode) {
  // Below 8 the unsigned subtraction would wrap around to a huge number.
  if (hardwareKeycode < 8) return {0, false};
  const unsigned input = hardwareKeycode - 8u;
  // Key code 38 gives 30, which already is scan code 0x1E. Key code 104 gives 96 and needs the
  // table: 0x1C, the same code as the main Enter key, told apart by the extended flag.
  if (input < 0x59) return {input, false};
  struct Extended {
    unsigned input;
    unsigned scan;
  };
  constexpr Extended kExtended[] = {
      {96, 0x1C},  {97, 0x1D},  {98, 0x35},  {99, 0x37},  {100, 0x38}, {102, 0x47},
      {103, 0x48}, {104, 0x49}, {105, 0x4B}, {106, 0x4D}, {107, 0x4F}, {108, 0x50},
      {109, 0x51}, {110, 0x52}, {111, 0x53}, {125, 0x5B}, {126, 0x5C}, {127, 0x5D},
  };
  for (const Extended& e : kExtended) {
    if (e.input == input) return {e.scan, true};
  }
  return {0, false};
}

// Puts x in the low and y in the high 16 bits, each as a signed 16-bit number, so both must fit
// that range. The unsigned casts keep a negative half from spreading its sign bits into the other:
// (10.7, -3.2) becomes 0x000A and 0xFFFD, packed as 0xFFFD000A.
p::LPARAM PackPoint(double x, double y) {
  const auto low = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::trunc(x)));
  const auto high = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::trunc(y)));
  return static_cast<p::LPARAM>(static_cast<std::uint32_t>(low) | (static_cast<std::uint32_t>(high) << 16));
}

p::WPARAM ButtonMask(guint button) {
  switch (button) {
    case 1:
      return kMkLButton;
    case 2:
      return kMkMButton;
    case 3:
      return kMkRButton;
    default:
      return 0;
  }
}

// Button and modifier state as it is once the event has happened (GDK's
// state is the one before it).
p::WPARAM MouseKeys(guint state) {
  p::WPARAM keys = 0;
  if ((state & GDK_BUTTON1_MASK) != 0) keys |= kMkLButton;
  if ((state & GDK_BUTTON2_MASK) != 0) keys |= kMkMButton;
  if ((state & GDK_BUTTON3_MASK) != 0) keys |= kMkRButton;
  if ((state & GDK_SHIFT_MASK) != 0) keys |= kMkShift;
  if ((state & GDK_CONTROL_MASK) != 0) keys |= kMkControl;
  return keys;
}

// Is this press the first half of a double (or triple) click that GDK
// reports again as a separate event right after it?
bool RepeatedAsMultiClick(const GdkEventButton& button, GdkEventType multi) {
  // The peek returns a copy that has to be freed, and leaves the queue as it is. It sees the
  // follow-up event only if event itself has already been taken off the queue.
  GdkEvent* next = gdk_event_peek();
  if (next == nullptr) return false;
  const bool same = next->type == multi && next->button.button == button.button &&
                    next->button.time == button.time && next->button.window == button.window;
  gdk_event_free(next);
  return same;
}

p::UINT PressMessage(guint button) {
  switch (button) {
    case 1:
      return p::WM_LBUTTONDOWN;
    case 2:
      return p::WM_MBUTTONDOWN;
    case 3:
      return p::WM_RBUTTONDOWN;
    default:
      return 0;
  }
}

p::UINT DoubleClickMessage(guint button) {
  switch (button) {
    case 1:
      return p::WM_LBUTTONDBLCLK;
    case 2:
      return kWmMButtonDblClk;
    case 3:
      return kWmRButtonDblClk;
    default:
      return 0;
  }
}

p::UINT ReleaseMessage(guint button) {
  switch (button) {
    case 1:
      return p::WM_LBUTTONUP;
    case 2:
      return kWmMButtonUp;
    case 3:
      return p::WM_RBUTTONUP;
    default:
      return 0;
  }
}

// Buttons other than 1 to 3 arrive here with message 0 and are dropped.
std::optional<p::MSG> ButtonMessage(p::UINT message, const GdkEventButton& button, p::WPARAM keys) {
  if (message == 0) return std::nullopt;
  return p::MSG{0, message, keys, PackPoint(button.x, button.y), button.time};
}

std::optional<p::MSG> Wheel(const GdkEventScroll& scroll) {
  double steps = 0;  // positive: away from the user, or to the right
  bool horizontal = false;
  switch (scroll.direction) {
    case GDK_SCROLL_UP:
      steps = 1;
      break;
    case GDK_SCROLL_DOWN:
      steps = -1;
      break;
    case GDK_SCROLL_LEFT:
      steps = -1;
      horizontal = true;
      break;
    case GDK_SCROLL_RIGHT:
      steps = 1;
      horizontal = true;
      break;
    case GDK_SCROLL_SMOOTH:
      // One message carries one axis, so a diagonal movement counts as vertical and its sideways
      // part is dropped. GDK's delta_y grows downwards, hence the changed sign.
      horizontal = scroll.delta_y == 0 && scroll.delta_x != 0;
      steps = horizontal ? scroll.delta_x : -scroll.delta_y;
      break;
  }
  // Smooth scrolling gives fractions of a step: a delta_y of 0.5 becomes -60. What rounds to 0,
  // such as an event with both deltas zero, sends no message.
  const auto delta = static_cast<std::int16_t>(std::lround(steps * kWheelDelta));
  if (delta == 0) return std::nullopt;
  // The signed delta goes into the high word by way of uint16, so -120 is stored as 0xFF88 and the
  // key flags below it stay intact.
  const p::WPARAM wParam = (MouseKeys(scroll.state) & 0xFFFF) |
                           (static_cast<p::WPARAM>(static_cast<std::uint16_t>(delta)) << 16);
  // The wheel's position is in screen coordinates.
  return p::MSG{0, horizontal ? kWmMouseHWheel : p::WM_MOUSEWHEEL, wParam, PackPoint(scroll.x_root, scroll.y_root),
                scroll.time};
}

bool IsAltKey(guint keyval) {
  return keyval == GDK_KEY_Alt_L || keyval == GDK_KEY_Alt_R || keyval == GDK_KEY_Meta_L ||
         keyval == GDK_KEY_Meta_R;
}

bool IsControlKey(guint keyval) { return keyval == GDK_KEY_Control_L || keyval == GDK_KEY_Control_R; }

}  // namespace

// Tries the key's own group, then the first group, then the keyval in the event. With a Cyrillic
// layout active and a Latin one first, the A key finds nothing in its own group but gives 0x41 in
// group 0. Without a window there is no display to ask for a keymap, which leaves the event's
// keyval alone.
p::WPARAM VirtualKey(const GdkEventKey& key) {
  if (key.window != nullptr) {
    if (const p::WPARAM vk = VirtualKeyOf(UnshiftedKeyval(key, key.group)); vk != 0) return vk;
    // Layouts without Latin letters: the key's place in the first group.
    if (key.group != 0) {
      if (const p::WPARAM vk = VirtualKeyOf(UnshiftedKeyval(key, 0)); vk != 0) return vk;
    }
  }
  return VirtualKeyOf(gdk_keyval_to_lower(key.keyval));
}

// Builds the message and its lParam bit by bit. For the A key (key code 38, scan code 0x1E) the
// first press gives 0x001E0001, an automatic repeat 0x401E0001 and the release 0xC01E0001. A key
// without a virtual key still gets a message, with 0 in its place.
std::optional<p::MSG> InputTranslator::Key(const GdkEventKey& key) {
  const bool press = key.type == GDK_KEY_PRESS;
  const p::WPARAM vk = VirtualKey(key);
  // GDK's state predates the event, so the press of Alt or Control itself does not show there and
  // is recognised by its keyval. On release the state still includes the key, so letting go of Alt
  // alone is a system message too.
  const bool altDown = (key.state & GDK_MOD1_MASK) != 0 || (press && IsAltKey(key.keyval));
  const bool controlDown = (key.state & GDK_CONTROL_MASK) != 0 || (press && IsControlKey(key.keyval));
  // Alt with Control is the keyboard's third level, which counts as
  // ordinary typing; F10 opens the menu bar and is a system key alone.
  const bool system = (altDown && !controlDown) || vk == kVkF10;

  bool previouslyDown = true;
  if (press) {
    // The insertion fails when the key is already held, which marks a repeat. Key codes identify
    // the key because its keyval can change between press and release, for instance when Shift is
    // let go first.
    previouslyDown = !keysDown_.insert(key.hardware_keycode).second;
  } else {
    keysDown_.erase(key.hardware_keycode);
  }
  const ScanCode scan = ScanCodeOf(key.hardware_keycode);
  std::uint32_t bits = 1;  // repeat count
  bits |= (scan.code & 0xFFu) << 16;
  if (scan.extended) bits |= 1u << 24;
  // F10 without Alt is a system key but leaves this bit clear.
  if (system && altDown) bits |= 1u << 29;
  if (previouslyDown) bits |= 1u << 30;
  if (!press) bits |= 1u << 31;

  p::UINT message;
  if (press)
    message = system ? p::WM_SYSKEYDOWN : p::WM_KEYDOWN;
  else
    message = system ? p::WM_SYSKEYUP : p::WM_KEYUP;
  return p::MSG{0, message, vk, static_cast<p::LPARAM>(bits), key.time};
}

std::optional<p::MSG> InputTranslator::Translate(const GdkEvent& event) {
  switch (event.type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
      return Key(event.key);
    case GDK_BUTTON_PRESS: {
      const GdkEventButton& button = event.button;
      // The press is swallowed here, and the GDK_2BUTTON_PRESS event that follows supplies the
      // double-click message in its place.
      if (RepeatedAsMultiClick(button, GDK_2BUTTON_PRESS)) return std::nullopt;
      // MouseKeys gives the state before the press, so the pressed button is added: Control with
      // the left button gives 0x0008 | 0x0001 = 0x0009. The release below removes its button in
      // the same way.
      return ButtonMessage(PressMessage(button.button), button, MouseKeys(button.state) | ButtonMask(button.button));
    }
    case GDK_2BUTTON_PRESS: {
      const GdkEventButton& button = event.button;
      return ButtonMessage(DoubleClickMessage(button.button), button,
                           MouseKeys(button.state) | ButtonMask(button.button));
    }
    case GDK_BUTTON_RELEASE: {
      const GdkEventButton& button = event.button;
      return ButtonMessage(ReleaseMessage(button.button), button, MouseKeys(button.state) & ~ButtonMask(button.button));
    }
    case GDK_MOTION_NOTIFY: {
      const GdkEventMotion& motion = event.motion;
      return p::MSG{0, p::WM_MOUSEMOVE, MouseKeys(motion.state), PackPoint(motion.x, motion.y), motion.time};
    }
    case GDK_SCROLL:
      return Wheel(event.scroll);
    default:
      // A triple click's extra event included: its press was an ordinary
      // press, as the platform counts them.
      return std::nullopt;
  }
}

}  // namespace vercano::gtk
