/*
 * Parses a JSON text by recursive descent over one cursor, m_p, which the reading methods share
 * and leave just past what they took. Value picks a branch by the first character and calls itself
 * for the contents of arrays and objects. A failure stores its message and the cursor, and the
 * false travels up through the callers. ReadJsonTree runs Value and then End, and turns the stored
 * offset into a line and column.
 */
#include "geo/json_tree.h"

#include <cmath>
#include <cstdlib>

namespace {

class Reader {
public:
    explicit Reader(std::string_view s) : m_s(s) {}

    // Expects a fresh value: members, items and text are appended to, so leftovers in *v would
    // stay. After a failure the part of the tree read so far remains in it.
    bool Value(JsonValue* v, int depth) {
        Space();
        v->offset = m_p;
        if (m_p >= m_s.size()) return Fail("the text ends where a value should be");
        const char c = m_s[m_p];
        if (c == '{' || c == '[') {
            // The root is at depth 1, so 64 nested arrays pass and the 65th is refused, which
            // bounds the recursion.
            if (depth > 64) return Fail("nesting deeper than 64 levels");
            v->kind = c == '{' ? JsonValue::kObject : JsonValue::kArray;
            const char close = c == '{' ? '}' : ']';
            ++m_p;
            Space();
            if (At(close)) {
                ++m_p;
                return true;
            }
            // Each round begins after the opening bracket or a comma and must find an entry, so a
            // trailing comma as in [1,] fails: Value meets the ']' and expects a value.
            for (;;) {
                if (c == '{') {
                    Space();
                    if (!At('"')) return Fail("expected a name in double quotes");
                    std::string key;
                    if (!String(&key)) return false;
                    for (const auto& m : v->members)
                        if (m.first == key) return Fail("the name '" + key + "' twice in one object");
                    Space();
                    if (!At(':')) return Fail("expected ':' after a name");
                    ++m_p;
                    v->members.emplace_back(key, JsonValue());
                    // The child is filled in place. Deeper calls grow only the child's own
                    // vectors, so the pointer into members holds until the call returns.
                    if (!Value(&v->members.back().second, depth + 1)) return false;
                } else {
                    v->items.emplace_back();
                    if (!Value(&v->items.back(), depth + 1)) return false;
                }
                Space();
                if (At(',')) {
                    ++m_p;
                    continue;
                }
                if (At(close)) {
                    ++m_p;
                    return true;
                }
                return Fail(c == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
            }
        }
        if (c == '"') {
            v->kind = JsonValue::kString;
            return String(&v->text);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            v->kind = JsonValue::kNumber;
            return Number(&v->number);
        }
        for (const char* word : {"true", "false", "null"}) {
            const std::string_view w(word);
            // Only the word's own length is compared: nullx reads as null, and the x is then
            // refused by whoever looks for a comma, a bracket or the end.
            if (m_s.substr(m_p, w.size()) == w) {
                m_p += w.size();
                v->kind = w == "null" ? JsonValue::kNull : JsonValue::kBool;
                v->boolean = w == "true";
                return true;
            }
        }
        return Fail("expected a value");
    }

    bool End() {
        Space();
        return m_p == m_s.size() || Fail("text after the end of the value");
    }

    std::string error;
    size_t errorAt = 0;

private:
    bool Fail(const std::string& what) {
        error = what;
        errorAt = m_p;
        return false;
    }
    void Space() {
        while (m_p < m_s.size() && (m_s[m_p] == ' ' || m_s[m_p] == '\t' || m_s[m_p] == '\n' || m_s[m_p] == '\r')) ++m_p;
    }
    bool At(char c) const { return m_p < m_s.size() && m_s[m_p] == c; }
    bool Digits() {
        const size_t start = m_p;
        while (m_p < m_s.size() && m_s[m_p] >= '0' && m_s[m_p] <= '9') ++m_p;
        return m_p > start;
    }

    // Checks the JSON grammar with the cursor first and converts afterwards, since strtod takes
    // more forms than JSON does. After a leading 0 no further digits are read: 01 gives 0 and
    // leaves the 1, which the caller refuses.
    bool Number(double* value) {
        const size_t start = m_p;
        if (At('-')) ++m_p;
        if (At('0')) {
            ++m_p;
        } else if (!Digits()) {
            return Fail("a malformed number");
        }
        if (At('.')) {
            ++m_p;
            if (!Digits()) return Fail("a malformed number");
        }
        if (At('e') || At('E')) {
            ++m_p;
            if (At('+') || At('-')) ++m_p;
            if (!Digits()) return Fail("a malformed number");
        }
        *value = std::strtod(std::string(m_s.substr(start, m_p - start)).c_str(), nullptr);
        if (!std::isfinite(*value)) return Fail("a number too large");
        return true;
    }

    // Escapes other than \uXXXX of ASCII are refused: a job file names files
    // and zooms, and its texts are UTF-8 as they stand.
    bool String(std::string* out) {
        ++m_p;
        for (;;) {
            if (m_p >= m_s.size()) return Fail("a string without its closing quote");
            // Unsigned, so that UTF-8 bytes from 0x80 up are not negative, and refused as control
            // characters, where char is signed.
            const unsigned char c = static_cast<unsigned char>(m_s[m_p]);
            if (c == '"') {
                ++m_p;
                return true;
            }
            if (c < 0x20) return Fail("a control character in a string");
            if (c != '\\') {
                *out += static_cast<char>(c);
                ++m_p;
                continue;
            }
            if (m_p + 1 >= m_s.size()) return Fail("a string without its closing quote");
            const char e = m_s[m_p + 1];
            const char* from = "\"\\/bfnrt";
            const char* to = "\"\\/\b\f\n\r\t";
            bool known = false;
            for (int i = 0; from[i] != 0; ++i)
                if (from[i] == e) {
                    *out += to[i];
                    known = true;
                }
            if (known) {
                m_p += 2;
                continue;
            }
            if (e == 'u' && m_p + 6 <= m_s.size()) {
                const std::string hex(m_s.substr(m_p + 2, 4));
                char* end = nullptr;
                const long code = std::strtol(hex.c_str(), &end, 16);
                if (end == hex.c_str() + 4 && code > 0 && code < 0x80) {
                    *out += static_cast<char>(code);
                    m_p += 6;
                    continue;
                }
                return Fail("a \\u escape other than of an ASCII character (write the character itself)");
            }
            return Fail("an unknown escape in a string");
        }
    }

    std::string_view m_s;
    size_t m_p = 0;
};

}  // namespace

const JsonValue* JsonValue::Member(const std::string& key) const {
    for (const auto& m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

std::string JsonLineOf(std::string_view text, size_t offset) {
    size_t line = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) line += text[i] == '\n';
    return "line " + std::to_string(line);
}

bool ReadJsonTree(std::string_view text, JsonValue* root, std::string* why) {
    Reader reader(text);
    if (reader.Value(root, 1) && reader.End()) return true;
    size_t line = 1, start = 0;
    for (size_t i = 0; i < reader.errorAt && i < text.size(); ++i)
        if (text[i] == '\n') {
            ++line;
            start = i + 1;
        }
    *why = "not JSON: " + reader.error + " at line " + std::to_string(line) + ", column " +
           std::to_string(reader.errorAt - start + 1);
    return false;
}
