// Path, file and text routines.
#include "vercano/platform/SysUtils.h"

#include <algorithm>
#include <array>

#include "SystemCalls.h"

namespace vercano::platform {

namespace {

constexpr std::array<unsigned char, 256> MakeUpperTable() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c);
  for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<unsigned char>(c - 0x20);
  table[0x9A] = 0x8A;  // s caron
  table[0x9C] = 0x8C;  // oe ligature
  table[0x9E] = 0x8E;  // z caron
  table[0xFF] = 0x9F;  // y diaeresis
  // Latin-1 small letters; 0xF7 is the division sign. 0xB5 (micro) and
  // 0xDF (sharp s) have no single-byte capital and stay.
  for (int c = 0xE0; c <= 0xFE; ++c)
    if (c != 0xF7) table[c] = static_cast<unsigned char>(c - 0x20);
  return table;
}

constexpr std::array<unsigned char, 256> kUpper = MakeUpperTable();

}  // namespace

AnsiString ExtractFilePath(const AnsiString& path) {
#if defined(_WIN32)
  const auto last = path.find_last_of("/\\:");
#else
  const auto last = path.rfind('/');
#endif
  return last == AnsiString::npos ? AnsiString() : path.substr(0, last + 1);
}

bool DirectoryExists(const AnsiString& dir) { return !dir.empty() && detail::IsDirectory(dir.c_str()); }

bool DeleteFile(const AnsiString& path) { return !path.empty() && detail::RemoveFile(path.c_str()); }

AnsiString AnsiUpperCase(std::string_view text) {
  AnsiString upper(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    upper[i] = static_cast<char>(kUpper[static_cast<unsigned char>(text[i])]);
  return upper;
}

unsigned char AnsiUpperChar(unsigned char c) { return kUpper[c]; }

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AnsiUpperChar(static_cast<unsigned char>(x)) ==
                  AnsiUpperChar(static_cast<unsigned char>(y));
         });
}

namespace {

// Where the authority that begins at from ends: at its path, query or
// fragment, or where the address itself ends in a text (a blank, a quote,
// an angle bracket, a control byte).
std::size_t AuthorityEnd(std::string_view text, std::size_t from) {
  for (std::size_t at = from; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '/' || c == '?' || c == '#' || c == '"' || c == '<' || c == '>' || c == '\'' ||
        c <= 0x20 || c == 0x7F) {
      return at;
    }
  }
  return text.size();
}

}  // namespace

AnsiString HidePasswords(std::string_view text) {
  static constexpr std::string_view kSchemeEnd = "://";
  static constexpr std::string_view kHidden = "***";
  AnsiString shown;
  shown.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t mark = text.find(kSchemeEnd); mark != std::string_view::npos;
       mark = text.find(kSchemeEnd, mark + kSchemeEnd.size())) {
    const std::size_t authority = mark + kSchemeEnd.size();
    const std::size_t end = AuthorityEnd(text, authority);
    // The user information ends at the authority's last '@': a password
    // with an '@' of its own is hidden whole.
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    if (at == std::string_view::npos) continue;
    const std::size_t userInfoEnd = authority + at;
    const std::size_t colon = text.substr(authority, at).find(':');
    if (colon == std::string_view::npos || colon + 1 == at) continue;  // no password
    const std::size_t password = authority + colon + 1;
    shown.append(text.substr(copied, password - copied)).append(kHidden);
    copied = userInfoEnd;
    mark = userInfoEnd;
  }
  shown.append(text.substr(copied));
  return shown;
}

}  // namespace vercano::platform
