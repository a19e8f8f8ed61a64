// Strict JSON (RFC 8259), read in two steps: the whole text is checked first
// and nothing is kept; then the valid text is read where it stands, by byte
// offsets, so that a large file (a GeoJSON of a country) is never held a
// second time as a tree. A small text (a job file) may be read into a tree.
//
// Strict means: no comments, no trailing commas, no NaN or Infinity, no
// leading zeros or '+', no control character in a string, only the escapes
// JSON has (\uXXXX of every code point, a character beyond U+FFFF as a
// surrogate pair), nesting limited. A byte order mark is the caller's to pass
// over. Decoded strings are UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Arrays and objects one inside another, the outermost counted as 1.
constexpr int kMaxJsonDepth = 100;

struct JsonRules {
    int maxDepth = kMaxJsonDepth;
    // The bytes of strings must be UTF-8: shortest forms only, no
    // surrogates, nothing past U+10FFFF. Off, other bytes pass as they are.
    bool utf8 = true;
};

// The check of the text from `start` to its end. False with *why one line,
// "not JSON: expected ',' or '}' at line 3, column 7"; lines and columns
// (in bytes) count from the start of text, not from `start`.
bool CheckJson(std::string_view text, size_t start, const JsonRules& rules, std::string* why);

// "line 3", or "line 3, column 7", of a byte offset of the text.
std::string JsonWhere(std::string_view text, size_t at, bool column);

// Reading a text that CheckJson passed. `at` is the first byte of a value
// (past its white space); nothing is checked again.

// The first byte from `at` that is no JSON white space.
size_t JsonSkipSpace(std::string_view text, size_t at);
// The byte just past the value at `at`.
size_t JsonValueEnd(std::string_view text, size_t at);
// The string at `at` (its opening quote), escapes resolved.
std::string JsonStringAt(std::string_view text, size_t at);
// The number at `at`; +-infinity beyond the range of a double.
double JsonNumberAt(std::string_view text, size_t at);

// The elements of the array at `at` ('['), one by one.
class JsonArrayCursor {
public:
    JsonArrayCursor(std::string_view text, size_t at) : m_s(text), m_p(at + 1) {}
    // False past the last one.
    bool Next(size_t* element);

private:
    std::string_view m_s;
    size_t m_p;
};

// The members of the object at `at` ('{'), one by one: where its name (a
// string) and its value begin.
class JsonObjectCursor {
public:
    JsonObjectCursor(std::string_view text, size_t at) : m_s(text), m_p(at + 1) {}
    bool Next(size_t* name, size_t* value);

private:
    std::string_view m_s;
    size_t m_p;
};

// A small text read whole into a tree.
struct JsonValue {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    bool boolean = false;
    double number = 0;                                       // kNumber, finite
    std::string text;                                        // kString
    std::vector<JsonValue> items;                            // kArray
    std::vector<std::pair<std::string, JsonValue>> members;  // kObject, in their order, no key twice
    size_t offset = 0;                                       // where the value begins in the text

    // The member of that key, or null.
    const JsonValue* Member(const std::string& key) const;
};

// The tree of the whole text, checked under `rules`; beyond the check a tree
// takes no name twice in one object and no number beyond a double, as a
// value would then be left to guesswork. False with *why as CheckJson's.
bool ReadJsonTree(std::string_view text, const JsonRules& rules, JsonValue* root, std::string* why);
