// The bytes of the settings file's single line and back.
//
// The file is 8-bit text in the system code page. A folder name with a
// character that code page cannot hold is written as UTF-8 behind a UTF-8
// byte-order mark instead, so every folder survives the round trip while
// files written in the code page still read as before.
#pragma once

#include <string>

#include "platform/cstring.h"

// The line to write for folder (no terminator).
std::string EncodeSettingsLine(const CString& folder);
// The folder held by a first line read from the file (terminator removed).
CString DecodeSettingsLine(const std::string& line);
