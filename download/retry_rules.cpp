/*
 * Judges one download attempt from the facts gathered about it, and works out how long to wait
 * before another. JudgeAttempt goes from the connection through the status and the lengths to the
 * bytes of the body, and the first test that matches decides. ParseRetryAfter tries a plain number
 * and then a date, which ParseHttpDate splits into words and turns into a day count. The current
 * time and the jitter come in as arguments, so the same input gives the same answer.
 */
#include "download/retry_rules.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// JudgeAttempt deals with kNone and the two redirect breaks before it calls this, so the default
// stands for kOther there.
const char* BreakReason(AttemptBreak broke) {
    switch (broke) {
        case AttemptBreak::kRefused: return "refused";
        case AttemptBreak::kReset: return "reset";
        case AttemptBreak::kTimeout: return "timeout";
        case AttemptBreak::kUnknownHost: return "unknown-host";
        case AttemptBreak::kAborted: return "aborted";
        default: return "connection";
    }
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last: January and February belong to
    // the year before.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Taking 399 off a negative year makes the division round
    // down instead of towards zero.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The day within the year that starts in March, from 0 on 1 March. For 6 November, m - 3 is 8,
    // (153 * 8 + 2) / 5 is 245, and adding 6 - 1 gives 250.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the count of days from 1 March of year 0 to 1970-01-01, so that date comes out as
    // 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Gives 1 to 12 in any mix of case, and 0 for anything that is no month, which callers use as the
// test.
int MonthNumber(const std::string& name) {
    static const char* const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
    if (name.size() != 3) return 0;
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int i = 0; i < 12; ++i)
        if (lower == kMonths[i]) return i + 1;
    return 0;
}

// The words and numbers of a date, split at blanks, commas, dashes and colons.
// False when there are more than eight.
bool Tokens(const std::string& value, std::string out[8], int* count) {
    *count = 0;
    std::string current;
    for (size_t i = 0; i <= value.size(); ++i) {
        // The extra blank after the end closes the last word, which would otherwise be lost.
        const char c = i < value.size() ? value[i] : ' ';
        if (c == ' ' || c == ',' || c == '-' || c == ':' || c == '\t') {
            if (!current.empty()) {
                if (*count == 8) return false;
                out[(*count)++] = current;
                current.clear();
            }
        } else {
            current += c;
        }
    }
    return true;
}

// The upper length also bounds the number: the date fields have at most four digits, so atoi
// cannot overflow on them.
bool AllDigits(const std::string& s, size_t minLength, size_t maxLength) {
    if (s.size() < minLength || s.size() > maxLength) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}


}  // namespace

bool ParseHttpDate(const std::string& value, int64_t* unixSeconds) {
    std::string t[8];
    int n = 0;
    if (!Tokens(value, t, &n)) return false;
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    // The split makes "Sun, 06 Nov 1994 08:49:37 GMT" eight words, with the day at 1 and the zone
    // at 7. The weekday at 0 is not compared with the date.
    if (n == 8 && t[7] == "GMT" && AllDigits(t[1], 1, 2) && MonthNumber(t[2]) != 0 && AllDigits(t[3], 2, 4)) {
        // "Sun, 06 Nov 1994 08:49:37 GMT" and "Sunday, 06-Nov-94 08:49:37 GMT"
        day = std::atoi(t[1].c_str());
        month = MonthNumber(t[2]);
        year = std::atoi(t[3].c_str());
        // A two-digit year below 70 is of this century: 69 gives 2069, 70 gives 1970 and 94 gives
        // 1994.
        if (t[3].size() == 2) year += year < 70 ? 2000 : 1900;
        if (!AllDigits(t[4], 2, 2) || !AllDigits(t[5], 2, 2) || !AllDigits(t[6], 2, 2)) return false;
        hour = std::atoi(t[4].c_str());
        minute = std::atoi(t[5].c_str());
        second = std::atoi(t[6].c_str());
    } else if (n == 7 && MonthNumber(t[1]) != 0 && AllDigits(t[2], 1, 2) && AllDigits(t[6], 4, 4)) {
        // "Sun Nov  6 08:49:37 1994"
        month = MonthNumber(t[1]);
        day = std::atoi(t[2].c_str());
        if (!AllDigits(t[3], 2, 2) || !AllDigits(t[4], 2, 2) || !AllDigits(t[5], 2, 2)) return false;
        hour = std::atoi(t[3].c_str());
        minute = std::atoi(t[4].c_str());
        second = std::atoi(t[5].c_str());
        year = std::atoi(t[6].c_str());
    } else {
        return false;
    }
    // Second 60 lets a leap second through; it counts as the first second of the next minute. On
    // every false return *unixSeconds is left untouched.
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    *unixSeconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                   hour * 3600 + minute * 60 + second;
    return true;
}

bool FetchStatusCanBeTile(int status) { return status == 0 || (status >= 200 && status <= 299); }

bool FetchGotNoAnswer(int status, int64_t bodyBytes) { return status == 0 && bodyBytes == 0; }

bool BodyIsMarkup(const unsigned char* body, int64_t size) {
    for (int64_t i = 0; i < size; ++i) {
        const unsigned char c = body[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        return c == '<';
    }
    // Reached for an empty body or one of blanks alone. With size 0 the pointer is not read, so it
    // may be null.
    return false;
}

AttemptJudgement JudgeAttempt(const AttemptFacts& facts) {
    // The redirect breaks must come before the general test below, which would retry them.
    if (facts.broke == AttemptBreak::kTooManyRedirects) return {AttemptVerdict::kGiveUp, "too-many-redirects"};
    if (facts.broke == AttemptBreak::kBadRedirect) return {AttemptVerdict::kGiveUp, "redirect-not-http"};
    if (facts.broke != AttemptBreak::kNone) return {AttemptVerdict::kRetry, BreakReason(facts.broke)};
    const int status = facts.status;
    // Must precede the FetchStatusCanBeTile test, which would give up on these statuses too.
    if (status == 429 || (status >= 500 && status <= 599))
        return {AttemptVerdict::kRetry, "http-" + std::to_string(status)};
    if (!FetchStatusCanBeTile(status)) return {AttemptVerdict::kGiveUp, "http-" + std::to_string(status)};
    // Must precede the length test: a body that was not read further because of its size is also
    // shorter than announced, and would be fetched again.
    if (facts.tooLarge || FetchBodyTooLarge(facts.received) || FetchBodyTooLarge(facts.contentLength))
        return {AttemptVerdict::kGiveUp, "too-large"};
    // A transfer cut short can end like a complete one; only the announced
    // length tells.
    if (facts.contentLength >= 0 && facts.received < facts.contentLength) return {AttemptVerdict::kRetry, "cut-body"};
    // Tells two empty answers apart: with status 0 the attempt is repeated, with a 2xx status the
    // empty body is the server's answer and the tile is given up.
    if (FetchGotNoAnswer(status, facts.received)) return {AttemptVerdict::kRetry, "no-response"};
    if (facts.received == 0) return {AttemptVerdict::kGiveUp, "empty-body"};
    if (BodyIsMarkup(facts.body, facts.received)) return {AttemptVerdict::kGiveUp, "html-page"};
    const TileCheck check = CheckTile(facts.body, static_cast<size_t>(facts.received), facts.accept);
    if (check.Valid()) return {AttemptVerdict::kStore, std::string(), check.format};
    // Without a length to compare with, a PNG that stops early is taken for
    // a transfer cut short; with one, the server sent what it holds.
    if (check.cutShort && facts.contentLength < 0) return {AttemptVerdict::kRetry, "cut-body", check.format};
    return {AttemptVerdict::kGiveUp, check.fault, check.format};
}

double BackoffSeconds(int retry, double baseSeconds, double jitter) {
    if (retry < 1) retry = 1;
    double wait = baseSeconds;
    // With a base of 2 s, retry 3 doubles twice to 8 s, and a jitter of 0.5 makes that 8 * 0.75 =
    // 6 s. Doubling ends once the cap is reached.
    for (int i = 1; i < retry && wait < kMaxBackoffSeconds; ++i) wait *= 2;
    if (wait > kMaxBackoffSeconds) wait = kMaxBackoffSeconds;
    // Written as a negation so that a NaN, which fails every comparison, becomes 0 as well.
    if (!(jitter >= 0)) jitter = 0;
    if (jitter >= 1) jitter = 0.999999;
    return wait * (0.5 + 0.5 * jitter);
}

bool ParseRetryAfter(const std::string& value, int64_t nowUnixSeconds, double* seconds) {
    size_t first = value.find_first_not_of(" \t");
    size_t last = value.find_last_not_of(" \t\r\n");
    if (first == std::string::npos) return false;
    const std::string v = value.substr(first, last - first + 1);
    // "-5" and "1.5" fail here and then as a date too, so they are refused.
    if (AllDigits(v, 1, 18)) {
        const double s = std::strtod(v.c_str(), nullptr);
        *seconds = s < kMaxRetryAfterSeconds ? s : kMaxRetryAfterSeconds;
        return true;
    }
    int64_t when = 0;
    if (!ParseHttpDate(v, &when)) return false;
    // Measured against the caller's clock, so a difference between the two clocks goes into the
    // wait.
    const int64_t delta = when - nowUnixSeconds;
    *seconds = delta <= 0 ? 0 : delta < kMaxRetryAfterSeconds ? static_cast<double>(delta) : kMaxRetryAfterSeconds;
    return true;
}
