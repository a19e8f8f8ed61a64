/*
 * Checks a JSON text against the grammar in one pass, then reads values out of the same text by
 * byte offset. CheckJson has to pass first: the skipping, decoding and cursor functions lean on
 * its result, and several of them look for a closing quote or bracket with no test for the end of
 * the text. ReadJsonTree joins both steps, building nodes recursively by way of the two cursors
 * and the decoders. Errors travel as a byte offset and a phrase, and become a line and column only
 * when the message is made.
 */
#include "geo/json_reader.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at p as a number; -1 when they are not four hex digits.
int Hex4(std::string_view s, size_t p) {
    // The first test keeps the subtraction from wrapping: sizes are unsigned, so a p past the end
    // would otherwise look like plenty of room.
    if (p > s.size() || s.size() - p < 4) return -1;
    int v = 0;
    for (size_t i = 0; i < 4; ++i) {
        const int h = HexValue(s[p + i]);
        if (h < 0) return -1;
        // Each digit shifts the earlier ones up by four bits: "00e9" gives 0, 0, 14 and then 14 *
        // 16 + 9 = 233.
        v = v * 16 + h;
    }
    return v;
}

bool IsHighSurrogate(int v) { return v >= 0xD800 && v <= 0xDBFF; }
bool IsLowSurrogate(int v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Six bits go into each trailing byte and the rest into the lead byte, whose high bits tell the
// length. U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
        out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out->push_back(static_cast<char>(0xC0 | code >> 6));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | code >> 12));
        out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | code >> 18));
        out->push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// The grammar of RFC 8259 over the whole text, keeping nothing. An error is
// placed where the fault begins: a number or an unclosed string at its first
// byte, anything else at the byte that cannot be.
class Checker {
public:
    Checker(std::string_view s, const JsonRules& rules) : m_s(s), m_rules(rules) {}

    bool Document(size_t start) {
        size_t p = start;
        // The outermost value has depth 1, so maxDepth counts the containers themselves.
        if (!Value(&p, 1)) return false;
        Space(&p);
        if (p != m_s.size()) return Fail(p, "text after the end of the value");
        return true;
    }
    // Both are meaningful only after Document has returned false. The error text may point into
    // m_depthError, so it must be read while the Checker is alive.
    size_t errorAt = 0;
    const char* error = "";

private:
    // Returns false so that a caller can record and leave in one statement. Callers pass a failure
    // straight up, so the first fault found is the one reported.
    bool Fail(size_t at, const char* what) {
        errorAt = at;
        error = what;
        return false;
    }
    void Space(size_t* p) const {
        while (*p < m_s.size() && IsSpace(m_s[*p])) ++*p;
    }
    // The end of the text counts as a mismatch, which lets the grammar methods look at a position
    // without testing the size first.
    bool At(size_t p, char c) const { return p < m_s.size() && m_s[p] == c; }
    bool DigitAt(size_t p) const { return p < m_s.size() && IsDigit(m_s[p]); }

    // The depth given is the one a container starting here would have; strings, numbers and words
    // ignore it. Value and Container call each other, so the depth limit also bounds the
    // recursion.
    bool Value(size_t* p, int depth) {
        Space(p);
        if (*p >= m_s.size()) return Fail(*p, "the text ends where a value should be");
        const char c = m_s[*p];
        if (c == '{' || c == '[') return Container(p, depth);
        if (c == '"') return String(p);
        if (c == '-' || IsDigit(c)) return Number(p);
        // Word moves p only on a match, so each try starts at the same byte. A tail as in "truex"
        // is refused by the caller, which finds x where a comma, a closing bracket or the end
        // should be.
        if (Word(p, "true") || Word(p, "false") || Word(p, "null")) return true;
        return Fail(*p, "expected a value");
    }

    bool Container(size_t* p, int depth) {
        const char open = m_s[*p];
        // With maxDepth 100 the 101st bracket inside another is refused, while a number inside the
        // 100th container still passes.
        if (depth > m_rules.maxDepth) {
            // Built in a member because Fail stores only the pointer; a local string would be gone
            // before the message is read.
            m_depthError = "nesting deeper than " + std::to_string(m_rules.maxDepth) + " levels";
            return Fail(*p, m_depthError.c_str());
        }
        const char close = open == '{' ? '}' : ']';
        ++*p;
        Space(p);
        // An empty container is settled before the loop, so inside it a comma must be followed by
        // another entry: "[1,]" fails in Value at the bracket, and an object with a trailing comma
        // fails where a name is expected.
        if (At(*p, close)) {
            ++*p;
            return true;
        }
        for (;;) {
            if (open == '{') {
                Space(p);
                if (!At(*p, '"')) return Fail(*p, "expected a name in double quotes");
                if (!String(p)) return false;
                Space(p);
                if (!At(*p, ':')) return Fail(*p, "expected ':' after a name");
                ++*p;
            }
            if (!Value(p, depth + 1)) return false;
            Space(p);
            if (At(*p, ',')) {
                ++*p;
                continue;
            }
            if (At(*p, close)) {
                ++*p;
                return true;
            }
            return Fail(*p, open == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
        }
    }

    bool Word(size_t* p, std::string_view word) {
        // substr stops at the end of the text, so a cut-off word such as "tru" merely compares
        // unequal.
        if (m_s.substr(*p, word.size()) != word) return false;
        *p += word.size();
        return true;
    }

    // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
    bool Number(size_t* p) {
        const size_t start = *p;
        if (At(*p, '-')) ++*p;
        // A leading zero ends the integer part at once. For "01" the number is just 0, and the
        // caller reports the 1 as a byte that cannot follow.
        if (At(*p, '0')) {
            ++*p;
        } else if (DigitAt(*p)) {
            while (DigitAt(*p)) ++*p;
        } else {
            return Fail(start, "a malformed number");
        }
        if (At(*p, '.')) {
            ++*p;
            if (!DigitAt(*p)) return Fail(start, "a malformed number");
            while (DigitAt(*p)) ++*p;
        }
        if (At(*p, 'e') || At(*p, 'E')) {
            ++*p;
            if (At(*p, '+') || At(*p, '-')) ++*p;
            if (!DigitAt(*p)) return Fail(start, "a malformed number");
            while (DigitAt(*p)) ++*p;
        }
        return true;
    }

    bool String(size_t* p) {
        // Keeps the place of the opening quote for the unclosed-string error and steps past it.
        const size_t start = (*p)++;
        for (;;) {
            if (*p >= m_s.size()) return Fail(start, "a string without its closing quote");
            // Compared as unsigned, since with a signed char the bytes from 0x80 up would be
            // negative and pass for control characters.
            const unsigned char c = static_cast<unsigned char>(m_s[*p]);
            if (c == '"') {
                ++*p;
                return true;
            }
            if (c < 0x20) return Fail(*p, "a control character in a string");
            if (c == '\\') {
                if (!Escape(p)) return false;
            } else if (c < 0x80 || !m_rules.utf8) {
                ++*p;
            } else if (!Utf8(p)) {
                return false;
            }
        }
    }

    // The escape at p ('\\'), stepped over.
    bool Escape(size_t* p) {
        if (*p + 1 >= m_s.size()) return Fail(*p, "a string without its closing quote");
        const char e = m_s[*p + 1];
        if (e != 'u') {
            for (const char known : std::string_view("\"\\/bfnrt"))
                if (e == known) {
                    *p += 2;
                    return true;
                }
            return Fail(*p, "an unknown escape in a string");
        }
        const int v = Hex4(m_s, *p + 2);
        if (v < 0) return Fail(*p, "a malformed \\u escape");
        if (IsLowSurrogate(v)) return Fail(*p, "a lone low surrogate escape");
        if (IsHighSurrogate(v)) {
            // The high half is six bytes long, so the low half's backslash must stand at p + 6 and
            // its digits at p + 8. Hex4 has already shown that p + 6 is within the text or at its
            // end, so substr cannot throw. A pair is stepped over as 12 bytes.
            const int low = m_s.substr(*p + 6, 2) == "\\u" ? Hex4(m_s, *p + 8) : -1;
            if (!IsLowSurrogate(low)) return Fail(*p, "a high surrogate escape without its low half");
            *p += 6;
        }
        *p += 6;
        return true;
    }

    // The UTF-8 sequence at p (its lead byte at or above 0x80), stepped over.
    bool Utf8(size_t* p) {
        const unsigned char c = static_cast<unsigned char>(m_s[*p]);
        int more = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the range of the byte after the lead
        // C0 and C1 are left out because they could only begin overlong forms of ASCII; they end
        // in the last branch, as do stray continuation bytes and leads above F4.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) lo = 0xA0;  // shorter forms
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) lo = 0x90;  // shorter forms
            if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
        } else {
            return Fail(*p, "text that is not UTF-8");
        }
        for (int i = 1; i <= more; ++i) {
            if (*p + i >= m_s.size()) return Fail(*p, "text that is not UTF-8");
            const unsigned char b = static_cast<unsigned char>(m_s[*p + i]);
            // Only the byte after the lead has a narrowed range; later ones take 80 to BF. E0 80
            // 80 fails here because its second byte is below A0. The fault is placed at the lead
            // byte.
            if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return Fail(*p, "text that is not UTF-8");
        }
        *p += static_cast<size_t>(more) + 1;
        return true;
    }

    std::string_view m_s;
    JsonRules m_rules;
    std::string m_depthError;
};

std::string NotJson(std::string_view text, size_t at, const std::string& what) {
    return "not JSON: " + what + " at " + JsonWhere(text, at, true);
}

// Builds the tree of a checked text.
class TreeBuilder {
public:
    explicit TreeBuilder(std::string_view s) : m_s(s) {}

    // After the check the first byte alone decides the kind. The node is filled in place by
    // appending, so it should be a fresh one, and a failure leaves it partly built.
    bool Value(size_t at, JsonValue* v) {
        v->offset = at;
        switch (m_s[at]) {
            case '{': {
                v->kind = JsonValue::kObject;
                // Next has already moved past a value when it hands out its offset, so the
                // recursion below does not disturb the cursor. Nested content is therefore scanned
                // again at each level, which suits small texts.
                JsonObjectCursor members(m_s, at);
                for (size_t name, value; members.Next(&name, &value);) {
                    std::string key = JsonStringAt(m_s, name);
                    for (const auto& m : v->members)
                        if (m.first == key)
                            return Fail(JsonValueEnd(m_s, name), "the name '" + key + "' twice in one object");
                    v->members.emplace_back(std::move(key), JsonValue());
                    // The pointer stays good during the call, because the recursion appends only
                    // to the child's own vectors, not to this one.
                    if (!Value(value, &v->members.back().second)) return false;
                }
                return true;
            }
            case '[': {
                v->kind = JsonValue::kArray;
                JsonArrayCursor items(m_s, at);
                for (size_t item; items.Next(&item);) {
                    v->items.emplace_back();
                    if (!Value(item, &v->items.back())) return false;
                }
                return true;
            }
            case '"':
                v->kind = JsonValue::kString;
                v->text = JsonStringAt(m_s, at);
                return true;
            case 't':
            case 'f':
                v->kind = JsonValue::kBool;
                v->boolean = m_s[at] == 't';
                return true;
            case 'n': v->kind = JsonValue::kNull; return true;
            default:
                v->kind = JsonValue::kNumber;
                v->number = JsonNumberAt(m_s, at);
                // The grammar sets no limit on size: 1e999 passes the check, is read as infinity
                // and is refused here.
                if (!std::isfinite(v->number)) return Fail(JsonValueEnd(m_s, at), "a number too large");
                return true;
        }
    }

    std::string why;

private:
    bool Fail(size_t at, const std::string& what) {
        why = NotJson(m_s, at, what);
        return false;
    }

    std::string_view m_s;
};

}  // namespace

bool CheckJson(std::string_view text, size_t start, const JsonRules& rules, std::string* why) {
    Checker check(text, rules);
    if (check.Document(start)) return true;
    *why = NotJson(text, check.errorAt, check.error);
    return false;
}

std::string JsonWhere(std::string_view text, size_t at, bool column) {
    size_t line = 1, start = 0;
    for (size_t i = 0; i < at && i < text.size(); ++i)
        if (text[i] == '\n') {
            ++line;
            start = i + 1;
        }
    std::string where = "line " + std::to_string(line);
    if (column) where += ", column " + std::to_string(at - start + 1);
    return where;
}

size_t JsonSkipSpace(std::string_view text, size_t at) {
    while (at < text.size() && IsSpace(text[at])) ++at;
    return at;
}

namespace {

size_t StringEnd(std::string_view s, size_t p) {
    // The check guarantees a closing quote, so the loop needs no end test.
    for (++p; s[p] != '"'; ++p)
        if (s[p] == '\\') ++p;  // the escaped byte cannot close the string
    return p + 1;
}

}  // namespace

size_t JsonValueEnd(std::string_view text, size_t at) {
    if (text[at] == '"') return StringEnd(text, at);
    if (text[at] != '{' && text[at] != '[') {
        // A number or a word: it runs to what may follow a value.
        while (at < text.size() && text[at] != ',' && text[at] != ']' && text[at] != '}' && !IsSpace(text[at])) ++at;
        return at;
    }
    // One counter serves both kinds of bracket, since the check has matched them. Strings are
    // jumped over whole, so in [1,"]",{}] the quoted bracket is not counted, and the depth returns
    // to 0 at the last byte, giving 10.
    int depth = 0;
    for (;;) {
        const char c = text[at];
        if (c == '"') {
            at = StringEnd(text, at);
            continue;
        }
        ++at;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return at;
    }
}

std::string JsonStringAt(std::string_view text, size_t at) {
    std::string out;
    for (size_t p = at + 1; text[p] != '"'; ++p) {
        if (text[p] != '\\') {
            out += text[p];
            continue;
        }
        const char e = text[++p];
        if (e != 'u') {
            // The two strings pair up by position: n is at index 5 in the first, and index 5 of
            // the second is the line feed. The check admits no other letter, so find succeeds.
            const std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
            out += to[from.find(e)];
            continue;
        }
        uint32_t code = static_cast<uint32_t>(Hex4(text, p + 1));
        // Leaves p on the last hex digit; the loop's own step moves on from there. That is also
        // why the low half's digits begin at p + 3.
        p += 4;
        if (IsHighSurrogate(static_cast<int>(code))) {
            // The check made sure a low half follows: "\uDC00".."\uDFFF".
            const uint32_t low = static_cast<uint32_t>(Hex4(text, p + 3));
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
        }
        AppendUtf8(code, &out);
    }
    return out;
}

double JsonNumberAt(std::string_view text, size_t at) {
    // Copied out, as the text need not end in a byte that stops strtod; JSON
    // numbers have no locale, and neither has the "C" locale strtod reads in.
    // Coordinates fit the buffer; a longer number takes the heap.
    const size_t size = JsonValueEnd(text, at) - at;
    char buffer[64];
    // Strictly less, to leave a byte for the terminating zero: up to 63 characters fit.
    if (size < sizeof buffer) {
        text.copy(buffer, size, at);
        buffer[size] = 0;
        return std::strtod(buffer, nullptr);
    }
    return std::strtod(std::string(text.substr(at, size)).c_str(), nullptr);
}

bool JsonArrayCursor::Next(size_t* element) {
    m_p = JsonSkipSpace(m_s, m_p);
    // Before the first element there is no comma to pass. In "[1, 2]" the calls yield offsets 1
    // and 4.
    if (m_s[m_p] == ',') m_p = JsonSkipSpace(m_s, m_p + 1);
    // The position stays on the bracket, so calling again after the end returns false again.
    if (m_s[m_p] == ']') return false;
    *element = m_p;
    m_p = JsonValueEnd(m_s, m_p);
    return true;
}

bool JsonObjectCursor::Next(size_t* name, size_t* value) {
    m_p = JsonSkipSpace(m_s, m_p);
    if (m_s[m_p] == ',') m_p = JsonSkipSpace(m_s, m_p + 1);
    if (m_s[m_p] == '}') return false;
    *name = m_p;
    // JsonValueEnd steps over the name as a string, so a colon inside it is not taken for the
    // separator.
    m_p = JsonSkipSpace(m_s, JsonValueEnd(m_s, m_p)) + 1;  // past ':'
    m_p = JsonSkipSpace(m_s, m_p);
    *value = m_p;
    m_p = JsonValueEnd(m_s, m_p);
    return true;
}

// Searches in order. A value that is not an object has no members and so gives null, which spares
// callers a test of the kind. The pointer leads into this node and lasts only while its members
// are unchanged.
const JsonValue* JsonValue::Member(const std::string& key) const {
    for (const auto& m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

bool ReadJsonTree(std::string_view text, const JsonRules& rules, JsonValue* root, std::string* why) {
    // Must come before the builder, which picks each kind from a first byte and would read past
    // the end of a broken text.
    if (!CheckJson(text, 0, rules, why)) return false;
    TreeBuilder build(text);
    if (build.Value(JsonSkipSpace(text, 0), root)) return true;
    *why = build.why;
    return false;
}
