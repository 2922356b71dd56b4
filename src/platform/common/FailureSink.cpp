// The libraries' failure reports: one replaceable sink, stderr by default.
#include <cstdio>
#include <mutex>
#include <utility>

#include "NeverDestroyed.h"
#include "vercano/platform/SysUtils.h"

namespace vercano::platform {

namespace {

struct SinkState {
  std::mutex lock;
  TFailureSink sink;  // empty: the default
};

// Never destroyed: a worker may still report while the process exits.
SinkState& State() {
  static detail::NeverDestroyed<SinkState> state;
  return state.get();
}

void WriteToStderr(const std::string& report) {
  const std::string line = PrintableLine(report) + '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The length of the valid UTF-8 sequence at the start of text, 0 if none.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string PrintableLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      line += static_cast<char>(c);
      ++i;
      continue;
    }
    if (const std::size_t length = c >= 0x80 ? Utf8SequenceLength(text.substr(i)) : 0; length > 0) {
      line.append(text.substr(i, length));
      i += length;
      continue;
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    line += "\\x";
    line += digits[c >> 4];
    line += digits[c & 0x0F];
    ++i;
  }
  return line;
}

TFailureSink SetFailureSink(TFailureSink sink) {
  SinkState& state = State();
  const std::lock_guard guard(state.lock);
  return std::exchange(state.sink, std::move(sink));
}

void ReportFailure(const std::string& report) {
  TFailureSink sink;
  {
    SinkState& state = State();
    const std::lock_guard guard(state.lock);
    sink = state.sink;
  }
  // Called unlocked: a sink may report, or replace itself, in turn.
  try {
    // A report may name an address (a link, a page): its password is
    // never shown, whichever sink takes it.
    const std::string shown = HidePasswords(report);
    if (sink) {
      sink(shown);
    } else {
      WriteToStderr(shown);
    }
  } catch (...) {
  }
}

}  // namespace vercano::platform
