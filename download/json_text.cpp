/*
 * Copies the text byte by byte, so the bytes of a UTF-8 sequence pass through unchanged.
 */
#include "download/json_text.h"

std::string JsonQuoted(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            // Two hex digits are enough below 0x20: a newline, 0x0a, ends in 0a.
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}
