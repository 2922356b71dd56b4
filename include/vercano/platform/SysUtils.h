// Path, file and text routines of the framework.
#pragma once

#include "vercano/Standard.h"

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

// The path of name in this process's private directory: made on first
// use with mode 0700 under $XDG_RUNTIME_DIR (else the temporary
// directory), under a name no other process gets, and removed with every
// file in it at the application's shutdown (TApplication::Shutdown; a later
// call makes a new one). For the page and image files of a host, which
// must not clash with another user's or another running copy's. The file
// itself is not made. name is a plain file name (no '/'); raises
// Exception for anything else, and when the directory cannot be made.
// Any thread.
AnsiString PrivateFile(const AnsiString& name);
// The private directory itself, made if need be.
AnsiString PrivateDirectoryPath();

// Per-byte upper-casing of code page 1252 text: same length, same
// positions.
AnsiString AnsiUpperCase(std::string_view text);

// Upper-case form of one code page 1252 byte.
unsigned char AnsiUpperChar(unsigned char c);

// True when a and b are the same text but for letter case (code page 1252).
bool SameText(std::string_view a, std::string_view b);

}  // namespace vercano::platform
