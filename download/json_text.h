// A text as a JSON string, for the archives' metadata and the console's
// JSON lines alike.
#pragma once

#include <string>

// The UTF-8 text between double quotes, with '"', '\\' and the control
// characters escaped.
std::string JsonQuoted(const std::string& text);
