// A small JSON text (a job file) read whole into a tree: strict RFC 8259,
// as the GeoJSON reader takes it, for files of a few kilobytes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct JsonValue {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    bool boolean = false;
    double number = 0;
    std::string text;                                     // kString
    std::vector<JsonValue> items;                         // kArray
    std::vector<std::pair<std::string, JsonValue>> members;  // kObject, in their order, no key twice
    size_t offset = 0;                                    // where the value begins in the text

    // The member of that key, or null.
    const JsonValue* Member(const std::string& key) const;
};

// The tree of the text; false with *why ("expected ',' or '}' at line 3, column 7").
// Nesting at most 64 deep.
bool ReadJsonTree(std::string_view text, JsonValue* root, std::string* why);

// "line 3" of an offset of the text.
std::string JsonLineOf(std::string_view text, size_t offset);
