// The demo's terminal input: raw terminal bytes (keys, escape sequences,
// SGR mouse reports, also split over reads) to input events, and input
// events to the window messages posted to the application.
#include <ostream>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "demo/input.h"

namespace vercano::demo {
namespace {

namespace p = platform;
using Kind = InputEvent::Kind;

// Runs two tables of cases: byte strings fed to InputParser and compared with the events it
// returns, and single events passed to ToWindowMessage and compared with the message's three
// fields. The small builders from here to Quit serve both, as expected results in the first table
// and as input in the second. They start from a default InputEvent and set only what matters, so a
// plain key relies on the default kind. Within a parse case all reads go to one parser in order,
// because an unfinished sequence has to survive from one Feed to the next.
InputEvent Key(std::uint32_t key, char text = 0) {
  InputEvent e;
  e.key = key;
  e.text = text;
  return e;
}
// Assigns all three modifiers, so flags set earlier on the event are overwritten. Alt also
// replaces the kind with SysKey whatever it was before, so passing alt with a mouse event would
// turn it into a key event.
InputEvent With(InputEvent e, bool shift, bool control = false, bool alt = false) {
  e.shift = shift;
  e.control = control;
  e.alt = alt;
  if (alt) e.kind = Kind::SysKey;
  return e;
}
// Positions count from zero while the terminal's reports count from one: the report 10;5 is
// expected here as x 9, y 4.
InputEvent Mouse(Kind kind, MouseButton button, int x, int y) {
  InputEvent e;
  e.kind = kind;
  e.button = button;
  e.x = x;
  e.y = y;
  return e;
}
// Left is passed only because Mouse needs a button; the direction is carried by wheelUp.
InputEvent Wheel(bool up, int x, int y) {
  InputEvent e = Mouse(Kind::Wheel, MouseButton::Left, x, y);
  e.wheelUp = up;
  return e;
}
// The text tells the two ways of quitting apart: 'q' for the letter, 0 for Ctrl+C.
InputEvent Quit(char text) {
  InputEvent e;
  e.kind = Kind::Quit;
  e.text = text;
  return e;
}

// The split of the bytes into reads is part of the case, since each string is one Feed call. The
// name becomes part of the test's name, so it must be unique in the table and hold only letters,
// digits or underscores.
struct ParseCase {
  const char* name;
  std::vector<std::string> reads;  // fed one after the other
  bool flush;                      // then a quiet spell
  std::vector<InputEvent> expected;
  // Named in test listings by its case name, not by its bytes.
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class ParseInput : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseInput, GivesTheEvents) {
  const ParseCase& c = GetParam();
  InputParser parser;
  std::vector<InputEvent> events;
  for (const std::string& read : c.reads) {
    const auto some = parser.Feed(read);
    events.insert(events.end(), some.begin(), some.end());
  }
  if (c.flush) {
    const auto rest = parser.Flush();
    events.insert(events.end(), rest.begin(), rest.end());
  }
  // Must stop the test on a mismatch, because the loop below indexes both lists by the size of the
  // first.
  ASSERT_EQ(events.size(), c.expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i], c.expected[i]) << "event " << i << ": " << Describe(events[i]) << " expected "
                                        << Describe(c.expected[i]);
  }
  // Checked only after a flush: without one, a lone escape may rightly still be held back, waiting
  // for the rest of a sequence.
  EXPECT_FALSE(c.flush && parser.Pending());
}

// In mouse reports the first number joins button and modifiers: 0, 1 and 2 are left, middle and
// right, 4 adds shift, 16 control, 32 motion and 64 the wheel, so 16 is a left press with control.
// A final M is a press, m a release. In arrow sequences the modifier is one more than its bits: 5
// is 1 + 4 for control, 3 is 1 + 2 for alt. A cut sequence is not lost after a quiet spell; its
// bytes come out as separate keys.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseInput,
    testing::Values(
        ParseCase{"Letter", {"a"}, false, {Key('A', 'a')}},
        ParseCase{"CapitalLetter", {"A"}, false, {With(Key('A', 'A'), true)}},
        ParseCase{"Digit", {"5"}, false, {Key('5', '5')}},
        ParseCase{"Space", {" "}, false, {Key(vk::Space, ' ')}},
        ParseCase{"EnterAndLineFeed", {"\r\n"}, false, {Key(vk::Return), Key(vk::Return)}},
        ParseCase{"Backspace", {"\x7f"}, false, {Key(vk::Back)}},
        ParseCase{"Tab", {"\t"}, false, {Key(vk::Tab)}},
        ParseCase{"ControlLetter", {"\x01"}, false, {With(Key('A'), false, true)}},
        ParseCase{"ShiftedSymbol", {"!"}, false, {With(Key('1', '!'), true)}},
        ParseCase{"Punctuation", {","}, false, {Key(0xBC, ',')}},
        ParseCase{"QuitKey", {"q"}, false, {Quit('q')}},
        ParseCase{"ControlC", {"\x03"}, false, {Quit(0)}},
        ParseCase{"Arrow", {"\x1b[A"}, false, {Key(vk::Up)}},
        ParseCase{"ArrowWithControl", {"\x1b[1;5C"}, false, {With(Key(vk::Right), false, true)}},
        ParseCase{"ArrowWithAlt", {"\x1b[1;3D"}, false, {With(Key(vk::Left), false, false, true)}},
        ParseCase{"ApplicationArrow", {"\x1bOB"}, false, {Key(vk::Down)}},
        ParseCase{"Delete", {"\x1b[3~"}, false, {Key(vk::Delete)}},
        ParseCase{"PageDown", {"\x1b[6~"}, false, {Key(vk::Next)}},
        ParseCase{"F1", {"\x1bOP"}, false, {Key(vk::F1)}},
        ParseCase{"F5", {"\x1b[15~"}, false, {Key(vk::F1 + 4)}},
        ParseCase{"F12", {"\x1b[24~"}, false, {Key(vk::F1 + 11)}},
        ParseCase{"BackTab", {"\x1b[Z"}, false, {With(Key(vk::Tab), true)}},
        ParseCase{"LoneEscapeWaits", {"\x1b"}, false, {}},
        ParseCase{"LoneEscapeAfterQuiet", {"\x1b"}, true, {Key(vk::Escape)}},
        ParseCase{"CutSequenceAfterQuiet", {"\x1b["}, true, {Key(vk::Escape), Key(0xDB, '[')}},
        ParseCase{"AltLetter", {"\x1b" "a"}, false, {With(Key('A', 'a'), false, false, true)}},
        ParseCase{"AltQDoesNotQuit", {"\x1bq"}, false, {With(Key('Q', 'q'), false, false, true)}},
        ParseCase{"LeftPress", {"\x1b[<0;10;5M"}, false, {Mouse(Kind::MouseDown, MouseButton::Left, 9, 4)}},
        ParseCase{"LeftRelease", {"\x1b[<0;10;5m"}, false, {Mouse(Kind::MouseUp, MouseButton::Left, 9, 4)}},
        ParseCase{"RightPress", {"\x1b[<2;1;1M"}, false, {Mouse(Kind::MouseDown, MouseButton::Right, 0, 0)}},
        ParseCase{"MiddlePress", {"\x1b[<1;3;4M"}, false, {Mouse(Kind::MouseDown, MouseButton::Middle, 2, 3)}},
        ParseCase{"ShiftLeftPress",
                  {"\x1b[<4;2;2M"},
                  false,
                  {With(Mouse(Kind::MouseDown, MouseButton::Left, 1, 1), true)}},
        ParseCase{"ControlLeftPress",
                  {"\x1b[<16;2;2M"},
                  false,
                  {With(Mouse(Kind::MouseDown, MouseButton::Left, 1, 1), false, true)}},
        ParseCase{"WheelUp", {"\x1b[<64;5;6M"}, false, {Wheel(true, 4, 5)}},
        ParseCase{"WheelDown", {"\x1b[<65;5;6M"}, false, {Wheel(false, 4, 5)}},
        ParseCase{"MotionIgnored", {"\x1b[<32;5;6M"}, false, {}},
        ParseCase{"BadPositionIgnored", {"\x1b[<0;0;5M", "a"}, false, {Key('A', 'a')}},
        ParseCase{"PressSplitOverReads",
                  {"\x1b[<0;1", "2;3", "4M"},
                  false,
                  {Mouse(Kind::MouseDown, MouseButton::Left, 11, 33)}},
        ParseCase{"ArrowSplitOverReads", {"\x1b", "[", "B"}, false, {Key(vk::Down)}},
        ParseCase{"SeveralInOneRead",
                  {"ab\x1b[Bq"},
                  false,
                  {Key('A', 'a'), Key('B', 'b'), Key(vk::Down), Quit('q')}},
        ParseCase{"UnknownSequenceSkipped", {"\x1b[99x", "z"}, false, {Key('Z', 'z')}},
        ParseCase{"Utf8CharacterIsOneKey", {"\xc3\xb1"}, false, {Key(vk::Oem)}},
        ParseCase{"Utf8CharacterSplit", {"\xc3", "\xb1"}, false, {Key(vk::Oem)}}),
    [](const testing::TestParamInfo<ParseCase>& param) { return std::string(param.param.name); });

// The 200 digits never bring a final byte, so the parser has to give up within this one call and
// return at least one event instead of collecting for ever.
TEST(ParseInput, NoiseWithoutEndIsDropped) {
  InputParser parser;
  EXPECT_TRUE(parser.Feed("\x1b[" + std::string(200, '1')).size() >= 1);
  // What follows the noise is read as usual.
  const auto events = parser.Feed("\x1b[A");
  // Guards the call to back() below. Only the last event is compared, so remains of the noise may
  // come before the arrow.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), Key(vk::Up));
}

// An empty expected value means that the event gives no window message at all.
struct MessageCase {
  const char* name;
  InputEvent event;
  std::optional<WindowMessage> expected;
  // Named in test listings by its case name, not by its bytes.
  friend void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }
};

class PostedMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(PostedMessage, IsTheWindowMessageOfTheInput) {
  const MessageCase& c = GetParam();
  const auto message = ToWindowMessage(c.event);
  // Once both sides agree on having a value, the return below covers the case where both are
  // empty, and the later lines can dereference both.
  ASSERT_EQ(message.has_value(), c.expected.has_value());
  if (!message) return;
  EXPECT_EQ(message->message, c.expected->message);
  EXPECT_EQ(message->wParam, c.expected->wParam);
  EXPECT_EQ(message->lParam, c.expected->lParam);
}

// lParam packs the position as y in the high word and x in the low one: 300, 70 becomes (70 << 16)
// | 300. wParam of a press joins the button with its modifiers: 0x0005 is left 1 + shift 4, 0x000A
// is right 2 + control 8. A release has 0 there, as the button is no longer down. The wheel's step
// sits in the high word, 120 for up and 0xFF88, which is -120 in 16 bits, for down. For an alt
// key, bit 29 is set beside the repeat count of 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, PostedMessage,
    testing::Values(
        MessageCase{"Key", Key('A', 'a'), WindowMessage{p::WM_KEYDOWN, 'A', 1}},
        MessageCase{"AltKey", With(Key('X', 'x'), false, false, true),
                    WindowMessage{p::WM_SYSKEYDOWN, 'X', 1 | (1 << 29)}},
        MessageCase{"LeftPress", Mouse(Kind::MouseDown, MouseButton::Left, 9, 4),
                    WindowMessage{p::WM_LBUTTONDOWN, 0x0001, (4 << 16) | 9}},
        MessageCase{"ShiftLeftPress", With(Mouse(Kind::MouseDown, MouseButton::Left, 300, 70), true),
                    WindowMessage{p::WM_LBUTTONDOWN, 0x0005, (70 << 16) | 300}},
        MessageCase{"ControlRightPress", With(Mouse(Kind::MouseDown, MouseButton::Right, 1, 2), false, true),
                    WindowMessage{p::WM_RBUTTONDOWN, 0x000A, (2 << 16) | 1}},
        MessageCase{"MiddlePress", Mouse(Kind::MouseDown, MouseButton::Middle, 0, 0),
                    WindowMessage{p::WM_MBUTTONDOWN, 0x0010, 0}},
        MessageCase{"LeftRelease", Mouse(Kind::MouseUp, MouseButton::Left, 3, 3),
                    WindowMessage{p::WM_LBUTTONUP, 0, (3 << 16) | 3}},
        MessageCase{"WheelUp", Wheel(true, 1, 1), WindowMessage{p::WM_MOUSEWHEEL, 120u << 16, (1 << 16) | 1}},
        MessageCase{"WheelDown", Wheel(false, 1, 1), WindowMessage{p::WM_MOUSEWHEEL, 0xFF88u << 16, (1 << 16) | 1}},
        MessageCase{"QuitIsNotPosted", Quit('q'), std::nullopt}),
    [](const testing::TestParamInfo<MessageCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vercano::demo
