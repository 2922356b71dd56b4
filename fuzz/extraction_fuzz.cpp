// Any bytes as a CGI reply. Each of the three fields must come out as
// "#ERROR" or as the bytes that follow the first case-insensitive
// occurrence of its opening marker, ending right before a closing marker;
// and it must equal the rule spelled out the plain way (an upper-cased copy
// searched with std::string::find), which the fast search must not change.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vercano/Hilo.h"
#include "vercano/platform/SysUtils.h"

namespace {

namespace p = vercano::platform;

struct Field {
  const char* name;
  p::AnsiString (*extract)(const p::AnsiString&);
  std::string_view open;
  std::string_view close;
};

constexpr std::string_view kError = "#ERROR";

const Field kFields[] = {
    {"link", &vercano::THilo::SacarLink, "<A HREF=\"", "\">"},
    {"image", &vercano::THilo::SacarImagen, "<IMG SRC=\"", "\""},
    {"alternate text", &vercano::THilo::SacarAlterna, " ALT=\"", "\""},
};

[[noreturn]] void Fail(const Field& field, const char* what, const std::string& result) {
  std::fprintf(stderr, "%s: %s (result of %zu bytes: \"%.200s\")\n", field.name, what,
               result.size(), result.c_str());
  std::abort();
}

void Check(const std::string& reply, const std::string& upper, const Field& field) {
  const std::string result = field.extract(reply);
  const std::size_t start = upper.find(field.open);

  if (result != kError) {
    if (start == std::string::npos) Fail(field, "a value from a reply without its opening marker", result);
    const std::size_t value = start + field.open.size();
    if (reply.compare(value, result.size(), result) != 0) {
      Fail(field, "not the bytes right after the first opening marker", result);
    }
    if (upper.compare(value + result.size(), field.close.size(), field.close) != 0) {
      Fail(field, "the value does not end at a closing marker", result);
    }
  }

  std::string expected(kError);
  if (start != std::string::npos) {
    const std::size_t value = start + field.open.size();
    const std::size_t end = upper.find(field.close, value);
    if (end != std::string::npos) expected = reply.substr(value, end - value);
  }
  if (result != expected) Fail(field, "differs from the plain search", result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const std::string upper = p::AnsiUpperCase(reply);
  if (upper.size() != reply.size()) std::abort();
  for (const Field& field : kFields) Check(reply, upper, field);
  return 0;
}
