/*
 * Converts between Unix seconds with nanoseconds, calendar fields and text. The formatters split a
 * Time with civilFromUnix and print it in UTC; the parsers walk the text with a Scan, collect the
 * fields and hand them to Time::fromCivil, which checks their ranges and applies the zone offset.
 * Nanoseconds count forward from the second, before 1970 too, so the conversions round negative
 * values down. A parser rejects a text that has anything left over after the last field.
 */
#include "core/time.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace orvane {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the year before, which puts the leap day at the end
    // of the counted year.
    y -= m <= 2;
    // Rounds down for negative years too, since plain division would round towards zero.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 has y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468
    // gives day 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

Civil civilFromUnix(std::int64_t unix) {
    // Rounded down, so secs stays within 0 to 86399: -1 gives day -1 and second 86399, which is
    // 1969-12-31 23:59:59.
    std::int64_t days = unix >= 0 ? unix / 86400 : -((-unix + 86399) / 86400);
    std::int64_t secs = unix - days * 86400;
    std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0, so 10 and 11 are January and February, for which the year
    // moves on by one below.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Civil{y + (m <= 2),
                 m,
                 d,
                 static_cast<unsigned>(secs / 3600),
                 static_cast<unsigned>(secs / 60 % 60),
                 static_cast<unsigned>(secs % 60)};
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
    static const int n[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : n[m - 1];
}

std::string fraction(std::int32_t nsec) {
    if (nsec == 0) return {};
    char buf[16];
    // 500'000'000 prints as ".500000000" and is cut to ".5"; a non-zero digit stops the cut
    // because zero has already returned.
    std::snprintf(buf, sizeof buf, ".%09d", nsec);
    std::string s(buf);
    while (s.back() == '0') s.pop_back();
    return s;
}

// A tiny cursor over the text being parsed.
struct Scan {
    std::string_view s;
    size_t i = 0;
    bool end() const { return i >= s.size(); }
    bool lit(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // Reads at most maxN digits and moves the cursor only on success: digits(1, 2) on "123" gives
    // 12 and leaves "3".
    bool digits(size_t minN, size_t maxN, int& out) {
        size_t j = i;
        int v = 0;
        while (j < s.size() && j - i < maxN && s[j] >= '0' && s[j] <= '9') v = v * 10 + (s[j++] - '0');
        if (j - i < minN) return false;
        i = j;
        out = v;
        return true;
    }
    bool word(std::string_view w) {
        if (s.substr(i, w.size()) == w) {
            i += w.size();
            return true;
        }
        return false;
    }
};

}  // namespace

Time Time::now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return Time{ns / 1'000'000'000, static_cast<std::int32_t>(ns % 1'000'000'000)};
}

Time Time::fromUnixMilli(std::int64_t ms) {
    std::int64_t s = ms / 1000;
    std::int64_t rem = ms % 1000;
    // C++ division rounds towards zero: -1500 gives s -1 and rem -500, turned here into -2 s plus
    // 500 ms.
    if (rem < 0) {
        rem += 1000;
        --s;
    }
    return Time{s, static_cast<std::int32_t>(rem * 1'000'000)};
}

std::optional<Time> Time::fromCivil(int year, int month, int day, int hour, int minute, int second, std::int32_t nanos,
                                    int offsetSeconds) {
    // The month is tested before daysIn uses it as a table index.
    if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59 || nanos < 0 || nanos > 999'999'999)
        return std::nullopt;
    std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Local time minus its offset is UTC: 12:00 at +07:00 (25200 s) becomes 05:00.
    return Time{days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds, nanos};
}

// Date and time to the second with their fraction, the date and time joined by sep.
static std::string dateTimeText(const Time& t, char sep) {
    Civil c = civilFromUnix(t.unix);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u%c%02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                  sep, c.hour, c.minute, c.second);
    return std::string(buf) + fraction(t.nsec);
}

std::string formatRFC3339(const Time& t) { return dateTimeText(t, 'T') + "Z"; }

std::string formatDumpTime(const Time& t) { return dateTimeText(t, ' ') + " +0000 UTC"; }

namespace {

bool parseFraction(Scan& sc, std::int32_t& nanos) {
    nanos = 0;
    if (!sc.lit('.')) return true;
    size_t start = sc.i;
    std::int64_t v = 0;
    size_t n = 0;
    while (!sc.end() && sc.s[sc.i] >= '0' && sc.s[sc.i] <= '9') {
        // Digits past the ninth are consumed but dropped; ".25" has v 25 and n 2, and the padding
        // below makes it 250'000'000.
        if (n < 9) {
            v = v * 10 + (sc.s[sc.i] - '0');
            ++n;
        }
        ++sc.i;
    }
    if (sc.i == start) return false;
    while (n < 9) {
        v *= 10;
        ++n;
    }
    nanos = static_cast<std::int32_t>(v);
    return true;
}

// "+07:00" (withColon) or "+0700".
bool parseOffset(Scan& sc, bool withColon, int& offset) {
    int sign = 0;
    if (sc.lit('+'))
        sign = 1;
    else if (sc.lit('-'))
        sign = -1;
    else
        return false;
    int hh = 0, mm = 0;
    if (!sc.digits(2, 2, hh)) return false;
    if (withColon && !sc.lit(':')) return false;
    if (!sc.digits(2, 2, mm)) return false;
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800 seconds.
    offset = sign * (hh * 3600 + mm * 60);
    return true;
}

}  // namespace

std::optional<Time> parseStoredTime(std::string_view text) {
    // A text without an offset is read as UTC anyway, so the "Z" adds nothing.
    if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
    Scan sc{text};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!sc.digits(4, 4, y) || !sc.lit('-') || !sc.digits(2, 2, mo) || !sc.lit('-') || !sc.digits(2, 2, d))
        return std::nullopt;
    if (sc.end()) return Time::fromCivil(y, mo, d, 0, 0, 0);
    if (!sc.lit(' ') && !sc.lit('T')) return std::nullopt;
    if (!sc.digits(1, 2, h) || !sc.lit(':') || !sc.digits(2, 2, mi)) return std::nullopt;
    if (sc.end()) return Time::fromCivil(y, mo, d, h, mi, 0);
    if (!sc.lit(':') || !sc.digits(2, 2, s)) return std::nullopt;
    std::int32_t nanos = 0;
    if (!parseFraction(sc, nanos)) return std::nullopt;
    int offset = 0;
    if (!sc.end()) {
        if (sc.lit(' ')) {
            // Dump form: " +0000 UTC" (a zone abbreviation follows the numeric offset).
            if (!parseOffset(sc, false, offset) || !sc.lit(' ')) return std::nullopt;
            size_t start = sc.i;
            // The abbreviation must be present but only the numeric offset counts; digits and
            // signs are accepted too, for zones named like "+07".
            while (!sc.end() && ((sc.s[sc.i] >= 'A' && sc.s[sc.i] <= 'Z') || sc.s[sc.i] == '+' || sc.s[sc.i] == '-' ||
                                 (sc.s[sc.i] >= '0' && sc.s[sc.i] <= '9')))
                ++sc.i;
            if (sc.i == start) return std::nullopt;
        } else if (!parseOffset(sc, true, offset)) {
            return std::nullopt;
        }
    }
    if (!sc.end()) return std::nullopt;
    return Time::fromCivil(y, mo, d, h, mi, s, nanos, offset);
}

std::optional<Time> parseRFC3339(std::string_view text) {
    Scan sc{text};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!sc.digits(4, 4, y) || !sc.lit('-') || !sc.digits(2, 2, mo) || !sc.lit('-') || !sc.digits(2, 2, d) ||
        !sc.lit('T') || !sc.digits(2, 2, h) || !sc.lit(':') || !sc.digits(2, 2, mi) || !sc.lit(':') ||
        !sc.digits(2, 2, s))
        return std::nullopt;
    std::int32_t nanos = 0;
    if (!parseFraction(sc, nanos)) return std::nullopt;
    int offset = 0;
    if (!sc.lit('Z') && !parseOffset(sc, true, offset)) return std::nullopt;
    if (!sc.end()) return std::nullopt;
    return Time::fromCivil(y, mo, d, h, mi, s, nanos, offset);
}

std::string formatNumber(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char sci[64];
    // Without a precision to_chars picks the shortest digits that read back as v; the exponent
    // then decides the form.
    auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string s(sci, r.ptr);
    auto e = s.find('e');
    int exp = std::atoi(s.c_str() + e + 1);
    // 1500 is "1.5e+03", exponent 3, and is printed again as "1500"; 1000000 has exponent 6 and
    // stays "1e+06".
    if (exp < -4 || exp >= 6) return s;
    char fixed[400];
    auto f = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
    return std::string(fixed, f.ptr);
}

}  // namespace orvane
