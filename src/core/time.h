#pragma once
// Points in time with the range the database can hold (year 1 to 9999), independent of the
// platform clock's range, plus the text forms the system exchanges.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

struct Time {
    // 0001-01-01T00:00:00Z, the value of a time that was never set.
    static constexpr std::int64_t kZeroUnix = -62135596800;

    std::int64_t unix = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
    std::int32_t nsec = 0;          // 0 .. 999'999'999

    bool isZero() const { return unix == kZeroUnix && nsec == 0; }
    static Time now();
    static Time fromUnix(std::int64_t seconds, std::int32_t nanos = 0) { return Time{seconds, nanos}; }
    static Time fromUnixMilli(std::int64_t ms);
    static std::optional<Time> fromCivil(int year, int month, int day, int hour, int minute, int second,
                                         std::int32_t nanos = 0, int offsetSeconds = 0);

    auto operator<=>(const Time&) const = default;
};

// 2025-03-01T10:20:30Z, or 2025-03-01T10:20:30.5Z: fractional digits only where non-zero.
std::string formatRFC3339(const Time& t);
// 2024-05-01 10:20:30 +0000 UTC: the plain text form of a time in database dumps.
std::string formatDumpTime(const Time& t);
// Parses the database's stored time texts: date and time (blank or "T") to the minute, to the
// second, with optional fractional seconds and an optional numeric zone ("+07:00"), the date
// alone, and the dump form above. A trailing "Z" is ignored. Nothing when no form fits.
std::optional<Time> parseStoredTime(std::string_view text);
// Parses RFC 3339 ("2025-03-01T10:20:30Z", "2025-03-01T10:20:30.25+02:00").
std::optional<Time> parseRFC3339(std::string_view text);

// Shortest text that reads back as the same double; exponent form (1e+06, 1e-05) when the
// decimal exponent is below -4 or at least 6.
std::string formatNumber(double v);

}  // namespace orvane
