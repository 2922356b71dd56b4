#include "LocalServices.h"

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include "GObjectRef.h"

namespace vercano::gtk {
namespace {

// WebKit hands the blocker addresses in their canonical form: a numeric
// IPv4 host in dotted decimal whatever way the page wrote it (2130706433,
// 0x7f.1, 127.1), IPv6 compressed in lower case, names in lower case. The
// blocker's expressions know no alternatives, so each range is a rule.
constexpr std::string_view kAnyScheme = "^[a-z]+://([^/@]*@)?";
constexpr std::string_view kTwoOctets = "[0-9]+\\.[0-9]+[:/]";
constexpr std::string_view kThreeOctets = "[0-9]+\\.[0-9]+\\.[0-9]+[:/]";

struct LocalHosts {
  std::string_view start;  // the host's first characters, as a blocker expression
  std::string_view rest;   // what follows, up to the port or path
};

constexpr LocalHosts kLocalHosts[] = {
    {"localhost\\.?", "[:/]"},
    {"[^/@:]*\\.localhost\\.?", "[:/]"},
    {"127\\.", kThreeOctets},  // loopback
    {"0\\.", kThreeOctets},    // unspecified ("this network")
    {"10\\.", kThreeOctets},
    {"172\\.1[6-9]\\.", kTwoOctets},
    {"172\\.2[0-9]\\.", kTwoOctets},
    {"172\\.3[01]\\.", kTwoOctets},
    {"192\\.168\\.", kTwoOctets},
    {"169\\.254\\.", kTwoOctets},  // link-local
    // 0::/16: ::1, ::, the IPv4-mapped and -compatible forms of every
    // IPv4 address; nothing public starts with a zero group.
    {"\\[::", ""},
    {"\\[0:", ""},
    {"\\[f[cd][0-9a-f][0-9a-f]:", ""},  // unique local, fc00::/7
    {"\\[fe[89ab][0-9a-f]:", ""},       // link-local, fe80::/10
};

// A blocker expression that matches exactly text.
std::string LiteralPattern(std::string_view text) {
  std::string pattern;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string JsonEscaped(std::string_view expression) {
  std::string escaped;
  for (const char c : expression) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string Rule(std::string_view expression, std::string_view action) {
  return R"({"trigger": {"url-filter": ")" + JsonEscaped(expression) + R"("}, "action": {"type": ")" +
         std::string(action) + "\"}}";
}

// An IPv6 host as WebKit writes it (compressed), other hosts as they are.
std::string CanonicalHost(const std::string& host) {
  if (host.find(':') == std::string::npos) return host;
  GObjectRef<GInetAddress> address(g_inet_address_new_from_string(host.c_str()));
  if (!address) return "[" + host + "]";
  GCharsRef text(g_inet_address_to_string(address.get()));
  return "[" + std::string(text.get()) + "]";
}

}  // namespace

std::string OwnOrigin(const std::string& address) {
  const std::unique_ptr<GUri, decltype(&g_uri_unref)> parsed(g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr),
                                                             &g_uri_unref);
  if (!parsed) return {};
  const std::string scheme = Lower(g_uri_get_scheme(parsed.get()));
  const char* host = g_uri_get_host(parsed.get());
  if ((scheme != "http" && scheme != "https") || host == nullptr || *host == '\0') return {};
  std::string origin = scheme + "://" + CanonicalHost(Lower(host));
  const int port = g_uri_get_port(parsed.get());
  if (port > 0 && port != (scheme == "http" ? 80 : 443)) origin += ":" + std::to_string(port);
  return origin;
}

std::string LocalServicesRuleSource(const std::string& ownOrigin) {
  std::string rules = "[";
  for (const LocalHosts& hosts : kLocalHosts) {
    rules += Rule(std::string(kAnyScheme) + std::string(hosts.start) + std::string(hosts.rest), "block") + ",";
  }
  if (!ownOrigin.empty()) {
    // The origin and nothing longer: its host followed by its path, so
    // another port of the same host stays blocked. The same server's
    // WebSockets too.
    const std::size_t schemeEnd = ownOrigin.find("://");
    const std::string scheme = ownOrigin.substr(0, schemeEnd);
    const std::string hostAndPort = LiteralPattern(ownOrigin.substr(schemeEnd + 3)) + "/";
    for (const std::string& allowed : {scheme, std::string(scheme == "https" ? "wss" : "ws")})
      rules += Rule("^" + allowed + "://([^/@]*@)?" + hostAndPort, "ignore-previous-rules") + ",";
  }
  rules.back() = ']';
  return rules;
}

}  // namespace vercano::gtk
