// The display's key presses and clicks as the message hook sees them:
// real input through the X server (xdotool), each case's messages with
// their parameters in the Windows layout; Handled keeping GTK from the
// event; a held key's repeats.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/GtkTest.h"
#include "support/Desktop.h"
#include "support/HookRecorder.h"
#include "vercano/platform/Windows.h"

namespace vercano::gtktest {
namespace {

struct Expected {
  p::UINT message;
  p::WPARAM wParam;
  std::uint32_t lParam;
};

std::string Describe(const std::vector<p::MSG>& messages) {
  std::string text;
  char line[96];
  for (const p::MSG& msg : messages) {
    std::snprintf(line, sizeof line, "  message 0x%04X wParam 0x%02llX lParam 0x%08X\n", msg.message,
                  static_cast<unsigned long long>(msg.wParam), static_cast<std::uint32_t>(msg.lParam));
    text += line;
  }
  return text;
}

// Key lParam: repeat count 1, scan code, extended key, Alt held, key
// already down, released.
constexpr std::uint32_t KeyBits(unsigned scan, bool extended = false, bool alt = false, bool up = false) {
  return 1u | (scan << 16) | (extended ? 1u << 24 : 0) | (alt ? 1u << 29 : 0) | (up ? 3u << 30 : 0);
}
constexpr std::uint32_t Point(int x, int y) {
  return static_cast<std::uint32_t>(x) | (static_cast<std::uint32_t>(y) << 16);
}

constexpr p::UINT kRButtonUp = 0x0205;
constexpr p::UINT kMButtonUp = 0x0208;

struct InputCase {
  const char* name;
  // xdotool arguments; "WINDOW" stands for the window's id.
  std::vector<std::string> input;
  // The messages, in order (xdotool lets go of a combination's modifiers
  // first); with exactPrefix only these first ones are checked.
  std::vector<Expected> expected;
  bool exactPrefix = false;
};

const std::vector<InputCase>& Cases() {
  static const std::vector<InputCase> cases = {
      {"letter", {"key", "a"}, {{p::WM_KEYDOWN, 0x41, KeyBits(0x1E)}, {p::WM_KEYUP, 0x41, KeyBits(0x1E, false, false, true)}}},
      {"return", {"key", "Return"}, {{p::WM_KEYDOWN, 0x0D, KeyBits(0x1C)}, {p::WM_KEYUP, 0x0D, KeyBits(0x1C, false, false, true)}}},
      {"arrow is an extended key",
       {"key", "Left"},
       {{p::WM_KEYDOWN, 0x25, KeyBits(0x4B, true)}, {p::WM_KEYUP, 0x25, KeyBits(0x4B, true, false, true)}}},
      {"shifted punctuation keeps its key",
       {"key", "shift+semicolon"},
       {{p::WM_KEYDOWN, 0x10, KeyBits(0x2A)},
        {p::WM_KEYDOWN, 0xBA, KeyBits(0x27)},
        {p::WM_KEYUP, 0x10, KeyBits(0x2A, false, false, true)},
        {p::WM_KEYUP, 0xBA, KeyBits(0x27, false, false, true)}}},
      {"F10 is a system key",
       {"key", "F10"},
       {{p::WM_SYSKEYDOWN, 0x79, KeyBits(0x44)}, {p::WM_SYSKEYUP, 0x79, KeyBits(0x44, false, false, true)}}},
      {"Alt combination is a system key",
       {"key", "alt+x"},
       {{p::WM_SYSKEYDOWN, 0x12, KeyBits(0x38, false, true)}, {p::WM_SYSKEYDOWN, 0x58, KeyBits(0x2D, false, true)}},
       true},
      {"Control with Alt is ordinary typing",
       {"key", "ctrl+alt+x"},
       {{p::WM_KEYDOWN, 0x11, KeyBits(0x1D)}, {p::WM_KEYDOWN, 0x12, KeyBits(0x38)}, {p::WM_KEYDOWN, 0x58, KeyBits(0x2D)}},
       true},
      {"left click",
       {"mousemove", "--window", "WINDOW", "30", "20", "click", "1"},
       {{p::WM_LBUTTONDOWN, 0x0001, Point(30, 20)}, {p::WM_LBUTTONUP, 0x0000, Point(30, 20)}}},
      {"left click with Shift",
       {"mousemove", "--window", "WINDOW", "90", "40", "keydown", "shift", "click", "1", "keyup", "shift"},
       {{p::WM_KEYDOWN, 0x10, KeyBits(0x2A)},
        {p::WM_LBUTTONDOWN, 0x0005, Point(90, 40)},
        {p::WM_LBUTTONUP, 0x0004, Point(90, 40)},
        {p::WM_KEYUP, 0x10, KeyBits(0x2A, false, false, true)}}},
      {"right click",
       {"mousemove", "--window", "WINDOW", "150", "60", "click", "3"},
       {{p::WM_RBUTTONDOWN, 0x0002, Point(150, 60)}, {kRButtonUp, 0x0000, Point(150, 60)}}},
      {"middle click",
       {"mousemove", "--window", "WINDOW", "210", "80", "click", "2"},
       {{p::WM_MBUTTONDOWN, 0x0010, Point(210, 80)}, {kMButtonUp, 0x0000, Point(210, 80)}}},
      {"double click: the second press is the double click",
       {"mousemove", "--window", "WINDOW", "270", "100", "click", "--repeat", "2", "--delay", "60", "1"},
       {{p::WM_LBUTTONDOWN, 0x0001, Point(270, 100)},
        {p::WM_LBUTTONUP, 0x0000, Point(270, 100)},
        {p::WM_LBUTTONDBLCLK, 0x0001, Point(270, 100)},
        {p::WM_LBUTTONUP, 0x0000, Point(270, 100)}}},
  };
  return cases;
}

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    area_ = gtk_drawing_area_new();
    gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK | GDK_SCROLL_MASK);
    window_ = std::make_unique<TestWindow>(area_, 400, 200);
    ASSERT_TRUE(Focus(*window_));
  }

  std::vector<std::string> WithWindow(std::vector<std::string> args) const {
    for (std::string& arg : args)
      if (arg == "WINDOW") arg = window_->Xid();
    return args;
  }

  GtkWidget* area_ = nullptr;
  std::unique_ptr<TestWindow> window_;
};

TEST_F(InputTest, EachKeyAndButtonBecomesItsMessage) {
  HookRecorder recorder;
  for (const InputCase& input : Cases()) {
    SCOPED_TRACE(input.name);
    recorder.Clear();
    ASSERT_TRUE(Xdotool(WithWindow(input.input)));
    const std::size_t wanted = input.expected.size();
    ASSERT_TRUE(PumpUntil([&] { return recorder.Messages().size() >= wanted; })) << Describe(recorder.Messages());
    const std::vector<p::MSG>& seen = recorder.Messages();
    if (!input.exactPrefix) {
      EXPECT_EQ(seen.size(), wanted) << Describe(seen);
    }
    for (std::size_t i = 0; i < wanted && i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].message, input.expected[i].message) << "message " << i << "\n" << Describe(seen);
      EXPECT_EQ(seen[i].wParam, input.expected[i].wParam) << "message " << i << "\n" << Describe(seen);
      EXPECT_EQ(static_cast<std::uint32_t>(seen[i].lParam), input.expected[i].lParam)
          << "message " << i << "\n" << Describe(seen);
    }
    // Whatever came after the checked ones also reaches the hook before
    // the next case starts.
    PumpUntil([] { return false; }, std::chrono::milliseconds(50));
  }
}

TEST_F(InputTest, WheelTurnsBecomeWheelMessages) {
  HookRecorder recorder([](const p::MSG& msg) { return msg.message == p::WM_MOUSEWHEEL; });
  ASSERT_TRUE(Xdotool(WithWindow({"mousemove", "--window", "WINDOW", "40", "40", "click", "4"})));
  ASSERT_TRUE(PumpUntil([&] { return !recorder.Messages().empty(); }));
  EXPECT_EQ(static_cast<std::int16_t>(recorder.Messages().front().wParam >> 16), 120);
  recorder.Clear();
  ASSERT_TRUE(Xdotool({"click", "5"}));
  ASSERT_TRUE(PumpUntil([&] { return !recorder.Messages().empty(); }));
  EXPECT_EQ(static_cast<std::int16_t>(recorder.Messages().front().wParam >> 16), -120);
}

TEST(InputHandledTest, AMessageTheHookHandlesNeverReachesGtk) {
  VERCANO_SKIP_UNDER_THREAD_SANITIZER();  // the entry starts GIO's threads
  GtkWidget* entry = gtk_entry_new();
  TestWindow window(entry, 300, 40);
  gtk_widget_grab_focus(entry);
  ASSERT_TRUE(Focus(window));
  HookRecorder recorder;
  recorder.HandleWhen([](const p::MSG& msg) { return msg.message == p::WM_KEYDOWN && msg.wParam == 0x41; });
  ASSERT_TRUE(Xdotool({"key", "a", "b", "a", "c"}));
  ASSERT_TRUE(PumpUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "bc"; }))
      << "entry holds \"" << gtk_entry_get_text(GTK_ENTRY(entry)) << "\"";
  // The hook saw every press, handled or not.
  int downs = 0;
  for (const p::MSG& msg : recorder.Messages()) downs += msg.message == p::WM_KEYDOWN ? 1 : 0;
  EXPECT_EQ(downs, 4);
}

// Two presses of a key without a release between them, as the display
// reports a key held down: the second is a repeat.
TEST(InputRepeatTest, AHeldKeysRepeatsSayTheKeyWasDown) {
  TestWindow window(gtk_drawing_area_new(), 200, 100);
  HookRecorder recorder;
  GdkWindow* target = gtk_widget_get_window(window.Widget());
  GdkDisplay* display = gdk_window_get_display(target);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_a, &keys, &count));
  ASSERT_GT(count, 0);
  const auto keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_PRESS, GDK_KEY_PRESS, GDK_KEY_RELEASE, GDK_KEY_PRESS}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(target));
    event->key.keyval = GDK_KEY_a;
    event->key.hardware_keycode = keycode;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gdk_event_put(event);
    gdk_event_free(event);
  }
  ASSERT_TRUE(PumpUntil([&] { return recorder.Messages().size() >= 5; })) << Describe(recorder.Messages());
  const std::vector<p::MSG>& seen = recorder.Messages();
  const bool wasDown[] = {false, true, true, true, false};
  const p::UINT message[] = {p::WM_KEYDOWN, p::WM_KEYDOWN, p::WM_KEYDOWN, p::WM_KEYUP, p::WM_KEYDOWN};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(seen[i].message, message[i]) << i;
    EXPECT_EQ(seen[i].wParam, 0x41u) << i;
    EXPECT_EQ((static_cast<std::uint32_t>(seen[i].lParam) >> 30 & 1) != 0, wasDown[i]) << i << "\n" << Describe(seen);
  }
}

}  // namespace
}  // namespace vercano::gtktest
