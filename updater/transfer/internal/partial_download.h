#pragma once
// The file a download is built in, beside its target: written as the bytes
// arrive, digested on the way, and put in place only once it is known to be
// right. A download that is cut off may be kept, with a record of what it is
// meant to become, so that the next run continues it instead of starting
// over; nothing ever joins bytes meant for two different digests.
//
// Every disk call and every digest runs as a task on the session's workers,
// in two task sequences for a download (its writes, its digest: each one
// task at a time, in the order the bytes came, both at once): the loop's
// thread only gathers the bytes into blocks and hands them over in batches
// of 1 MiB or more, so that a slow disk (a network share, a virus scanner's
// hold) stalls only the downloads that write to it. Past the 64 KiB held
// in memory, a download's blocks stay within its share (8 MiB divided by
// the files open, at least 256 KiB; see partial_download.cpp), and its
// answer pauses until the disk catches up.
//
// A download's sink owns its back-pressure: the file slot its temporary
// file holds (taken before the transfer that needs it starts, or with none
// free, the transfer ends unread; given back once the file is settled) and
// the pause of the transfer that feeds it (paused when its share is full,
// resumed by the sink once the disk has caught up). The download above it
// sees only taken, paused or refused. A rebuild (Layout::at_positions) is
// fed by several ranges at once: its job holds the slot, and is told when
// there is room again.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "digest/download_digest.h"
#include "platform/os.h"
#include "transfer/download_request.h"
#include "transfer/internal/task_sequence.h"
#include "transfer/job.h"
#include "transfer/rebuilt_file.h"
#include "transfer/resume_record.h"

class PartialDownload {
public:
    // How the file is built: from its first byte to its last, as an answer
    // brings it (digested on the way), or at positions, out of order (a
    // delta's local copies and fetched ranges: read back whole to be
    // checked; its tasks run in the background; never kept to continue).
    enum class Layout { in_order, at_positions };
    // For `request`'s file, its tasks run through `services` (whose job
    // owns this object, and so does not end while a task of it runs).
    PartialDownload(JobServices& services, const DownloadRequest& request, Layout layout = Layout::in_order);
    // Drops what it made unless it was settled.
    ~PartialDownload();
    PartialDownload(const PartialDownload&) = delete;
    PartialDownload& operator=(const PartialDownload&) = delete;

    // Continues what an earlier run kept for the same digest (the request's
    // kept_before): opens its file and digests its bytes again, then tells
    // `then` whether it could (false when another writer has it; nothing is
    // touched then). Without a usable record it starts empty.
    void continue_kept(std::function<void(bool opened)> then);
    // Bytes taken so far: after continue_kept(), where the rest resumes.
    std::uint64_t size() const { return size_; }
    // The validator recorded with a continued download.
    const std::string& validator() const { return validator_; }
    // A continued download already holds the whole file (a run ended after
    // its last byte, before the file was put in place).
    bool already_complete() const { return complete_; }

    // Open temporary files are few: the download takes one of the
    // session's file slots before it opens one, and gives it back once it
    // is settled (or, continuing what an earlier run kept, when nothing
    // was kept and its size is not known to need one). True when it holds
    // one now; otherwise `when_held` is called once it does (the longest
    // waiting first). A transfer never waits for one: a transfer held for
    // a slot goes silent for as long as others take to free one, and the
    // connection it holds may be the one they need; one that finds none
    // free at its headers ends unread, and starts again once it is held.
    bool take_file_slot(std::function<void()> when_held);
    bool holds_file_slot() const { return holds_slot_; }
    // Its body is known to need a file (a signed size past what memory
    // holds): it takes its slot before its transfer starts.
    bool needs_file_from_start() const;
    // The transfer whose write callback hands take() its bytes (0: none
    // now): the one the sink pauses and resumes.
    void fed_by(JobServices::TransferId transfer) { feeder_ = transfer; }

    // The answer carries the whole file, from a server that identifies its
    // version by `validator`, `length` bytes when it says: what was kept
    // goes.
    void restart(const std::string& validator, std::optional<std::uint64_t> length);
    // A continued answer's whole length, when it says.
    void expect(std::optional<std::uint64_t> length) { expected_ = length; }

    enum class Take {
        taken,
        // take(): the disk is behind. The sink has told the session that it
        // pauses the feeding transfer (the write callback returns
        // CURL_WRITEFUNC_PAUSE) and resumes it once there is room: the
        // same bytes come again then.
        paused,
        // take_at(): the disk is behind; hand them again once `when_room`
        // was called.
        full,
        // More than the signed size, more than the answer said (past what
        // memory holds, without a file slot), or the disk refused: stop
        // the answer.
        refused,
    };
    // The answer's next bytes (the loop's thread).
    Take take(const char* data, std::size_t size);
    // Layout::at_positions: called on the loop's thread when the disk has
    // caught up after `full`.
    void set_room_listener(std::function<void()> when_room) { room_listener_ = std::move(when_room); }

    // Layout::at_positions only. Makes the file, checking that the disk
    // has room for its `size` bytes, and copies `copies` into it from the
    // file at `source`; `then` hears on the loop's thread whether it could.
    using Copy = RebuiltFile::Copy;
    void copy_from(std::string source, std::vector<Copy> copies, std::uint64_t size,
                   std::function<void(bool copied)> then);
    // Bytes that belong at `offset` (the loop's thread, after copy_from()):
    // taken, full (hand them again once `when_room` was called) or
    // refused (past the signed size, or a write failed).
    Take take_at(std::uint64_t offset, const char* data, std::size_t size);

    // How it ended.
    enum class Check { right, wrong_content, not_written };
    struct Settled {
        Check check = Check::not_written;
        // It is in place of the target.
        bool placed = false;
        // What was received is kept for the next run.
        bool kept = false;
    };
    // Once the answer has ended, one of these, once; `then` hears on the
    // loop's thread how it went. place(): checks every byte written and the
    // digest (or, without a digest, at least one byte), writes the file out,
    // flushes it to the disk and replaces the target with it in one step (a
    // power cut just after cannot leave a renamed but empty or torn file);
    // anything else drops it. keep(): leaves it and its record for the next
    // run, when there is something to continue (a digest, a record and
    // bytes); drops it otherwise. drop(): deletes it and its record.
    void place(std::function<void(Settled)> then);
    void keep(std::function<void(Settled)> then);
    void drop(std::function<void(Settled)> then);

    // Known once a task has told: a write, flush or close failed for lack
    // of space; more bytes came than the signed size allows; more than the
    // answer said, past what memory holds without a file slot.
    bool out_of_space() const { return out_of_space_; }
    bool too_long() const { return too_long_; }
    bool longer_than_said() const { return longer_than_said_; }

    // What memory holds before a file is needed: small files never get one
    // until they are put in place.
    static constexpr std::size_t memory_bytes = 64 * 1024;
    // Once the file passes this many bytes its record is written, so that a
    // run that ends there, however it ends, leaves something to continue.
    static constexpr std::uint64_t record_after = 1024 * 1024;

private:
    using Block = std::vector<char>;
    // The file sequence's alone: the temporary file and its record.
    struct FileSide {
        FileHandle file;
        std::uint64_t written = 0;
        std::uint64_t written_out = 0;
        bool file_made = false;
        bool recorded = false;
        // An earlier run's file and record are there to be continued or
        // removed.
        bool kept_before = false;
        // The kept record's validator, as a continued download found it.
        std::string kept_validator;
        bool failed = false;
        bool out_of_space = false;
    };
    // The digest sequence's alone.
    struct DigestSide {
        Digest digest;
        std::uint64_t digested = 0;
    };
    // What a file task tells the loop through its continuation.
    struct Written {
        bool failed = false;
        bool out_of_space = false;
    };
    // What the loop learns from a continued download's first task.
    struct Continued {
        bool opened = false;
        bool has_file = false;
        bool complete = false;
        std::uint64_t size = 0;
        std::string validator;
    };

    // Takes in what a file task told (nothing: it threw, and leaves
    // nothing to trust).
    void learn(const std::optional<Written>& written);
    // Calls `then` on the loop once neither sequence has a task left.
    void when_idle(std::function<void()> then);
    // Runs on the file sequence once both are idle, with what memory still
    // holds, whether the answer started over and whether anything failed.
    using Finish = std::function<void(FileSide&, DigestSide&, std::string& memory, bool restart, bool failed,
                                      Settled&)>;
    void settle(Finish finish, std::function<void(Settled)> then);
    // Hands the full blocks (or, finishing, every byte) to a task.
    void hand_over_blocks(bool all);
    // The same for the pieces of a file built at positions.
    void hand_over_pieces(bool all);
    // Blocks have come back: resumes the feeding transfer (or tells the
    // room listener) once they fit again.
    void tell_room();
    // Gives the file slot back, if it holds one (the loop's thread).
    void give_file_slot();
    // The blocks this download may hold now, and how many go in a batch.
    std::size_t blocks_allowed() const;
    std::size_t blocks_per_batch() const;
    // Every block it holds now, and whether bytes that start `started`
    // more blocks (spares first) may be taken now.
    std::size_t blocks_held() const;
    bool room_for(std::size_t started) const;

    // The tasks' steps.
    Continued open_kept_file(FileSide& file, DigestSide& digest);
    void start_empty(FileSide& file);
    void start_digest(DigestSide& digest);
    // `validator` and `expected` as the loop knew them when it handed the
    // work over: a task reads nothing the loop may change meanwhile.
    void write_blocks(FileSide& file, const std::vector<Block>& blocks, const std::string& validator,
                      std::optional<std::uint64_t> expected);
    bool open_new_file(FileSide& file, std::optional<std::uint64_t> expected, const char* mode = "wb");
    struct Piece {
        std::uint64_t offset = 0;
        Block bytes;
    };
    void write_pieces(FileSide& file, const std::vector<Piece>& pieces);
    // The file read back whole, against what it must turn out to be.
    Check verify_read_back(FileSide& file);
    bool write_record(FileSide& file, const std::string& validator);
    void remove_files(FileSide& file);
    Check verify(FileSide& file, DigestSide& digest, const std::string& memory, bool failed);

    JobServices& services_;
    bool at_positions_;
    std::string target_;
    std::string partial_path_;
    std::string record_path_;
    ExpectedContent content_;
    FileAccess access_;

    // The loop's.
    std::string memory_;
    Block current_;
    std::vector<Block> pending_;
    std::vector<Block> spare_;
    std::size_t blocks_out_ = 0;
    // A file built at positions: the pieces not handed over yet, and the
    // blocks and bytes they take.
    std::vector<Piece> pieces_;
    std::size_t piece_blocks_ = 0;
    std::size_t piece_bytes_ = 0;
    TaskSequence files_;
    TaskSequence digests_;
    bool holds_slot_ = false;
    // Its bytes go to a file (they need not yet be there): it took a file
    // slot (given back once settled), or its job holds one for it (a
    // rebuild).
    bool file_wanted_ = false;
    JobServices::TransferId feeder_ = 0;
    bool restart_pending_ = false;
    bool waiting_for_room_ = false;
    // The blocks the refused bytes would have started.
    std::size_t waiting_blocks_ = 0;
    bool settled_ = false;
    std::uint64_t size_ = 0;
    std::optional<std::uint64_t> expected_;
    std::string validator_;
    bool complete_ = false;
    bool too_long_ = false;
    bool longer_than_said_ = false;
    bool out_of_space_ = false;
    bool failed_ = false;
    std::function<void()> room_listener_;

    // The tasks': each side touched by its own sequence's tasks only, both
    // by those that run while the other sequence is idle.
    FileSide file_;
    DigestSide digest_;
};
