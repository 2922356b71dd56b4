/*
 * Decides whether a string is an http or https address with a host, made of one word. The cheap
 * prefix and byte checks come first, and only what passes them is parsed by GLib.
 */
#include "vercano/gtk/WebLinks.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace vercano::gtk {
namespace {

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Bytes a desktop handler could take apart: the address must be one word.
bool HasSpaceOrControl(std::string_view uri) {
  return std::any_of(uri.begin(), uri.end(), [](char c) {
    // Without the cast, bytes from 0x80 up could be negative and count as control characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

}  // namespace

bool IsWebLink(std::string_view uri) {
  if (!StartsWithIgnoringCase(uri, "http://") && !StartsWithIgnoringCase(uri, "https://")) return false;
  if (HasSpaceOrControl(uri)) return false;
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* host = g_uri_get_host(parsed);
  const bool hasHost = host != nullptr && *host != '\0';
  g_uri_unref(parsed);
  return hasHost;
}

}  // namespace vercano::gtk
