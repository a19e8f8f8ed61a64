// The first tests of a body: the PNG signature and the size cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "download/fetch_outcome.h"

namespace {

// The bytes of a literal, NULs included.
template <size_t N>
std::string B(const char (&text)[N]) {
    return std::string(text, N - 1);
}

const char kPng[] = "\x89PNG\r\n\x1a\n";

TEST(FetchOutcome, PngSignatureIsTheWholeEightBytes) {
    struct Case {
        std::string bytes;
        bool png;
    };
    const std::string sig = kPng;
    const Case cases[] = {
        {sig, true},
        {sig + B("\0\0\0\rIHDR"), true},
        {sig.substr(0, 7), false},
        {"", false},
        {"\x88PNG\r\n\x1a\n", false},
        {"\x89png\r\n\x1a\n", false},
        {B("\x89PNG\n\x1a\n\0"), false},  // line ends converted on the way
        {B("\xff\xd8\xff\xe0\x00\x10JFIF"), false},
        {B("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"), false},
        {"\xef\xbb\xbf<!DOCTYPE html>", false},
        {"\r\n \t<!DOCTYPE html>", false},
        {" " + sig, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FetchHasPngSignature(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.png)
            << testing::PrintToString(c.bytes);
}

TEST(FetchOutcome, BodyCapIsSixteenMegabytes) {
    EXPECT_FALSE(FetchBodyTooLarge(-1));  // not announced
    EXPECT_FALSE(FetchBodyTooLarge(0));
    EXPECT_FALSE(FetchBodyTooLarge(kFetchMaxBodyBytes));
    EXPECT_TRUE(FetchBodyTooLarge(kFetchMaxBodyBytes + 1));
    EXPECT_TRUE(FetchBodyTooLarge(1LL << 40));
}

}  // namespace
