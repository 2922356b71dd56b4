// Hiding the passwords of addresses in a text. The input makes a text with
// one address that carries a known password, the fuzzer choosing the text
// around it, the user name and the rest of the authority: the password
// must not survive, hiding twice must change nothing more, and a text
// without "://" must come back byte for byte.
//
// Input: four parts separated by zero bytes: the text before the address,
// its user name, its host (with any port) and the text after it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vercano/platform/SysUtils.h"

namespace {

constexpr std::string_view kSecret = "S3cr3tPw";

[[noreturn]] void Fail(const char* what, const std::string& text, const std::string& shown) {
  std::fprintf(stderr, "%s\ntext:  %s\nshown: %s\n", what, text.c_str(), shown.c_str());
  std::abort();
}

// A part of the authority: none of the bytes that end it or split it.
std::string AuthorityPart(std::string_view part) {
  std::string kept;
  for (const char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) continue;
    if (std::string_view("/?#@:\"'<>").find(c) != std::string_view::npos) continue;
    kept += c;
  }
  return kept;
}

// Free text, without the password itself (it may show outside an address).
std::string FreeText(std::string_view part) {
  std::string kept(part);
  for (std::size_t at; (at = kept.find(kSecret)) != std::string::npos;) kept.erase(at, 1);
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::array<std::string_view, 4> parts{};
  std::string_view rest = input;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t end = i + 1 < parts.size() ? rest.find('\0') : std::string_view::npos;
    parts[i] = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }

  const std::string plain(input);
  if (plain.find("://") == std::string::npos && vercano::platform::HidePasswords(plain) != plain) {
    Fail("a text without an address changed", plain, vercano::platform::HidePasswords(plain));
  }

  const std::string text = FreeText(parts[0]) + "http://" + FreeText(AuthorityPart(parts[1])) + ":" +
                           std::string(kSecret) + "@" + FreeText(AuthorityPart(parts[2])) + "/" + FreeText(parts[3]);
  const std::string shown = vercano::platform::HidePasswords(text);
  if (shown.find(kSecret) != std::string::npos) Fail("the password survived", text, shown);
  if (vercano::platform::HidePasswords(shown) != shown) Fail("hiding twice changed the text", text, shown);
  return 0;
}
