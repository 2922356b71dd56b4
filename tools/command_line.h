// What the three programs share on their command lines: getopt_long run
// afresh, its faults worded as one line, and the --version text.
#pragma once

#include <getopt.h>

#include <string>
#include <string_view>

#ifndef VERCANO_VERSION
#error "VERCANO_VERSION comes from project(VERSION); link vercano-tool-support"
#endif

namespace vercano::tools {

// getopt_long keeps its place in globals: start each parse from the
// beginning, and leave the wording of faults to OptionFault.
inline void StartOptionParse() {
  optind = 0;
  opterr = 0;
}

// The fault getopt_long reported by returning '?' or ':' (an option
// string starting with ':') for the long options in table, as one line:
// "unknown option --fast", "--port needs a value", "--gui takes no
// value", "ambiguous option --c (--cycles, --cgi)".
inline std::string OptionFault(int found, char* const* argv, const option* table) {
  const std::string given = argv[optind - 1];
  if (!given.starts_with("--")) {
    const std::string name = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : given;
    return found == ':' ? name + " needs a value" : "unknown option " + name;
  }
  const std::string name = given.substr(0, given.find('='));
  if (found == ':') return name + " needs a value";
  if (optopt != 0) return name + " takes no value";
  std::string candidates;
  int matches = 0;
  for (const option* entry = table; entry->name != nullptr; ++entry) {
    if (std::string_view(entry->name).starts_with(std::string_view(name).substr(2))) {
      candidates += (matches++ == 0 ? "--" : ", --") + std::string(entry->name);
    }
  }
  if (matches > 1) return "ambiguous option " + name + " (" + candidates + ")";
  return "unknown option " + name;
}

// The first line names the program, the package and its version (the
// form help2man reads); then the licence.
inline std::string VersionText(std::string_view program) {
  return std::string(program) + " (Vercano) " VERCANO_VERSION "\n"
         "Copyright (c) The Vercano authors. Licensed under the MIT licence.\n";
}

}  // namespace vercano::tools
