#include "sync/check_record.h"

#include <charconv>
#include <chrono>
#include <string_view>
#include <utility>

namespace {

// The record's form: a header, one line per file, and a last line that
// counts them, so that a record cut short at a line's end is told from a
// whole one.
//
//   tessel-checked 1
//   installation C:\Games\Tessel
//   written 1781234567000000000
//   quick-starts 3
//   MD5 SIZE LAST-WRITE CHANGE FILE-ID VOLUME PATH
//   end COUNT
constexpr std::string_view format_line = "tessel-checked 1";

// Record files larger than this are not read: they cannot be ours.
constexpr std::size_t max_record_bytes = 64 * 1024 * 1024;

// Times closer to the record's own than this may hide a later change in the
// same tick of the file system's clock (a few milliseconds on Linux, a
// scheduler tick on Windows).
constexpr std::int64_t settle_ns = 2'000'000'000;

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool is_md5_text(std::string_view text)
{
    if (text.size() != 32)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Reads a line at a time and the space-separated words of each, strictly:
// anything out of form makes the whole record unusable.
class Lines {
public:
    explicit Lines(std::string_view text) : rest_(text) {}

    bool next(std::string_view& line)
    {
        const auto end = rest_.find('\n');
        if (end == std::string_view::npos)
            return false;
        line = rest_.substr(0, end);
        rest_.remove_prefix(end + 1);
        return true;
    }
    bool at_end() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

bool take_word(std::string_view& line, std::string_view& word)
{
    const auto end = line.find(' ');
    if (end == std::string_view::npos || end == 0)
        return false;
    word = line.substr(0, end);
    line.remove_prefix(end + 1);
    return true;
}

// The whole of `text` as a number, nothing before or after it.
template <typename Number>
bool parse_number(std::string_view text, Number& number)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

template <typename Number>
bool take_number(std::string_view& line, Number& number)
{
    std::string_view word;
    return take_word(line, word) && parse_number(word, number);
}

// "NAME VALUE" where the value is the rest of the line.
bool take_field(Lines& lines, std::string_view name, std::string_view& value)
{
    std::string_view line;
    if (!lines.next(line) || line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ' ')
        return false;
    value = line.substr(name.size() + 1);
    return true;
}

template <typename Number>
bool take_number_field(Lines& lines, std::string_view name, Number& number)
{
    std::string_view value;
    return take_field(lines, name, value) && parse_number(value, number);
}

}  // namespace

CheckRecord::CheckRecord(std::string path, std::string installation, unsigned full_check_every)
    : path_(std::move(path)), installation_(std::move(installation))
{
    const auto text = read_small_file(path_, max_record_bytes);
    if (!text || !read(*text)) {
        entries_.clear();
        quick_starts_ = 0;
        return;
    }
    // Not quick_starts_ + 1, which a record's largest number would wrap.
    full_check_ = full_check_every <= 1 || quick_starts_ >= full_check_every - 1;
    if (full_check_) {
        entries_.clear();
        quick_starts_ = 0;
    } else {
        ++quick_starts_;
    }
}

bool CheckRecord::read(const std::string& text)
{
    Lines lines(text);
    std::string_view line;
    std::string_view installation;
    std::int64_t written = 0;
    if (!lines.next(line) || line != format_line || !take_field(lines, "installation", installation) ||
        installation != installation_ || !take_number_field(lines, "written", written) || written > now_ns() ||
        !take_number_field(lines, "quick-starts", quick_starts_))
        return false;
    std::size_t count = 0;
    while (lines.next(line)) {
        if (line.substr(0, 4) == "end ")
            return parse_number(line.substr(4), count) && count == entries_.size() && lines.at_end();
        Entry entry;
        std::string_view md5;
        if (!take_word(line, md5) || !is_md5_text(md5) || !take_number(line, entry.identity.size) ||
            !take_number(line, entry.identity.last_write) || !take_number(line, entry.identity.change) ||
            !take_number(line, entry.identity.file_id) || !take_number(line, entry.identity.volume) || line.empty())
            return false;
        entry.md5 = std::string(md5);
        entries_[std::string(line)] = std::move(entry);
    }
    return false;  // cut short
}

std::optional<std::string> CheckRecord::vouched_md5(const std::string& path, const FileIdentity& identity) const
{
    const auto entry = entries_.find(path);
    if (full_check_ || entry == entries_.end() || entry->second.identity != identity)
        return std::nullopt;
    return entry->second.md5;
}

void CheckRecord::remember(const std::string& path, const FileIdentity& identity, const std::string& md5)
{
    // Without a change time or a file ID (FAT, some network shares) the
    // rest is what a copy or a program can set back: such files are read.
    const std::int64_t settled = now_ns() - settle_ns;
    if (identity.change == 0 || identity.file_id == 0 || identity.change > settled || identity.last_write > settled ||
        !is_md5_text(md5) || path.empty() || path.find('\n') != std::string::npos) {
        entries_.erase(path);
        return;
    }
    entries_[path] = Entry{identity, md5};
}

bool CheckRecord::save() const
{
    std::string text;
    text.reserve(128 + entries_.size() * 128);
    text.append(format_line).append("\ninstallation ").append(installation_);
    text.append("\nwritten ").append(std::to_string(now_ns()));
    text.append("\nquick-starts ").append(std::to_string(quick_starts_)).append("\n");
    for (const auto& [path, entry] : entries_) {
        const FileIdentity& identity = entry.identity;
        text.append(entry.md5).append(" ").append(std::to_string(identity.size)).append(" ");
        text.append(std::to_string(identity.last_write)).append(" ").append(std::to_string(identity.change));
        text.append(" ").append(std::to_string(identity.file_id)).append(" ").append(std::to_string(identity.volume));
        text.append(" ").append(path).append("\n");
    }
    text.append("end ").append(std::to_string(entries_.size())).append("\n");
    // Not flushed to the disk: that cost a no-change start of 10,000 files
    // more than its whole check. After a power cut the record is the old
    // one, or refused as torn, or (with what the disk held before) an older
    // one, and an older record only vouches for files still as they were.
    return write_whole_file(path_, text, false);
}
