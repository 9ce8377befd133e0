#pragma once
// Moments in time as signed manifests and the support log write them.

#include <cstdint>
#include <optional>
#include <string>

// A moment in seconds since 1970-01-01 (UTC) as "YYYY-MM-DDTHH:MM:SSZ", and
// back; parse_utc() takes exactly that form of a real date and time (from
// year 1970 to 9999) and nothing else.
std::string format_utc(std::int64_t seconds);
std::optional<std::int64_t> parse_utc(const std::string& text);
