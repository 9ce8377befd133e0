#include "transfer/partial_download.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "digest/read_through.h"
#include "names/local_path.h"
#include "names/safe_name.h"

namespace {

// The disk is written in blocks of this size: few and large enough that a
// task per block costs little, small enough that many downloads at once
// hold little memory.
constexpr std::size_t block_bytes = 128 * 1024;
// Blocks on their way to the disk, for all downloads together: each may
// have a share of these, at least two and at most sixteen.
constexpr std::size_t blocks_in_all = 64;
// A large file goes out to the disk while the rest arrives, so that the
// flush before its rename does not wait for all of it at the end.
constexpr std::uint64_t writeback_step = 8 * 1024 * 1024;
// The record's first line; a later format gets another.
constexpr std::string_view record_magic = "tessel-resume 1";

}  // namespace

std::optional<ResumeRecord> read_resume_record(const std::string& target)
{
    // Records are short: a longer file is not one.
    const auto text = read_small_file(target + std::string(resume_suffix), 1023);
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

PartialDownload::PartialDownload(JobServices& services, const DownloadRequest& request)
    : services_(services),
      target_(request.target),
      partial_path_(target_ + std::string(partial_suffix)),
      record_path_(target_ + std::string(resume_suffix)),
      content_{request.digest, request.signed_content},
      kept_before_(request.kept_before),
      access_(request.access),
      files_(services),
      digests_(services)
{
    disk_.digest = content_.new_digest();
}

// No task runs now: the job that owns this does not end while one does,
// and the session stops its workers before it destroys a job.
PartialDownload::~PartialDownload()
{
    if (!settled_)
        remove_files(disk_);
}

void PartialDownload::run(TaskSequence& sequence, Operation operation, std::function<void()> then)
{
    sequence.post([this, operation = std::move(operation)] { operation(disk_); },
                  [this, then = std::move(then)](bool completed) {
                      // A task that threw (memory) leaves nothing to trust.
                      if (!completed)
                          disk_.failed = true;
                      failed_ = disk_.failed;
                      out_of_space_ = disk_.out_of_space;
                      if (then)
                          then();
                  });
}

void PartialDownload::when_idle(std::function<void()> then)
{
    if (!files_.idle())
        return files_.when_idle([this, then = std::move(then)]() mutable { when_idle(std::move(then)); });
    if (!digests_.idle())
        return digests_.when_idle([this, then = std::move(then)]() mutable { when_idle(std::move(then)); });
    then();
}

void PartialDownload::continue_kept(std::function<void(bool opened)> then)
{
    auto opened = std::make_shared<bool>(false);
    // What the task learns is read back on the loop once it has ended.
    auto complete = std::make_shared<bool>(false);
    // Both strands are idle until the answer's first bytes: this task may
    // touch the digest too.
    run(
        files_,
        [this, opened, complete](Disk& disk) {
            *opened = open_kept_file(disk);
            if (*opened && disk.file) {
                Digest whole = disk.digest;
                *complete = content_.matches(finish_hex(whole), disk.written);
            }
        },
        [this, opened, complete, then = std::move(then)] {
            settled_ = settled_ || !*opened;  // another writer's: neither kept nor dropped by us
            size_ = disk_.written;
            validator_ = disk_.kept_validator;
            file_wanted_ = disk_.file != nullptr;
            complete_ = *complete;
            then(*opened);
        });
}

// On a worker. A kept file of ours alone before anything is read or
// changed: a download that another writer has open is left as it is.
bool PartialDownload::open_kept_file(Disk& disk)
{
    const auto record = content_.md5 && kept_before_ ? read_resume_record(target_) : std::nullopt;
    if (!record || record->digest != *content_.md5) {
        start_empty(disk);
        start_digest(disk);
        return true;
    }
    disk.file = open_exclusive(partial_path_, "r+b");
    if (!disk.file) {
        std::error_code error;
        if (std::filesystem::exists(to_path(partial_path_), error))
            return false;
        start_empty(disk);
        start_digest(disk);
        return true;
    }
    disk.file_made = true;
    // Digest what is there, then write on after it.
    Digest prefix = content_.new_digest();
    std::uint64_t size = 0;
    const bool read = read_through(disk.file.get(), [&](const std::uint8_t* bytes, std::size_t got) {
        update(prefix, bytes, got);
        size += got;
        return true;
    });
    if (!read || size == 0 || content_.too_long(0, size) || !seek_file(disk.file.get(), size)) {
        start_empty(disk);
        start_digest(disk);
        return true;
    }
    disk.digest = std::move(prefix);
    disk.digested = size;
    disk.written = size;
    disk.written_out = size;
    disk.recorded = true;
    disk.kept_validator = record->validator;
    return true;
}

// On the file strand: a new download, in memory until it needs its file.
// The record goes first: it must never describe bytes it was not written
// for. (The digest strand starts its digest afresh beside it.)
void PartialDownload::start_empty(Disk& disk)
{
    if (disk.recorded || kept_before_)
        remove_quietly(record_path_);
    kept_before_ = false;
    disk.recorded = false;
    disk.kept_validator.clear();
    disk.written = 0;
    disk.written_out = 0;
    if (disk.file) {
        disk.file.reset();
        remove_quietly(partial_path_);
    }
}

void PartialDownload::start_digest(Disk& disk)
{
    disk.digest = content_.new_digest();
    disk.digested = 0;
}

void PartialDownload::restart(const std::string& validator, std::optional<std::uint64_t> length)
{
    expected_ = length;
    validator_ = validator;
    // Nothing received yet and nothing kept: nothing to start over.
    if (size_ == 0 && !file_wanted_)
        return;
    memory_.clear();
    current_.clear();
    pending_.clear();
    size_ = 0;
    complete_ = false;
    restart_pending_ = true;
}

std::size_t PartialDownload::blocks_allowed() const
{
    return std::clamp<std::size_t>(blocks_in_all / std::max<std::size_t>(1, services_.files_open()), 2, 64);
}

PartialDownload::Take PartialDownload::take(const char* data, std::size_t size)
{
    if (failed_)
        return Take::refused;
    if (content_.too_long(size_, size)) {
        too_long_ = true;
        return Take::refused;
    }
    if (!file_wanted_) {
        if (memory_.size() + size > memory_bytes)
            return Take::needs_file;
        memory_.append(data, size);
        size_ += size;
        return Take::taken;
    }
    if (pending_.size() + blocks_out_ >= blocks_allowed()) {
        waiting_for_room_ = true;
        return Take::full;
    }
    if (!memory_.empty()) {
        // What memory held goes first, as the file's first bytes.
        current_.assign(memory_.begin(), memory_.end());
        memory_.clear();
        memory_.shrink_to_fit();
    }
    while (size > 0) {
        if (current_.capacity() < block_bytes) {
            if (!spare_.empty()) {
                Block reused = std::move(spare_.back());
                spare_.pop_back();
                reused.assign(current_.begin(), current_.end());
                current_ = std::move(reused);
            }
            current_.reserve(block_bytes);
        }
        const std::size_t part = std::min(size, block_bytes - std::min(block_bytes, current_.size()));
        current_.insert(current_.end(), data, data + part);
        data += part;
        size -= part;
        size_ += part;
        if (current_.size() >= block_bytes) {
            pending_.push_back(std::move(current_));
            current_ = Block();
        }
    }
    hand_over_blocks(false);
    return Take::taken;
}

// The full blocks (with `all`, the last one too) go to the disk and to the
// digest, one task on each strand, unless those of the last hand-over are
// still on their way: they follow them.
void PartialDownload::hand_over_blocks(bool all)
{
    if (all && !current_.empty()) {
        pending_.push_back(std::move(current_));
        current_ = Block();
    }
    if (pending_.empty() || (blocks_out_ > 0 && !all))
        return;
    struct Batch {
        std::vector<Block> blocks;
        int strands_left = 2;
    };
    auto batch = std::make_shared<Batch>();
    batch->blocks = std::move(pending_);
    pending_.clear();
    blocks_out_ += batch->blocks.size();
    const bool restart = std::exchange(restart_pending_, false);
    const auto done = [this, batch] {
        if (--batch->strands_left > 0)
            return;
        blocks_out_ -= batch->blocks.size();
        for (Block& block : batch->blocks) {
            block.clear();
            if (spare_.size() < 2)
                spare_.push_back(std::move(block));
        }
        if (!pending_.empty())
            hand_over_blocks(false);
        if (waiting_for_room_ && pending_.size() + blocks_out_ < blocks_allowed()) {
            waiting_for_room_ = false;
            if (room_listener_)
                room_listener_();
        }
    };
    run(
        files_,
        [this, batch, restart, validator = validator_, expected = expected_](Disk& disk) {
            if (restart)
                start_empty(disk);
            write_blocks(disk, batch->blocks, validator, expected);
        },
        done);
    run(
        digests_,
        [this, batch, restart](Disk& disk) {
            if (restart)
                start_digest(disk);
            for (const Block& block : batch->blocks) {
                update(disk.digest, block.data(), block.size());
                disk.digested += block.size();
            }
        },
        done);
}

// On a worker: the file made on its first bytes (with room for what the
// answer says is coming), then every block written and digested.
void PartialDownload::write_blocks(Disk& disk, std::vector<Block>& blocks, const std::string& validator,
                                   std::optional<std::uint64_t> expected)
{
    if (disk.failed || (!disk.file && !open_new_file(disk, expected)))
        return;
    for (const Block& block : blocks) {
        if (content_.too_long(disk.written, block.size())) {
            disk.failed = true;
            return;
        }
        errno = 0;
        if (std::fwrite(block.data(), 1, block.size(), disk.file.get()) != block.size()) {
            disk.failed = true;
            disk.out_of_space = failed_for_lack_of_space();
            return;
        }
        disk.written += block.size();
    }
    // The bytes before the record reach the file first, so a record never
    // promises bytes that a crash could lose from the buffer.
    if (content_.md5 && !disk.recorded && disk.written >= record_after && std::fflush(disk.file.get()) == 0)
        write_record(disk, validator);
    if (disk.written >= disk.written_out + writeback_step) {
        disk.written_out = disk.written;
        start_writeback(disk.file.get(), disk.written_out);
    }
}

bool PartialDownload::open_new_file(Disk& disk, std::optional<std::uint64_t> expected)
{
    if (expected) {
        const auto room = free_space_beside(target_);
        if (room && *room < *expected - std::min(*expected, disk.written)) {
            disk.failed = true;
            disk.out_of_space = true;
            return false;
        }
    }
    if (disk.recorded || kept_before_)
        remove_quietly(record_path_);
    disk.recorded = false;
    kept_before_ = false;
    disk.file = open_exclusive(partial_path_, "wb", access_);
    if (!disk.file) {
        disk.failed = true;
        return false;
    }
    disk.file_made = true;
    // No buffer of the C library's: the blocks are the buffer.
    std::setvbuf(disk.file.get(), nullptr, _IONBF, 0);
    return true;
}

// Written in place: a run that ends halfway leaves a record without its
// last line, which read_resume_record() does not take.
bool PartialDownload::write_record(Disk& disk, const std::string& validator)
{
    {
        const FileHandle file = open_exclusive(record_path_, "wb", access_);
        if (!file)
            return false;
        const std::string text =
            std::string(record_magic) + "\ndigest " + *content_.md5 + "\nvalidator " + validator + "\nend\n";
        const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
        disk.recorded = std::fflush(file.get()) == 0 && written;
    }
    // Half a record (a full disk) is no record: none is left behind.
    if (!disk.recorded)
        remove_quietly(record_path_);
    return disk.recorded;
}

// On a worker, with both strands done: the digest of every byte (those
// still in memory included), against what the file must turn out to be.
PartialDownload::Check PartialDownload::verify(Disk& disk, std::string& memory)
{
    if (disk.failed)
        return Check::not_written;
    if (!disk.file) {
        update(disk.digest, memory.data(), memory.size());
        disk.digested += memory.size();
        disk.written += memory.size();
    }
    if (disk.digested != disk.written)
        return Check::not_written;
    return content_.matches(finish_hex(disk.digest), disk.written) ? Check::right : Check::wrong_content;
}

// Both ways of ending with the bytes: once every task is done, `finish`
// runs on the file strand with what memory still holds and whether the
// answer started over; `then` hears on the loop what it settled.
void PartialDownload::settle(Finish finish, std::function<void(Settled)> then)
{
    hand_over_blocks(true);
    auto memory = std::make_shared<std::string>(std::move(memory_));
    memory_.clear();
    const bool restart = std::exchange(restart_pending_, false);
    settled_ = true;
    when_idle([this, memory, restart, finish = std::move(finish), then = std::move(then)]() mutable {
        auto settled = std::make_shared<Settled>();
        run(
            files_, [memory, restart, settled, finish = std::move(finish)](Disk& disk) {
                finish(disk, *memory, restart, *settled);
            },
            [settled, then = std::move(then)] { then(*settled); });
    });
}

void PartialDownload::place(std::function<void(Settled)> then)
{
    settle(
        [this, expected = expected_](Disk& disk, std::string& memory, bool restart, Settled& settled) {
            if (restart) {
                start_empty(disk);
                start_digest(disk);
            }
            settled.check = verify(disk, memory);
            if (settled.check != Check::right) {
                remove_files(disk);
                return;
            }
            // Small files are written only now that they are known to be right.
            if (!disk.file) {
                if (!open_new_file(disk, expected) ||
                    std::fwrite(memory.data(), 1, memory.size(), disk.file.get()) != memory.size()) {
                    disk.out_of_space = disk.out_of_space || failed_for_lack_of_space();
                    remove_files(disk);
                    return;
                }
            }
            const Commit committed = commit_file(disk.file, partial_path_, target_);
            settled.placed = committed == Commit::done;
            if (!settled.placed) {
                disk.out_of_space = disk.out_of_space || committed == Commit::no_space;
                remove_files(disk);
                return;
            }
            if (disk.recorded)
                remove_quietly(record_path_);
        },
        std::move(then));
}

void PartialDownload::keep(std::function<void(Settled)> then)
{
    settle(
        [this, validator = validator_](Disk& disk, std::string& memory, bool restart, Settled& settled) {
            if (restart)
                start_empty(disk);
            // Bytes held in memory are written out to be kept; nothing to
            // keep without a digest that names what they are for.
            const bool written =
                content_.md5 && !disk.failed && (disk.written > 0 || !memory.empty()) &&
                (disk.file || (open_new_file(disk, std::nullopt) &&
                               std::fwrite(memory.data(), 1, memory.size(), disk.file.get()) == memory.size()));
            const bool flushed = written && std::fflush(disk.file.get()) == 0;
            disk.file.reset();
            settled.kept = flushed && (disk.recorded || write_record(disk, validator));
            if (!settled.kept)
                remove_files(disk);
        },
        std::move(then));
}

void PartialDownload::drop(std::function<void(Settled)> then)
{
    memory_.clear();
    current_.clear();
    pending_.clear();
    settled_ = true;
    when_idle([this, then = std::move(then)]() mutable {
        run(files_, [this](Disk& disk) { remove_files(disk); }, [then = std::move(then)] { then(Settled{}); });
    });
}

// The temporary file and its record, when this run made or took them.
void PartialDownload::remove_files(Disk& disk)
{
    disk.file.reset();
    if (disk.recorded || kept_before_)
        remove_quietly(record_path_);
    if (disk.file_made || kept_before_)
        remove_quietly(partial_path_);
    disk.recorded = false;
}
