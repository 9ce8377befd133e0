#pragma once
// What the headers of an HTTP answer say, read line by line as libcurl hands
// them over. Interim answers (1xx) come before the final one; each status
// line starts over.

#include <cstdint>
#include <optional>
#include <string>

class AnswerHeaders {
public:
    // Takes one header line; true when it is the blank line that ends the
    // headers of a final answer (status 200 or more).
    bool take(const std::string& line);

    long status() const { return status_; }
    std::optional<std::uint64_t> content_length() const { return content_length_; }
    // Of "Content-Range: bytes FIRST-LAST/LENGTH" (any case): the first byte
    // and the whole length ("*" gives none).
    std::optional<std::uint64_t> range_first() const { return range_first_; }
    std::optional<std::uint64_t> range_total() const { return range_total_; }
    // What identifies the version sent, for If-Range, which needs a strong
    // validator: an ETag that is not weak, else the modification date.
    std::string validator() const;
    // The answer's validators as the server gave them.
    const std::string& etag() const { return etag_; }
    const std::string& last_modified() const { return last_modified_; }

private:
    long status_ = 0;
    std::optional<std::uint64_t> content_length_;
    std::optional<std::uint64_t> range_first_;
    std::optional<std::uint64_t> range_total_;
    std::string etag_;
    std::string last_modified_;
};
