// Path, file and text routines of the framework.
#pragma once

#include "vercano/platform/System.h"

#include "vercano/platform/SystemNamesBegin.h"

namespace vercano::platform {

// The characters of path up to and including its last '/' (this
// platform's directory delimiter; on Windows also '\\' and the drive's
// ':'); empty when there is none. Elsewhere a backslash is an ordinary
// character.
AnsiString ExtractFilePath(const AnsiString& path);

// True only when dir names an existing directory; false for empty text.
bool DirectoryExists(const AnsiString& dir);

// Deletes the file when it can; true on success.
bool DeleteFile(const AnsiString& path);
#if defined(_WIN32)
// The name a host's call takes where <windows.h> makes DeleteFile a macro.
inline bool DeleteFileA(const AnsiString& path) { return DeleteFile(path); }
#endif

// Per-byte upper-casing of code page 1252 text: same length, same
// positions.
AnsiString AnsiUpperCase(std::string_view text);

// Upper-case form of one code page 1252 byte.
unsigned char AnsiUpperChar(unsigned char c);

// True when a and b are the same text but for letter case (code page 1252).
bool SameText(std::string_view a, std::string_view b);

}  // namespace vercano::platform

#include "vercano/platform/SystemNamesEnd.h"
