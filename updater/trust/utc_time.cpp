/*
 * Converts between seconds since 1970 and UTC text with integer arithmetic alone. Formatting
 * splits the seconds into whole days and a time of day, then turns the days into a date. Parsing
 * checks the fixed layout and the ranges, then converts the date to days and back to refuse dates
 * that do not exist.
 */
#include "trust/utc_time.h"

#include <cstdio>

namespace {

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and
// back (H. Hinnant's civil-date algorithms): no time zone, no C library.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    // Years run from March here, so a leap day comes last and shifts no other month: January 1970
    // counts as month 10 of 1969.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years, or 146097 days. For 1970-01-01, era 4 and doe 135080 add up to 719468,
    // and the result is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// The caller must have checked that the text reaches `at + count`; on failure `value` holds a
// partial number.
bool digits(const std::string& text, std::size_t at, std::size_t count, unsigned& value)
{
    value = 0;
    for (std::size_t k = at; k < at + count; ++k) {
        if (text[k] < '0' || text[k] > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(text[k] - '0');
    }
    return true;
}

}  // namespace

std::string format_utc(std::int64_t seconds)
{
    // Rounds down before 1970 too: -1 gives day -1 and second 86399, thus 1969-12-31T23:59:59Z.
    const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const std::int64_t in_day = seconds - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(year), month, day,
                  static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                  static_cast<long long>(in_day % 60));
    return text;
}

std::optional<std::int64_t> parse_utc(const std::string& text)
{
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
        !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second))
        return std::nullopt;
    // The day has no upper bound here; the round trip below catches it, as 2023-02-30 returns as
    // 2023-03-02.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // A day that the month does not have comes back as another date.
    const std::int64_t days = days_from_civil(year, month, day);
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    if (y != year || m != month || d != day)
        return std::nullopt;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}
