// The hand-off of link and alternate text into the host's buffers, with
// buffers of every size from 0 bytes up. Each buffer is a heap block of
// exactly its size, so AddressSanitizer stops at the first byte written
// past its end. The bytes written must be what the buffers' contract
// promises: the text cut to fit, then (alternate text) as much of CR LF as
// fits, then a zero byte; nothing after that is touched.
//
// Input: two bytes of link buffer size, two of alternate-text buffer size
// (each 0..1023), one byte where the rest splits into link and alternate
// text, then the texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vercano/Hilo.h"

namespace {

constexpr char kUntouched = '\x5A';

struct HostBuffer {
  explicit HostBuffer(std::size_t size) : bytes(new char[size]), length(size) {
    std::memset(bytes.get(), kUntouched, size);
  }
  std::span<char> Span() { return {bytes.get(), length}; }
  std::unique_ptr<char[]> bytes;
  std::size_t length;
};

[[noreturn]] void Fail(const char* which, const char* what, std::size_t size, std::size_t at) {
  std::fprintf(stderr, "%s buffer of %zu bytes: %s at byte %zu\n", which, size, what, at);
  std::abort();
}

// What the buffer must hold: text cut first, then tail, then a zero byte.
std::string Expected(std::size_t size, std::string_view text, std::string_view tail) {
  if (size == 0) return {};
  const std::size_t room = size - 1;
  const std::size_t tailLength = std::min(tail.size(), room);
  const std::size_t textLength = std::min(text.size(), room - tailLength);
  std::string bytes(text.substr(0, textLength));
  bytes.append(tail.substr(0, tailLength));
  bytes.push_back('\0');
  return bytes;
}

void Verify(const char* which, HostBuffer& buffer, const std::string& expected) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (buffer.bytes[i] != expected[i]) Fail(which, "wrong byte", buffer.length, i);
  }
  for (std::size_t i = expected.size(); i < buffer.length; ++i) {
    if (buffer.bytes[i] != kUntouched) Fail(which, "byte after the zero byte written", buffer.length, i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::size_t linkSize = (data[0] | (data[1] << 8)) & 0x3FF;
  const std::size_t altSize = (data[2] | (data[3] << 8)) & 0x3FF;
  const std::string_view rest(reinterpret_cast<const char*>(data + 5), size - 5);
  const std::size_t split = std::min<std::size_t>(data[4] * 4u, rest.size());
  const std::string link(rest.substr(0, split));
  const std::string alt(rest.substr(split));

  HostBuffer linkBuffer(linkSize);
  HostBuffer altBuffer(altSize);
  vercano::THilo::CopiarLink(linkBuffer.Span(), link);
  vercano::THilo::CopiarAlterna(altBuffer.Span(), alt);
  Verify("link", linkBuffer, Expected(linkSize, link, {}));
  Verify("alternate-text", altBuffer, Expected(altSize, alt, "\r\n"));
  return 0;
}
