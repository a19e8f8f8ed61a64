// The strict JSON reader: what its check takes and refuses (and where it
// says the fault is), the strings and numbers it reads, its cursors and its
// tree.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "geo/json_reader.h"

namespace {

// Nested(3) is "[[[]]]". The string constructor takes an unsigned count, so depth must not be
// negative. With a limit of n, the first bracket too deep is number n + 1, which is also its
// column.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Starts from the default rules and sets both fields, so a case that changes one of them has to
// spell out the other as well.
JsonRules Rules(int maxDepth, bool utf8) {
    JsonRules rules;
    rules.maxDepth = maxDepth;
    rules.utf8 = utf8;
    return rules;
}

}  // namespace

TEST(JsonReader, TheCheckTakesJsonAndNothingElse) {
    // The defaults are under test too: the cases expect them to allow exactly 100 levels and to
    // refuse bytes that are not UTF-8.
    const JsonRules strict;
    const struct {
        // Owns its text, because Nested returns a temporary that a plain pointer would outlive.
        std::string text;
        JsonRules rules;
        const char* says;  // "": taken
    } cases[] = {
        // Every kind of value, white space of every kind.
        {"0", strict, ""},
        {"-0", strict, ""},
        {"-12.5e+3", strict, ""},
        {"1E-2", strict, ""},
        {"true", strict, ""},
        {" \t\r\nnull \n", strict, ""},
        {R"("a\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00 é")", strict, ""},
        {R"({"a":[1,{"b":null,"c":false}],"d":{}})", strict, ""},
        {R"({"a":1,"a":2})", strict, ""},  // names twice are the reader's to judge
        {Nested(100), strict, ""},
        {Nested(3), Rules(3, true), ""},
        // Numbers.
        {"01", strict, "not JSON: text after the end of the value at line 1, column 2"},
        {"[1.]", strict, "not JSON: a malformed number at line 1, column 2"},
        {"[-]", strict, "not JSON: a malformed number at line 1, column 2"},
        {"[1e]", strict, "not JSON: a malformed number at line 1, column 2"},
        {"[1e+]", strict, "not JSON: a malformed number at line 1, column 2"},
        {"[.5]", strict, "not JSON: expected a value at line 1, column 2"},
        {"[+1]", strict, "not JSON: expected a value at line 1, column 2"},
        {"[NaN]", strict, "not JSON: expected a value at line 1, column 2"},
        {"[Infinity]", strict, "not JSON: expected a value at line 1, column 2"},
        {"[0x10]", strict, "not JSON: expected ',' or ']' at line 1, column 3"},
        // Structure.
        {"", strict, "not JSON: the text ends where a value should be at line 1, column 1"},
        {"[1,]", strict, "not JSON: expected a value at line 1, column 4"},
        {"[1 2]", strict, "not JSON: expected ',' or ']' at line 1, column 4"},
        {R"({"a":1,})", strict, "not JSON: expected a name in double quotes at line 1, column 8"},
        {"{a:1}", strict, "not JSON: expected a name in double quotes at line 1, column 2"},
        {R"({"a" 1})", strict, "not JSON: expected ':' after a name at line 1, column 6"},
        {R"({"a":1])", strict, "not JSON: expected ',' or '}' at line 1, column 7"},
        {"[1", strict, "not JSON: expected ',' or ']' at line 1, column 3"},
        {"nul", strict, "not JSON: expected a value at line 1, column 1"},
        {"[1] x", strict, "not JSON: text after the end of the value at line 1, column 5"},
        {"// note\n1", strict, "not JSON: expected a value at line 1, column 1"},
        {"[1,\n  2,\n  ]", strict, "not JSON: expected a value at line 3, column 3"},
        {"\xEF\xBB\xBF{}", strict, "not JSON: expected a value at line 1, column 1"},
        // Depth.
        {Nested(101), strict, "not JSON: nesting deeper than 100 levels at line 1, column 101"},
        {Nested(4), Rules(3, true), "not JSON: nesting deeper than 3 levels at line 1, column 4"},
        {R"({"a":{"b":{"c":1}}})", Rules(2, true), "not JSON: nesting deeper than 2 levels at line 1, column 11"},
        // Strings and their escapes.
        {"\"open", strict, "not JSON: a string without its closing quote at line 1, column 1"},
        {"[\"a\\", strict, "not JSON: a string without its closing quote at line 1, column 4"},
        {"\"a\tb\"", strict, "not JSON: a control character in a string at line 1, column 3"},
        {R"("\q")", strict, "not JSON: an unknown escape in a string at line 1, column 2"},
        {R"("\x41")", strict, "not JSON: an unknown escape in a string at line 1, column 2"},
        {R"("\u12")", strict, "not JSON: a malformed \\u escape at line 1, column 2"},
        {R"("\u12G4")", strict, "not JSON: a malformed \\u escape at line 1, column 2"},
        {R"("a\ud800")", strict, "not JSON: a high surrogate escape without its low half at line 1, column 3"},
        {R"("\ud800\u0041")", strict, "not JSON: a high surrogate escape without its low half at line 1, column 2"},
        {R"("\ud800\ud800")", strict, "not JSON: a high surrogate escape without its low half at line 1, column 2"},
        {R"("\ud800x\udc00")", strict, "not JSON: a high surrogate escape without its low half at line 1, column 2"},
        {R"("\udc00")", strict, "not JSON: a lone low surrogate escape at line 1, column 2"},
        {R"("\uDFFF\uD800")", strict, "not JSON: a lone low surrogate escape at line 1, column 2"},
        // UTF-8: the shortest form of a code point up to U+10FFFF that is no surrogate.
        {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"", strict, ""},
        {"\"\xC3\"", strict, "not JSON: text that is not UTF-8 at line 1, column 2"},
        {"\"\xC3", strict, "not JSON: text that is not UTF-8 at line 1, column 2"},
        {"\"\xC0\xAF\"", strict, "not JSON: text that is not UTF-8 at line 1, column 2"},
        {"\"\xE0\x80\xAF\"", strict, "not JSON: text that is not UTF-8 at line 1, column 2"},
        {"\"\xED\xA0\x80\"", strict, "not JSON: text that is not UTF-8 at line 1, column 2"},
        {"\"\xF4\x90\x80\x80\"", strict, "not JSON: text that is not UTF-8 at line 1, column 2"},
        {"\"\xF5\x80\x80\x80\"", strict, "not JSON: text that is not UTF-8 at line 1, column 2"},
        {"\"ab\x80\"", strict, "not JSON: text that is not UTF-8 at line 1, column 4"},
        {"\"\xC0\xAF\xFF\"", Rules(kMaxJsonDepth, false), ""},
        {"\xC3\xA9", Rules(kMaxJsonDepth, false), "not JSON: expected a value at line 1, column 1"},
    };
    // The expected positions follow a pattern. A malformed number is placed where it starts, so
    // "[1e+]" gives column 2 and not the column of the missing digit. A bad escape is placed at
    // its backslash and an unclosed string at its opening quote, but a text that ends right after
    // a backslash is placed at that backslash. Extra depth is placed at the bracket that goes too
    // far: in {"a":{"b":{"c":1}}} with a limit of 2, that is the third brace, column 11.
    for (const auto& c : cases) {
        // Fresh for each case, so a message left by an earlier one cannot match by accident.
        std::string why;
        const bool taken = CheckJson(c.text, 0, c.rules, &why);
        // An empty expectation means the text must be taken, so both sides are booleans. EXPECT
        // rather than ASSERT lets the remaining cases run after a mismatch.
        EXPECT_EQ(taken, c.says[0] == 0) << c.text << "\n  said: " << why;
        // The message is compared only after a refusal; what a successful check leaves in it is
        // not pinned down here.
        if (!taken) {
            EXPECT_EQ(why, c.says) << c.text;
        }
    }
}

// Lines and columns count from the start of the text, a byte order mark and
// all, where the check began past it.
TEST(JsonReader, TheCheckBeginsWhereItIsTold) {
    std::string why;
    // Offset 3 is just past the three bytes of the mark. The same text checked from offset 0 is
    // refused, as a case of the test above expects.
    EXPECT_TRUE(CheckJson("\xEF\xBB\xBF{}", 3, JsonRules(), &why)) << why;
    EXPECT_FALSE(CheckJson("\xEF\xBB\xBF{,}", 3, JsonRules(), &why));
    // Columns count bytes: the mark fills columns 1 to 3, the brace is column 4 and the comma
    // where a name should be is column 5.
    EXPECT_EQ(why, "not JSON: expected a name in double quotes at line 1, column 5");
    EXPECT_EQ(JsonWhere("a\nbc\nd", 4, false), "line 2");
    EXPECT_EQ(JsonWhere("a\nbc\nd", 4, true), "line 2, column 3");
    EXPECT_EQ(JsonWhere("a\nbc\nd", 5, true), "line 3, column 1");
}

TEST(JsonReader, StringsAreDecodedToUtf8) {
    const struct {
        std::string json;
        std::string text;
    } cases[] = {
        {R"("")", ""},
        {R"("plain é")", "plain \xC3\xA9"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u007a")", "Az"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\u007f\u0080")", "\x7F\xC2\x80"},
        {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
        {R"("\u07ff\u0800")", "\xDF\xBF\xE0\xA0\x80"},
        {R"("\u20ac")", "\xE2\x82\xAC"},
        {R"("\ud7ff\ue000\uffff")", "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
        {R"("\ud800\udc00")", "\xF0\x90\x80\x80"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        {R"("a\\u0041")", "a\\u0041"},  // an escaped backslash, then plain text
        {R"("\"]}")", "\"]}"},
    };
    // The cases sit on both sides of each change in UTF-8 length: 7F and 80, 7FF and 800, FFFF and
    // the first surrogate pair. A pair joins into one code point: d83d and de00 give 10000 + (3D
    // << 10) + 200 = 1F600 in hex, written as the four bytes F0 9F 98 80.
    for (const auto& c : cases) {
        std::string why;
        // ASSERT ends the test here, so the readers below are not run on a text the check has
        // refused.
        ASSERT_TRUE(CheckJson(c.json, 0, JsonRules(), &why)) << c.json << ": " << why;
        EXPECT_EQ(JsonStringAt(c.json, 0), c.text) << c.json;
        // The end is one past the closing quote, which is the size of the text when the string is
        // all of it. The case with an escaped quote before ]} shows that neither the quote nor the
        // brackets end it early.
        EXPECT_EQ(JsonValueEnd(c.json, 0), c.json.size()) << c.json;
    }
}

TEST(JsonReader, NumbersAreReadAsDoubles) {
    // A one and 69 zeros, 70 characters in all, which is 1e69.
    const std::string longOne = "1" + std::string(69, '0');  // longer than a coordinate
    const struct {
        std::string json;
        double value;
    } cases[] = {
        {"0", 0},
        {"-0", -0.0},
        {"7", 7},
        {"-12.5", -12.5},
        {"1.5e2", 150},
        {"1E-2", 0.01},
        {"2e+1", 20},
        {"19.123456789012345", 19.123456789012345},
        {longOne, 1e69},
        {"1e999", INFINITY},
        {"-1e999", -INFINITY},
        {"1e-999", 0},
    };
    for (const auto& c : cases) {
        // Each number is read with three things after it: the end of the text, a closing bracket,
        // and a blank before a comma. None of them may leak into the value or its end.
        for (const std::string& json : {c.json, "[" + c.json + "]", "[" + c.json + " ,1]"}) {
            std::string why;
            ASSERT_TRUE(CheckJson(json, 0, JsonRules(), &why)) << json << ": " << why;
            // Offset of the number itself: past the bracket in the two array forms, 0 when it
            // stands alone.
            const size_t at = json[0] == '[' ? 1 : 0;
            const double v = JsonNumberAt(json, at);
            // Compared exactly, without a tolerance. 1e999 passes the check and reads as infinity;
            // it is the tree that refuses such a number.
            EXPECT_EQ(v, c.value) << json;
            // Needed for -0, because -0.0 == 0.0 holds and the comparison above would miss a lost
            // sign.
            EXPECT_EQ(std::signbit(v), std::signbit(c.value)) << json;
            // In "[7 ,1]" the number begins at 1 and must end at 2, before the blank.
            EXPECT_EQ(JsonValueEnd(json, at), at + c.json.size()) << json;
        }
    }
}

// The cursors step over every kind of value, strings holding the bytes that
// close a container included.
TEST(JsonReader, CursorsFindEveryElementAndMember) {
    const std::string array = R"([ 1 , "a,]\"" ,[2,[3]], {"k":"}"} ,true,null ])";
    std::vector<std::string> elements;
    JsonArrayCursor items(array, 0);
    // Next stores the offset of an element's first character in at, which is not set before that,
    // and returns false once none is left. JsonValueEnd gives the offset just past the element, so
    // the difference is its length without the blanks around it.
    for (size_t at; items.Next(&at);) elements.push_back(array.substr(at, JsonValueEnd(array, at) - at));
    EXPECT_EQ(elements, (std::vector<std::string>{"1", R"("a,]\"")", "[2,[3]]", R"({"k":"}"})", "true", "null"}));
    size_t none = 0;
    EXPECT_FALSE(items.Next(&none));  // and stays past the end
    EXPECT_FALSE(JsonArrayCursor("[ ]", 0).Next(&none));

    // Has blanks before and after a colon, a newline between members, a name written with an
    // escape and an empty name.
    const std::string object = "{ \"a\" : 1 ,\n\"b\\u0062\":{\"c\":[]},\"\":\"x\"}";
    std::vector<std::pair<std::string, std::string>> members;
    JsonObjectCursor cursor(object, 0);
    for (size_t name, value; cursor.Next(&name, &value);)
        members.emplace_back(JsonStringAt(object, name), object.substr(value, JsonValueEnd(object, value) - value));
    EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{
                           {"a", "1"}, {"bb", R"({"c":[]})"}, {"", R"("x")"}}));
    size_t name = 0, value = 0;
    EXPECT_FALSE(JsonObjectCursor("{\n}", 0).Next(&name, &value));
}

TEST(JsonReader, ATreeHoldsTheValuesWhereTheyBegin) {
    const std::string text = "{\"a\": [1, \"\\u00e9\", true, null],\n \"b\": {\"c\": -2.5e1, \"d\": false}}";
    JsonValue root;
    std::string why;
    ASSERT_TRUE(ReadJsonTree(text, JsonRules(), &root, &why)) << why;
    ASSERT_EQ(root.kind, JsonValue::kObject);
    ASSERT_EQ(root.members.size(), 2u);
    // Member gives null for a name the object lacks, as the end of this test expects, so each
    // result that is dereferenced is asserted first.
    const JsonValue* a = root.Member("a");
    ASSERT_TRUE(a != nullptr);
    ASSERT_EQ(a->kind, JsonValue::kArray);
    ASSERT_EQ(a->items.size(), 4u);
    // Offsets count bytes from the start of the whole text, not from the parent; here the bracket
    // is at 6.
    EXPECT_EQ(a->offset, text.find('['));
    EXPECT_EQ(a->items[0].kind, JsonValue::kNumber);
    EXPECT_EQ(a->items[0].number, 1);
    EXPECT_EQ(a->items[1].kind, JsonValue::kString);
    EXPECT_EQ(a->items[1].text, "\xC3\xA9");
    // A string's offset is that of its opening quote, here 10, and not of its first character.
    EXPECT_EQ(a->items[1].offset, text.find("\"\\u"));
    EXPECT_EQ(a->items[2].kind, JsonValue::kBool);
    EXPECT_TRUE(a->items[2].boolean);
    EXPECT_EQ(a->items[3].kind, JsonValue::kNull);
    const JsonValue* b = root.Member("b");
    ASSERT_TRUE(b != nullptr);
    EXPECT_EQ(b->offset, text.find("{\"c\""));
    ASSERT_TRUE(b->Member("c") != nullptr);
    EXPECT_EQ(b->Member("c")->number, -25);
    ASSERT_TRUE(b->Member("d") != nullptr);
    EXPECT_EQ(b->Member("d")->kind, JsonValue::kBool);
    EXPECT_FALSE(b->Member("d")->boolean);
    EXPECT_EQ(b->Member("x"), nullptr);
    EXPECT_EQ(root.Member("c"), nullptr);  // only its own members
}

// Both faults get past CheckJson, which takes repeated names and 1e999, so they are the tree's own
// to refuse. The last two cases show that the check's messages come through unchanged.
TEST(JsonReader, ATreeTakesNoNameTwiceAndNoNumberBeyondADouble) {
    const struct {
        std::string text;
        JsonRules rules;
        const char* says;
    } cases[] = {
        {R"({"a":1,"a":2})", JsonRules(), "not JSON: the name 'a' twice in one object at line 1, column 11"},
        {R"([{"a":1},{"b":1,"\u0062":2}])", JsonRules(), "not JSON: the name 'b' twice in one object at line 1, column 25"},
        {"[1,\n-1e400]", JsonRules(), "not JSON: a number too large at line 2, column 7"},
        {Nested(4), Rules(3, true), "not JSON: nesting deeper than 3 levels at line 1, column 4"},
        {"{\"a\":1", JsonRules(), "not JSON: expected ',' or '}' at line 1, column 7"},
    };
    for (const auto& c : cases) {
        JsonValue root;
        std::string why;
        EXPECT_FALSE(ReadJsonTree(c.text, c.rules, &root, &why)) << c.text;
        EXPECT_EQ(why, c.says) << c.text;
    }
    // The same name in two objects is no fault.
    JsonValue root;
    std::string why;
    // Covers both ways a name can recur without harm: in a sibling object, and in an object nested
    // under a member of that very name.
    EXPECT_TRUE(ReadJsonTree(R"([{"a":1},{"a":{"a":2}}])", JsonRules(), &root, &why)) << why;
}
