#include "geo/field_number.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(const char* text, const char* word) {
    for (; *word; ++text, ++word)
        if (Lower(*text) != *word) return false;
    return true;
}

}  // namespace

double ParseDecimalPrefix(const char* text) {
    const char* p = text;
    while (IsBlank(*p)) ++p;
    const char* start = p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    if (StartsWithNoCase(p, "inf"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (StartsWithNoCase(p, "nan"))
        return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);

    int digits = 0;
    while (IsDigit(*p)) ++p, ++digits;
    if (*p == '.') {
        ++p;
        while (IsDigit(*p)) ++p, ++digits;
    }
    if (digits == 0) return 0.0;
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        if (*q == '+' || *q == '-') ++q;
        if (IsDigit(*q)) {
            while (IsDigit(*q)) ++q;
            p = q;
        }
    }
    // The prefix alone goes to strtod, so strtod's own extensions (hex
    // numbers) never see the rest of the text. Overflow gives +-HUGE_VAL.
    const std::string number(start, static_cast<size_t>(p - start));
    return std::strtod(number.c_str(), nullptr);
}

double ReadFieldNumber(const CString& text) {
    char buffer[kFieldBufferSize];
    // Every character takes at least one byte, so no more than the buffer's
    // size minus the terminator can ever fit.
    int length = text.GetLength();
    if (length > kFieldBufferSize - 1) length = kFieldBufferSize - 1;
    for (; length >= 0; --length) {
        // Never split a surrogate pair.
        if (length > 0) {
            const wchar_t last = text[length - 1];
            if (sizeof(wchar_t) == 2 && last >= 0xD800 && last < 0xDC00) continue;
        }
        const CString prefix = length == text.GetLength() ? text : text.Left(length);
        if (PlatformWideToAnsi(prefix, buffer, kFieldBufferSize) > 0) return ParseDecimalPrefix(buffer);
    }
    return 0.0;
}

CString FormatFixed(double value, int decimals) {
    CString text;
    text.Format(L"%.*f", decimals, value);
    return text;
}
