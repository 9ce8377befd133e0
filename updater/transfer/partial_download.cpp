#include "partial_download.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <variant>
#include <system_error>
#include <vector>

#include "local_path.h"
#include "read_through.h"
#include "safe_name.h"

namespace {

constexpr std::size_t write_buffer_bytes = 256 * 1024;
// The record's first line; a later format gets another.
constexpr std::string_view record_magic = "tessel-resume 1";


// The lines of a small text file, or nothing when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path)
{
    const FileHandle file = open_file(path, "rb");
    if (!file)
        return std::nullopt;
    char buffer[1024];
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    if (std::ferror(file.get()) || got == sizeof buffer)
        return std::nullopt;  // records are short: a longer file is not one
    return std::string(buffer, got);
}

}  // namespace

std::optional<ResumeRecord> read_resume_record(const std::string& target)
{
    const auto text = read_small_file(target + std::string(resume_suffix));
    if (!text)
        return std::nullopt;
    // "tessel-resume 1\ndigest D\nvalidator V\nend\n": the last line shows
    // that the record was written whole.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text->substr(start, end - start));
    if (start != text->size() || lines.size() != 4 || lines[0] != record_magic || lines[3] != "end" ||
        lines[1].rfind("digest ", 0) != 0 || lines[2].rfind("validator ", 0) != 0)
        return std::nullopt;
    ResumeRecord record{lines[1].substr(7), lines[2].substr(10)};
    if (record.digest.empty())
        return std::nullopt;
    return record;
}

PartialDownload::PartialDownload(std::string target, std::optional<std::string> digest,
                                 std::optional<SignedContent> signed_content, bool kept_before, ThreadPermits* permits,
                                 FileAccess access)
    : target_(std::move(target)),
      partial_path_(target_ + std::string(partial_suffix)),
      record_path_(target_ + std::string(resume_suffix)),
      digest_(std::move(digest)),
      signed_(std::move(signed_content)),
      kept_before_(kept_before),
      permits_(permits),
      access_(access)
{
}

PartialDownload::~PartialDownload()
{
    if (!settled_)
        drop();
}

bool PartialDownload::open()
{
    const auto record = digest_ && kept_before_ ? read_resume_record(target_) : std::nullopt;
    if (!record || record->digest != *digest_)
        return start_empty();

    // Ours alone before anything is read or changed: a download that
    // another writer has open is left as it is.
    file_ = open_exclusive(partial_path_, "r+b");
    if (!file_) {
        std::error_code error;
        if (std::filesystem::exists(to_path(partial_path_), error)) {
            settled_ = true;
            return false;
        }
        return start_empty();
    }
    file_made_ = true;
    // Digest what is there, then write on after it.
    Digest prefix = new_digest();
    const bool read = read_through(file_.get(), [&](const std::uint8_t* bytes, std::size_t got) {
        std::visit([&](auto& digest) { digest.update(bytes, got); }, prefix);
        size_ += got;
        return true;
    });
    if (!read || size_ == 0 || (signed_ && size_ > signed_->size) || !seek_file(file_.get(), size_))
        return start_empty();
    use_large_buffer();
    Digest whole = prefix;
    complete_ = is_expected(finish_hex(whole), size_);
    digesting_.emplace(std::move(prefix), size_, permits_);
    digesting_->set_room_listener(room_listener_);
    validator_ = record->validator;
    recorded_ = true;
    return true;
}

// A new download, in memory until it needs its file.
bool PartialDownload::start_empty()
{
    // The record goes first: it must never describe bytes it was not
    // written for. A kept file that is being replaced is emptied now.
    if (recorded_ || kept_before_)
        remove_quietly(record_path_);
    kept_before_ = false;
    recorded_ = false;
    complete_ = false;
    validator_.clear();
    memory_.clear();
    size_ = 0;
    digesting_.emplace(new_digest(), 0, permits_);
    digesting_->set_room_listener(room_listener_);
    if (!file_)
        return true;
    file_.reset();
    file_ = open_exclusive(partial_path_, "wb", access_);
    if (!file_)
        return false;
    use_large_buffer();
    return true;
}

// Fewer, larger writes: the C library's default buffer (4 KiB) would cost
// a system call or two for every piece the transfer hands over. Allocated
// with the first write, so small files do not pay for it.
void PartialDownload::use_large_buffer()
{
    std::setvbuf(file_.get(), nullptr, _IOFBF, write_buffer_bytes);
}

bool PartialDownload::restart(const std::string& validator)
{
    // Nothing received yet and nothing kept: nothing to start over.
    const bool fresh = size_ == 0 && !recorded_;
    if (!fresh && !start_empty())
        return false;
    validator_ = validator;
    return true;
}

bool PartialDownload::needs_file_for(std::size_t size) const
{
    return !file_ && memory_.size() + size > memory_bytes;
}

bool PartialDownload::open_file()
{
    return file_ || write_out_memory();
}

bool PartialDownload::write_out_memory()
{
    if (recorded_ || kept_before_)
        remove_quietly(record_path_);
    recorded_ = false;
    kept_before_ = false;
    file_ = open_exclusive(partial_path_, "wb", access_);
    if (!file_)
        return false;
    file_made_ = true;
    use_large_buffer();
    errno = 0;
    if (std::fwrite(memory_.data(), 1, memory_.size(), file_.get()) != memory_.size()) {
        note_write_failure();
        return false;
    }
    memory_.clear();
    memory_.shrink_to_fit();
    return true;
}

bool PartialDownload::has_room_for_bytes(std::size_t size) const
{
    return !digesting_ || !digesting_->would_wait(size);
}

void PartialDownload::set_room_listener(std::function<void()> when_room)
{
    room_listener_ = std::move(when_room);
    if (digesting_)
        digesting_->set_room_listener(room_listener_);
}

void PartialDownload::note_write_failure()
{
    write_failed_ = true;
    out_of_space_ = failed_for_lack_of_space();
}

// Written in place: a run that ends halfway leaves a record without its
// last line, which read_resume_record() does not take.
bool PartialDownload::write_record()
{
    {
        const FileHandle file = open_exclusive(record_path_, "wb", access_);
        if (!file)
            return false;
        const std::string text =
            std::string(record_magic) + "\ndigest " + *digest_ + "\nvalidator " + validator_ + "\nend\n";
        const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
        recorded_ = std::fflush(file.get()) == 0 && written;
    }
    // Half a record (a full disk) is no record: none is left behind.
    if (!recorded_)
        remove_quietly(record_path_);
    return recorded_;
}

bool PartialDownload::append(const char* data, std::size_t size)
{
    if (write_failed_ || (needs_file_for(size) && !write_out_memory()))
        return false;
    if (signed_ && size > signed_->size - size_) {
        write_failed_ = true;
        too_long_ = true;
        return false;
    }
    if (file_) {
        errno = 0;
        if (std::fwrite(data, 1, size, file_.get()) != size) {
            note_write_failure();
            return false;
        }
    } else {
        memory_.append(data, size);
    }
    digesting_->update(data, size);
    size_ += size;
    // The bytes before the record reach the file first, so a record never
    // promises bytes that a crash could lose from the buffer.
    if (file_ && digest_ && !recorded_ && size_ >= record_after && std::fflush(file_.get()) == 0)
        write_record();
    // A large file goes out to the disk while the rest arrives, so that the
    // flush before its rename does not wait for all of it at the end.
    if (file_ && size_ >= written_out_ + writeback_step) {
        written_out_ = size_ - write_buffer_bytes;
        start_writeback(file_.get(), written_out_);
    }
    return true;
}

PartialDownload::Check PartialDownload::finish_and_verify()
{
    if (write_failed_ || !digesting_)
        return Check::not_written;
    // The buffer's last bytes reach the file only now: on a full disk this
    // is where a small file finds out.
    errno = 0;
    if (file_ && std::fflush(file_.get()) != 0) {
        note_write_failure();
        return Check::not_written;
    }
    const std::string finished = digesting_->finish();
    digesting_.reset();
    return is_expected(finished, size_) ? Check::right : Check::wrong_content;
}

bool PartialDownload::move_into_place()
{
    const Commit committed = file_ || write_out_memory() ? commit_file(file_, partial_path_, target_) : Commit::failed;
    if (committed != Commit::done) {
        out_of_space_ = out_of_space_ || committed == Commit::no_space;
        drop();
        return false;
    }
    settled_ = true;
    if (recorded_)
        remove_quietly(record_path_);
    return true;
}

void PartialDownload::keep_for_resume()
{
    digesting_.reset();
    // Bytes held in memory are written out to be kept; nothing to keep
    // without a digest that names what they are for.
    const bool written = digest_ && size_ > 0 && !write_failed_ && (file_ || write_out_memory());
    const bool flushed = written && std::fflush(file_.get()) == 0;
    file_.reset();
    if (flushed && (recorded_ || write_record())) {
        settled_ = true;
        return;
    }
    drop();
}

Digest PartialDownload::new_digest() const
{
    if (signed_)
        return StrongDigest();
    return Md5();
}

// A signed build goes by the strong digest and size alone: bytes with those
// are the publisher's, whose MD5 the manifest gives too.
bool PartialDownload::is_expected(const std::string& hex, std::uint64_t size) const
{
    if (signed_)
        return size == signed_->size && hex == signed_->strong_digest;
    if (digest_)
        return equal_ignoring_case(hex, *digest_);
    return size > 0;
}

bool PartialDownload::has_room_for(std::uint64_t bytes) const
{
    const auto room = free_space_beside(target_);
    return !room || *room >= bytes;
}

void PartialDownload::drop()
{
    file_.reset();
    digesting_.reset();
    memory_.clear();
    if (recorded_ || kept_before_)
        remove_quietly(record_path_);
    if (file_made_ || kept_before_)
        remove_quietly(partial_path_);
    settled_ = true;
}
