// Path, file and text routines of the framework.
#pragma once

#include "vercano/Export.h"

#include <functional>
#include <string>
#include <string_view>

#include "vercano/platform/System.h"

#include "vercano/platform/SystemNamesBegin.h"

namespace vercano::platform {

// The characters of path up to and including its last '/' (this
// platform's directory delimiter; on Windows also '\\' and the drive's
// ':'); empty when there is none. Elsewhere a backslash is an ordinary
// character.
VERCANO_PLATFORM_API AnsiString ExtractFilePath(const AnsiString& path);

// True only when dir names an existing directory; false for empty text.
VERCANO_PLATFORM_API bool DirectoryExists(const AnsiString& dir);

// Deletes the file when it can; true on success.
VERCANO_PLATFORM_API bool DeleteFile(const AnsiString& path);
#if defined(_WIN32)
// The name a host's call takes where <windows.h> makes DeleteFile a macro.
inline bool DeleteFileA(const AnsiString& path) { return DeleteFile(path); }
#endif

// The path of name in this process's private directory: made on first
// use with mode 0700 under $XDG_RUNTIME_DIR (else the temporary
// directory), under a name no other process gets, and removed with every
// file in it at the application's shutdown (TApplication::Shutdown; a later
// call makes a new one). For the page and image files of a host, which
// must not clash with another user's or another running copy's. The file
// itself is not made. name is a plain file name (no '/'); raises
// Exception for anything else, and when the directory cannot be made.
// Any thread.
VERCANO_PLATFORM_API AnsiString PrivateFile(const AnsiString& name);
// The private directory itself, made if need be.
VERCANO_PLATFORM_API AnsiString PrivateDirectoryPath();

// Per-byte upper-casing of code page 1252 text: same length, same
// positions.
VERCANO_PLATFORM_API AnsiString AnsiUpperCase(std::string_view text);

// Upper-case form of one code page 1252 byte.
VERCANO_PLATFORM_API unsigned char AnsiUpperChar(unsigned char c);

// True when a and b are the same text but for letter case (code page 1252).
VERCANO_PLATFORM_API bool SameText(std::string_view a, std::string_view b);

// Where the libraries' own failure reports go: a host's handler that
// raised, a link that could not be opened, a browser rule that failed. The
// default writes each report as one line on stderr, its control bytes and
// bytes that are not UTF-8 written as \xHH (a report may carry a banner
// server's text, which must not reach the user's terminal as commands).
using TFailureSink = std::function<void(const std::string& report)>;

// Replaces the sink and returns the one it replaces; an empty sink brings
// back the default. Any thread; a report in progress finishes with the
// sink it started with.
VERCANO_PLATFORM_API TFailureSink SetFailureSink(TFailureSink sink);

// Hands one report, a line without its end, to the sink, the password of
// any address in it written as "***" (see HidePasswords). Any thread. What
// the sink raises is dropped: a failure report never fails its caller.
VERCANO_PLATFORM_API void ReportFailure(const std::string& report);

// The text with control bytes and bytes that are not part of valid UTF-8
// written as \xHH, so that it prints as one plain line.
VERCANO_PLATFORM_API std::string PrintableLine(std::string_view text);

// text with the password of every address in it written as "***"
// ("http://user:***@host/"), everything else byte for byte as it stands.
// Every text that shows an address (failure causes, end reasons, the
// programs' output and logs) passes through here: a host's credentials
// are sent to its server and never shown.
VERCANO_PLATFORM_API AnsiString HidePasswords(std::string_view text);

}  // namespace vercano::platform

#include "vercano/platform/SystemNamesEnd.h"
