/*
 * Builds up what an HTTP answer says from its header lines, which take() must get in order. A
 * status line clears every field, known headers then fill them, and a blank line tells whether the
 * answer is final.
 */
#include "transfer/answer_headers.h"

#include <cstdlib>

#include "names/ascii.h"

namespace {

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A decimal number that is all of `text`; nothing for anything else.
std::optional<std::uint64_t> whole_number(const std::string& text)
{
    // Nineteen digits always fit in 64 bits, so strtoull cannot overflow; a sign or inner space
    // gives nothing.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

bool AnswerHeaders::take(const std::string& line)
{
    if (line.rfind("HTTP/", 0) == 0) {
        const auto space = line.find(' ');
        *this = AnswerHeaders();
        // From "HTTP/1.1 206 Partial Content" strtol reads 206 and stops at the next space.
        status_ = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
        return false;
    }
    if (trimmed(line).empty())
        return status_ >= 200;
    const auto colon = line.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string name = ascii_lowercase(trimmed(line.substr(0, colon)));
    const std::string value = trimmed(line.substr(colon + 1));
    if (name == "etag") {
        etag_ = value;
    } else if (name == "last-modified") {
        last_modified_ = value;
    } else if (name == "content-length") {
        content_length_ = whole_number(value);
    } else if (name == "content-range") {
        const std::string unit = "bytes ";
        if (ascii_lowercase(value.substr(0, unit.size())) != unit)
            return false;
        const std::string rest = value.substr(unit.size());
        const auto dash = rest.find('-');
        const auto slash = rest.find('/');
        if (dash != std::string::npos && slash != std::string::npos && slash > dash) {
            range_first_ = whole_number(rest.substr(0, dash));
            range_total_ = whole_number(rest.substr(slash + 1));
        }
    }
    return false;
}

std::string AnswerHeaders::validator() const
{
    // A weak tag such as W/"a1" is passed over for the date; the result is empty when there is no
    // date either.
    if (!etag_.empty() && etag_.rfind("W/", 0) != 0)
        return etag_;
    return last_modified_;
}
