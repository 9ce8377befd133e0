#include "transfer/internal/partial_download.h"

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
#include "transfer/rebuilt_file.h"

namespace {

// The bytes are gathered in blocks of this size: small enough that many
// downloads at once hold little memory.
constexpr std::size_t block_bytes = 128 * 1024;
// Blocks for all downloads with a file, together: each has a share of the
// moment, these divided by the files open, at least two and at most all of
// them. The share counts every block a download holds: the one it fills,
// those waiting to be handed over, those on their way to the disk and the
// digest, and emptied ones kept to be used again. A download takes no
// bytes that would need a block beyond it while it has blocks out (their
// return makes room, and the answer goes on then); with none out it takes
// one write callback's bytes whatever they need, so that nothing waits for
// a room that no task will make.
constexpr std::size_t blocks_in_all = 64;
constexpr std::size_t least_share = 2;
// Blocks go to the workers in batches of at least 1 MiB, not one by one:
// where the workers keep up with the line, a block handed over alone as
// soon as it is full costs a task on each sequence, and a wake-up of the
// loop, per 128 KiB. A batch is at most a third of the share, so that one
// can be on the disk, one wait behind it and one fill without the transfer
// pausing; while a batch waits behind the one running in either sequence,
// what arrives gathers and goes as one larger batch (where the digest is
// the slowest step, as at loopback speed, fewer tasks are fewer gaps in
// it). The last batch of a download is whatever is left.
constexpr std::size_t most_per_batch = 8;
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

PartialDownload::PartialDownload(JobServices& services, const DownloadRequest& request, Layout layout)
    : services_(services),
      at_positions_(layout == Layout::at_positions),
      target_(request.target),
      partial_path_(target_ + std::string(partial_suffix)),
      record_path_(target_ + std::string(resume_suffix)),
      content_{request.digest, request.signed_content},
      access_(request.access),
      files_(services, at_positions_ ? TaskSequence::Runs::in_background : TaskSequence::Runs::on_workers),
      digests_(services)
{
    file_.kept_before = request.kept_before;
    digest_.digest = content_.new_digest();
    // A rebuild's file is made at once, under the slot its job holds.
    file_wanted_ = at_positions_;
}

// No task runs now: the job that owns this does not end while one does,
// and the session stops its workers before it destroys a job.
PartialDownload::~PartialDownload()
{
    if (!settled_)
        remove_files(file_);
}

void PartialDownload::learn(const std::optional<Written>& written)
{
    failed_ = failed_ || !written || written->failed;
    out_of_space_ = out_of_space_ || (written && written->out_of_space);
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
    // Both sequences are idle until the answer's first bytes: this task may
    // set the digest up too.
    files_.post_for([this] { return open_kept_file(file_, digest_); },
                    [this, then = std::move(then)](std::optional<Continued> continued) {
                        const bool opened = continued && continued->opened;
                        failed_ = failed_ || !continued;
                        settled_ = settled_ || !opened;  // another writer's: neither kept nor dropped by us
                        if (continued) {
                            size_ = continued->size;
                            validator_ = continued->validator;
                            complete_ = continued->complete;
                        }
                        // Another writer's file, or started over: only a file
                        // that will need one keeps its slot.
                        if (!opened || (!(continued && continued->has_file) && !needs_file_from_start()))
                            give_file_slot();
                        file_wanted_ = holds_slot_;
                        then(opened);
                    });
}

// On a worker. A kept file of ours alone before anything is read or
// changed: a download that another writer has open is left as it is.
PartialDownload::Continued PartialDownload::open_kept_file(FileSide& file, DigestSide& digest)
{
    Continued continued;
    continued.opened = true;
    const auto record = content_.md5 && file.kept_before ? read_resume_record(target_) : std::nullopt;
    if (!record || record->digest != *content_.md5) {
        start_empty(file);
        start_digest(digest);
        return continued;
    }
    file.file = open_exclusive(partial_path_, "r+b");
    if (!file.file) {
        std::error_code error;
        continued.opened = !std::filesystem::exists(to_path(partial_path_), error);
        if (continued.opened) {
            start_empty(file);
            start_digest(digest);
        }
        return continued;
    }
    file.file_made = true;
    // Digest what is there, then write on after it.
    Digest prefix = content_.new_digest();
    std::uint64_t size = 0;
    const bool read = read_through(file.file.get(), [&](const std::uint8_t* bytes, std::size_t got) {
        update(prefix, bytes, got);
        size += got;
        return true;
    });
    if (!read || size == 0 || content_.too_long(0, size) || !seek_file(file.file.get(), size)) {
        start_empty(file);
        start_digest(digest);
        return continued;
    }
    Digest whole = prefix;
    digest.digest = std::move(prefix);
    digest.digested = size;
    file.written = size;
    file.written_out = size;
    file.recorded = true;
    file.kept_validator = record->validator;
    continued.has_file = true;
    continued.size = size;
    continued.validator = record->validator;
    continued.complete = content_.matches(finish_hex(whole), size);
    return continued;
}

// On the file sequence: a new download, in memory until it needs its file.
// The record goes first: it must never describe bytes it was not written
// for. (The digest sequence starts its digest afresh beside it.)
void PartialDownload::start_empty(FileSide& file)
{
    if (file.recorded || file.kept_before)
        remove_quietly(record_path_);
    file.kept_before = false;
    file.recorded = false;
    file.kept_validator.clear();
    file.written = 0;
    file.written_out = 0;
    if (file.file) {
        file.file.reset();
        remove_quietly(partial_path_);
    }
}

void PartialDownload::start_digest(DigestSide& digest)
{
    digest.digest = content_.new_digest();
    digest.digested = 0;
}

bool PartialDownload::needs_file_from_start() const
{
    return content_.signed_content && content_.signed_content->size > memory_bytes;
}

bool PartialDownload::take_file_slot(std::function<void()> when_held)
{
    if (holds_slot_)
        return true;
    const auto held = [this] {
        holds_slot_ = true;
        file_wanted_ = true;
    };
    if (services_.take_file_slot([held, when_held = std::move(when_held)] {
            held();
            when_held();
        })) {
        held();
        return true;
    }
    return false;
}

void PartialDownload::give_file_slot()
{
    if (std::exchange(holds_slot_, false))
        services_.give_file_slot();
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
    return std::clamp<std::size_t>(blocks_in_all / std::max<std::size_t>(1, services_.files_open()), least_share,
                                   blocks_in_all);
}

std::size_t PartialDownload::blocks_per_batch() const
{
    return std::clamp<std::size_t>(blocks_allowed() / 3, 1, most_per_batch);
}

std::size_t PartialDownload::blocks_held() const
{
    return pending_.size() + piece_blocks_ + blocks_out_ + spare_.size() + (current_.capacity() > 0 ? 1 : 0);
}

bool PartialDownload::room_for(std::size_t started) const
{
    const std::size_t made = started > spare_.size() ? started - spare_.size() : 0;
    return blocks_out_ == 0 || blocks_held() + made <= blocks_allowed();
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
        // Only a body longer than its answer said gets here without a slot:
        // a transfer never waits for one.
        if (memory_.size() + size > memory_bytes) {
            longer_than_said_ = true;
            return Take::refused;
        }
        memory_.append(data, size);
        size_ += size;
        return Take::taken;
    }
    // The blocks these bytes start (beyond the one being filled, which
    // the bytes held in memory do not have yet).
    const bool filling = memory_.empty() && current_.capacity() >= block_bytes;
    const std::size_t filled = memory_.empty() ? current_.size() : memory_.size();
    const std::size_t touched = (filled + size + block_bytes - 1) / block_bytes;
    const std::size_t started = touched - std::min<std::size_t>(touched, filling ? 1 : 0);
    if (!room_for(started)) {
        waiting_for_room_ = true;
        waiting_blocks_ = started;
        services_.paused(feeder_);
        return Take::paused;
    }
    // What memory held goes first, as the file's first bytes.
    if (!memory_.empty()) {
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

// A batch of full blocks (with `all`, every block, the last one too) goes to
// the disk and to the digest, one task on each sequence, once it is large
// enough and no batch waits there behind the one running; a finished task
// hands over what gathered meanwhile.
void PartialDownload::hand_over_blocks(bool all)
{
    if (all && !current_.empty()) {
        pending_.push_back(std::move(current_));
        current_ = Block();
    }
    if (pending_.empty() ||
        (!all && (pending_.size() < blocks_per_batch() || files_.has_waiting() || digests_.has_waiting())))
        return;
    struct Batch {
        std::vector<Block> blocks;
        int sequences_left = 2;
    };
    auto batch = std::make_shared<Batch>();
    batch->blocks = std::move(pending_);
    pending_.clear();
    blocks_out_ += batch->blocks.size();
    const bool restart = std::exchange(restart_pending_, false);
    const auto done = [this, batch] {
        hand_over_blocks(false);
        if (--batch->sequences_left > 0)
            return;
        blocks_out_ -= batch->blocks.size();
        for (Block& block : batch->blocks) {
            if (blocks_held() >= blocks_allowed())
                break;
            block.clear();
            spare_.push_back(std::move(block));
        }
        tell_room();
    };
    files_.post_for(
        [this, batch, restart, validator = validator_, expected = expected_] {
            if (restart)
                start_empty(file_);
            write_blocks(file_, batch->blocks, validator, expected);
            return Written{file_.failed, file_.out_of_space};
        },
        [this, done](std::optional<Written> written) {
            learn(written);
            done();
        });
    digests_.post(
        [this, batch, restart] {
            if (restart)
                start_digest(digest_);
            for (const Block& block : batch->blocks) {
                update(digest_.digest, block.data(), block.size());
                digest_.digested += block.size();
            }
        },
        [this, done](bool completed) {
            failed_ = failed_ || !completed;
            done();
        });
}

// Last in a continuation: the listener may hand more bytes at once.
void PartialDownload::tell_room()
{
    if (waiting_for_room_ && room_for(waiting_blocks_)) {
        waiting_for_room_ = false;
        if (at_positions_) {
            if (room_listener_)
                room_listener_();
        } else if (feeder_ != 0) {
            services_.resume(feeder_);
        }
    }
}

void PartialDownload::copy_from(std::string source, std::vector<Copy> copies, std::uint64_t size,
                                std::function<void(bool copied)> then)
{
    files_.post_for(
        [this, source = std::move(source), copies = std::move(copies), size] {
            if (open_new_file(file_, size, "w+b")) {
                const FileHandle from = open_file(source, "rb");
                std::vector<char> buffer;
                for (const Copy& copy : copies) {
                    buffer.resize(static_cast<std::size_t>(copy.length));
                    errno = 0;
                    if (!from || !seek_file(from.get(), copy.from) ||
                        std::fread(buffer.data(), 1, buffer.size(), from.get()) != buffer.size() ||
                        !seek_file(file_.file.get(), copy.to) ||
                        std::fwrite(buffer.data(), 1, buffer.size(), file_.file.get()) != buffer.size()) {
                        file_.failed = true;
                        file_.out_of_space = failed_for_lack_of_space();
                        break;
                    }
                }
            }
            return Written{file_.failed, file_.out_of_space};
        },
        [this, then = std::move(then)](std::optional<Written> written) {
            learn(written);
            then(!failed_);
        });
}

PartialDownload::Take PartialDownload::take_at(std::uint64_t offset, const char* data, std::size_t size)
{
    if (failed_)
        return Take::refused;
    if (content_.too_long(offset, size)) {
        too_long_ = true;
        return Take::refused;
    }
    const std::size_t blocks = (size + block_bytes - 1) / block_bytes;
    if (!room_for(blocks)) {
        waiting_for_room_ = true;
        waiting_blocks_ = blocks;
        return Take::full;
    }
    pieces_.push_back(Piece{offset, Block(data, data + size)});
    piece_blocks_ += blocks;
    piece_bytes_ += size;
    size_ += size;
    hand_over_pieces(false);
    return Take::taken;
}

// As blocks in order, but the pieces go to the file sequence alone: the
// file is digested when it is read back whole.
void PartialDownload::hand_over_pieces(bool all)
{
    if (pieces_.empty() || (!all && (piece_bytes_ < blocks_per_batch() * block_bytes || files_.has_waiting())))
        return;
    auto pieces = std::make_shared<std::vector<Piece>>(std::move(pieces_));
    pieces_.clear();
    const std::size_t blocks = std::exchange(piece_blocks_, 0);
    piece_bytes_ = 0;
    blocks_out_ += blocks;
    files_.post_for(
        [this, pieces] {
            write_pieces(file_, *pieces);
            return Written{file_.failed, file_.out_of_space};
        },
        [this, blocks](std::optional<Written> written) {
            learn(written);
            blocks_out_ -= blocks;
            hand_over_pieces(false);
            tell_room();
        });
}

// In the background, once copy_from() has made the file.
void PartialDownload::write_pieces(FileSide& file, const std::vector<Piece>& pieces)
{
    if (file.failed || !file.file)
        return;
    for (const Piece& piece : pieces) {
        errno = 0;
        if (!seek_file(file.file.get(), piece.offset) ||
            std::fwrite(piece.bytes.data(), 1, piece.bytes.size(), file.file.get()) != piece.bytes.size()) {
            file.failed = true;
            file.out_of_space = failed_for_lack_of_space();
            return;
        }
    }
}

// In the background: every byte written, read back.
PartialDownload::Check PartialDownload::verify_read_back(FileSide& file)
{
    if (file.failed || !file.file || std::fflush(file.file.get()) != 0 || !seek_file(file.file.get(), 0))
        return Check::not_written;
    Digest digest = content_.new_digest();
    std::uint64_t size = 0;
    if (!read_through(file.file.get(), [&](const std::uint8_t* bytes, std::size_t got) {
            update(digest, bytes, got);
            size += got;
            return true;
        }))
        return Check::not_written;
    return content_.matches(finish_hex(digest), size) ? Check::right : Check::wrong_content;
}

// On a worker: the file made on its first bytes (with room for what the
// answer says is coming), then every block written.
void PartialDownload::write_blocks(FileSide& file, const std::vector<Block>& blocks, const std::string& validator,
                                   std::optional<std::uint64_t> expected)
{
    if (file.failed || (!file.file && !open_new_file(file, expected)))
        return;
    for (const Block& block : blocks) {
        if (content_.too_long(file.written, block.size())) {
            file.failed = true;
            return;
        }
        errno = 0;
        if (std::fwrite(block.data(), 1, block.size(), file.file.get()) != block.size()) {
            file.failed = true;
            file.out_of_space = failed_for_lack_of_space();
            return;
        }
        file.written += block.size();
    }
    // The bytes before the record reach the file first, so a record never
    // promises bytes that a crash could lose from the buffer.
    if (content_.md5 && !file.recorded && file.written >= record_after && std::fflush(file.file.get()) == 0)
        write_record(file, validator);
    if (file.written >= file.written_out + writeback_step) {
        file.written_out = file.written;
        start_writeback(file.file.get(), file.written_out);
    }
}

bool PartialDownload::open_new_file(FileSide& file, std::optional<std::uint64_t> expected, const char* mode)
{
    if (expected) {
        const auto room = free_space_beside(target_);
        if (room && *room < *expected - std::min(*expected, file.written)) {
            file.failed = true;
            file.out_of_space = true;
            return false;
        }
    }
    if (file.recorded || file.kept_before)
        remove_quietly(record_path_);
    file.recorded = false;
    file.kept_before = false;
    file.file = open_exclusive(partial_path_, mode, access_);
    if (!file.file) {
        file.failed = true;
        return false;
    }
    file.file_made = true;
    // No buffer of the C library's: the blocks are the buffer.
    std::setvbuf(file.file.get(), nullptr, _IONBF, 0);
    return true;
}

// Written in place: a run that ends halfway leaves a record without its
// last line, which read_resume_record() does not take.
bool PartialDownload::write_record(FileSide& file, const std::string& validator)
{
    {
        const FileHandle record = open_exclusive(record_path_, "wb", access_);
        if (!record)
            return false;
        const std::string text =
            std::string(record_magic) + "\ndigest " + *content_.md5 + "\nvalidator " + validator + "\nend\n";
        const bool written = std::fwrite(text.data(), 1, text.size(), record.get()) == text.size();
        file.recorded = std::fflush(record.get()) == 0 && written;
    }
    // Half a record (a full disk) is no record: none is left behind.
    if (!file.recorded)
        remove_quietly(record_path_);
    return file.recorded;
}

// On a worker, with both sequences idle: the digest of every byte (those
// still in memory included), against what the file must turn out to be.
PartialDownload::Check PartialDownload::verify(FileSide& file, DigestSide& digest, const std::string& memory,
                                               bool failed)
{
    if (failed || file.failed)
        return Check::not_written;
    if (!file.file) {
        update(digest.digest, memory.data(), memory.size());
        digest.digested += memory.size();
        file.written += memory.size();
    }
    if (digest.digested != file.written)
        return Check::not_written;
    return content_.matches(finish_hex(digest.digest), file.written) ? Check::right : Check::wrong_content;
}

// Both ways of ending with the bytes: once every task is done, `finish`
// runs on the file sequence with what memory still holds, whether the
// answer started over and whether a task failed; `then` hears on the loop
// what it settled.
void PartialDownload::settle(Finish finish, std::function<void(Settled)> then)
{
    if (at_positions_)
        hand_over_pieces(true);
    else
        hand_over_blocks(true);
    auto memory = std::make_shared<std::string>(std::move(memory_));
    memory_.clear();
    const bool restart = std::exchange(restart_pending_, false);
    settled_ = true;
    when_idle([this, memory, restart, finish = std::move(finish), then = std::move(then)]() mutable {
        struct Ended {
            Settled settled;
            bool out_of_space = false;
        };
        files_.post_for(
            [this, memory, restart, failed = failed_, finish = std::move(finish)] {
                Ended ended;
                finish(file_, digest_, *memory, restart, failed, ended.settled);
                ended.out_of_space = file_.out_of_space;
                return ended;
            },
            [this, then = std::move(then)](std::optional<Ended> ended) {
                out_of_space_ = out_of_space_ || (ended && ended->out_of_space);
                give_file_slot();
                then(ended ? ended->settled : Settled{});
            });
    });
}

void PartialDownload::place(std::function<void(Settled)> then)
{
    settle(
        [this, expected = expected_](FileSide& file, DigestSide& digest, std::string& memory, bool restart,
                                     bool failed, Settled& settled) {
            if (restart) {
                start_empty(file);
                start_digest(digest);
            }
            settled.check = at_positions_ ? (failed ? Check::not_written : verify_read_back(file))
                                          : verify(file, digest, memory, failed);
            if (settled.check != Check::right) {
                remove_files(file);
                return;
            }
            // Small files are written only now that they are known to be right.
            if (!file.file) {
                if (!open_new_file(file, expected) ||
                    std::fwrite(memory.data(), 1, memory.size(), file.file.get()) != memory.size()) {
                    file.out_of_space = file.out_of_space || failed_for_lack_of_space();
                    remove_files(file);
                    return;
                }
            }
            const Commit committed = commit_file(file.file, partial_path_, target_);
            settled.placed = committed == Commit::done;
            if (!settled.placed) {
                file.out_of_space = file.out_of_space || committed == Commit::no_space;
                remove_files(file);
                return;
            }
            if (file.recorded)
                remove_quietly(record_path_);
        },
        std::move(then));
}

void PartialDownload::keep(std::function<void(Settled)> then)
{
    settle(
        [this, validator = validator_](FileSide& file, DigestSide&, std::string& memory, bool restart, bool failed,
                                       Settled& settled) {
            if (restart)
                start_empty(file);
            // Bytes held in memory are written out to be kept; nothing to
            // keep without a digest that names what they are for, nor of a
            // file built at positions (it is no first part of the file).
            const bool written =
                !at_positions_ && content_.md5 && !failed && !file.failed && (file.written > 0 || !memory.empty()) &&
                (file.file || (open_new_file(file, std::nullopt) &&
                               std::fwrite(memory.data(), 1, memory.size(), file.file.get()) == memory.size()));
            const bool flushed = written && std::fflush(file.file.get()) == 0;
            file.file.reset();
            settled.kept = flushed && (file.recorded || write_record(file, validator));
            if (!settled.kept)
                remove_files(file);
        },
        std::move(then));
}

void PartialDownload::drop(std::function<void(Settled)> then)
{
    memory_.clear();
    current_.clear();
    pending_.clear();
    pieces_.clear();
    piece_blocks_ = 0;
    piece_bytes_ = 0;
    settled_ = true;
    when_idle([this, then = std::move(then)]() mutable {
        files_.post([this] { remove_files(file_); },
                    [this, then = std::move(then)](bool) {
                        give_file_slot();
                        then(Settled{});
                    });
    });
}

// The temporary file and its record, when this run made or took them.
void PartialDownload::remove_files(FileSide& file)
{
    file.file.reset();
    if (file.recorded || file.kept_before)
        remove_quietly(record_path_);
    if (file.file_made || file.kept_before)
        remove_quietly(partial_path_);
    file.recorded = false;
}

RebuiltFile::RebuiltFile(JobServices& services, const DownloadRequest& request)
    : sink_(std::make_unique<PartialDownload>(services, request, PartialDownload::Layout::at_positions))
{
}

RebuiltFile::~RebuiltFile() = default;

void RebuiltFile::copy_from(std::string source, std::vector<Copy> copies, std::uint64_t size,
                            std::function<void(bool copied)> then)
{
    sink_->copy_from(std::move(source), std::move(copies), size, std::move(then));
}

RebuiltFile::Take RebuiltFile::take_at(std::uint64_t offset, const char* data, std::size_t size)
{
    switch (sink_->take_at(offset, data, size)) {
    case PartialDownload::Take::taken:
        return Take::taken;
    case PartialDownload::Take::full:
        return Take::full;
    case PartialDownload::Take::paused:
    case PartialDownload::Take::refused:
        break;
    }
    return Take::refused;
}

void RebuiltFile::set_room_listener(std::function<void()> when_room)
{
    sink_->set_room_listener(std::move(when_room));
}

void RebuiltFile::place(std::function<void(bool placed)> then)
{
    sink_->place([then = std::move(then)](PartialDownload::Settled settled) {
        then(settled.placed && settled.check == PartialDownload::Check::right);
    });
}

void RebuiltFile::drop(std::function<void()> then)
{
    sink_->drop([then = std::move(then)](PartialDownload::Settled) { then(); });
}
