// Path, file and text routines of the framework.
#pragma once

#include "vercano/platform/System.h"

namespace vercano::platform {

// The characters of path up to and including its last '/' (this
// platform's directory delimiter); empty when there is none. A backslash is
// an ordinary character.
AnsiString ExtractFilePath(const AnsiString& path);

// True only when dir names an existing directory; false for empty text.
bool DirectoryExists(const AnsiString& dir);

// Deletes the file when it can; true on success.
bool DeleteFile(const AnsiString& path);

// Per-byte upper-casing of code page 1252 text: same length, same
// positions.
AnsiString AnsiUpperCase(std::string_view text);

// Upper-case form of one code page 1252 byte.
unsigned char AnsiUpperChar(unsigned char c);

// True when a and b are the same text but for letter case (code page 1252).
bool SameText(std::string_view a, std::string_view b);

// text with the password of every address in it written as "***"
// ("http://user:***@host/"), everything else byte for byte as it stands.
// Every text that shows an address (failure causes, end reasons, the
// programs' output and logs) passes through here: a host's credentials
// are sent to its server and never shown.
AnsiString HidePasswords(std::string_view text);

}  // namespace vercano::platform
