// Reading a number typed into an edit field.
#pragma once

#include "platform/cstring.h"

// The size of the 8-bit buffer a field's text is converted into, terminator
// included.
constexpr int kFieldBufferSize = 260;

// The way atof reads 8-bit text: leading blanks skipped, then the longest
// prefix that forms a decimal number (sign, digits, decimal point, exponent);
// no such prefix gives 0. "inf", "infinity" and "nan" (any case, after an
// optional sign) give the non-finite values atof gives for them, so that the
// callers' range checks can refuse them. Hexadecimal numbers are not taken:
// "0x10" reads as its decimal prefix, 0.
double ParseDecimalPrefix(const char* text);

// A field's text converted to 8-bit text in the system code page into a
// buffer of kFieldBufferSize bytes, then read by ParseDecimalPrefix. A text
// whose conversion does not fit is cut: the longest prefix that fits is read,
// so nothing beyond the buffer is ever read or written.
double ReadFieldNumber(const CString& text);

// The text written back into a field: value formatted with "%.<decimals>f".
CString FormatFixed(double value, int decimals);
