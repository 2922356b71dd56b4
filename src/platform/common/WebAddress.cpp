/*
 * Takes an http or https address apart by hand and builds the Basic credentials value from the
 * parts. SplitWebAddress has IsWebAddress refuse other schemes, cuts out the authority, strips the
 * user information from its front and splits the remainder into host and port. Scheme and host are
 * lowered and a missing port is filled in, so SameServer can compare plain fields. No state is
 * kept between calls.
 */
#include "WebAddress.h"

#include <cctype>
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vercano::platform::detail {
namespace {

// Only text is lowered, so the prefix must come in lower case; a capital in it would never match.
bool StartsWithIgnoringCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lowerPrefix[i]) return false;
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  // Where char is signed, bytes from 0x80 up would be negative, which tolower does not accept;
  // hence the cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences as their bytes; a '%' not followed by two hex digits stays.
std::string PercentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%4" at the end stays as written, while "%41" becomes
    // 4 * 16 + 1 = 65, an 'A'.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      // Skips the digits just used, so the output is never decoded twice: "%2541" gives "%41".
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The port written after a host, or the scheme's own when there is none.
std::optional<unsigned> Port(std::string_view written, unsigned schemePort) {
  if (written.empty()) return schemePort;
  unsigned port = 0;
  for (char c : written) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so port is at most 655359 here and a long run of digits cannot wrap
    // round into the valid range.
    if (port > 65535) return std::nullopt;
  }
  return port;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // Three bytes fill 24 bits, read out as four 6-bit digits; missing bytes count as zero and
    // their digits become '='. "Ma" gives 0x4D6100, digits 19, 22 and 4, so "TWE=".
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kDigits[(group >> 18) & 63];
    text += kDigits[(group >> 12) & 63];
    text += left > 1 ? kDigits[(group >> 6) & 63] : '=';
    text += left > 2 ? kDigits[group & 63] : '=';
  }
  return text;
}

}  // namespace

bool IsWebAddress(std::string_view address) {
  return StartsWithIgnoringCase(address, "http://") || StartsWithIgnoringCase(address, "https://");
}

std::optional<TWebAddressParts> SplitWebAddress(std::string_view address) {
  if (!IsWebAddress(address)) return std::nullopt;
  TWebAddressParts parts;
  const std::size_t schemeEnd = address.find("://");
  parts.scheme = Lower(address.substr(0, schemeEnd));
  const std::size_t authorityStart = schemeEnd + 3;
  // With no path, query or fragment the search gives npos, which min turns into the address's
  // length.
  const std::size_t authorityEnd =
      std::min(address.find_first_of("/?#", authorityStart), address.size());
  std::string_view authority = address.substr(authorityStart, authorityEnd - authorityStart);

  // The user information ends at the authority's last '@': a password
  // may hold one of its own.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    const std::size_t colon = userInfo.find(':');
    // Split before decoding, so an encoded colon in the user name is not taken for the separator.
    // Without a colon the password stays unset, whereas "user:" sets an empty one.
    parts.user = PercentDecoded(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) parts.password = PercentDecoded(userInfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }

  std::string_view host = authority;
  std::string_view port;
  // A bracketed host has colons of its own, so the port is looked for only behind the bracket:
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  const std::optional<unsigned> number = Port(port, parts.scheme == "https" ? 443 : 80);
  if (!number) return std::nullopt;
  parts.host = Lower(host);
  parts.port = *number;

  // By now authority has lost its user information; the host's case and any written port stay as
  // they came.
  parts.withoutCredentials.assign(address.substr(0, authorityStart));
  parts.withoutCredentials += authority;
  parts.withoutCredentials += address.substr(authorityEnd);
  return parts;
}

// Relies on the normalised fields of SplitWebAddress: a written port 443 equals none under https.
// Hosts are compared as text, without a lookup.
bool SameServer(const TWebAddressParts& a, const TWebAddressParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string BasicAuthorization(const TWebAddressParts& address) {
  return "Basic " + Base64(address.user.value_or("") + ":" + address.password.value_or(""));
}

}  // namespace vercano::platform::detail
