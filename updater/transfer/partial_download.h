#pragma once
// The file a download is built in, beside its target: written as the bytes
// arrive, digested on the way, and put in place only once it is known to be
// right. A download that is cut off may be kept, with a record of what it is
// meant to become, so that the next run continues it instead of starting
// over; nothing ever joins bytes meant for two different digests.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "download_request.h"
#include "os.h"
#include "pipelined_digest.h"

// What the record beside a kept partial download says.
struct ResumeRecord {
    // The digest text the finished file must have.
    std::string digest;
    // What the server said identifies the version it sent (its ETag, else
    // its Last-Modified date), to ask for the rest only of that version;
    // empty when it sent neither.
    std::string validator;
};

// The record kept beside the partial download of `target`; nothing when
// there is none or it is not whole (a run ended while writing it).
std::optional<ResumeRecord> read_resume_record(const std::string& target);

class PartialDownload {
public:
    // For the file at `target`; `digest` is the digest text (MD5) it must
    // reach, none when any non-empty content will do (such a download is
    // never kept). With `signed_content` the file must have that strong
    // digest and size instead, and is refused past that size.
    // `kept_before`: an earlier run kept a download of it with its record
    // (nothing is looked for otherwise: every look for a file that is not
    // there costs, and Wine's costs grow with the folder). Digests may run
    // on a thread under `permits`. `access` says who may open the files it
    // makes.
    PartialDownload(std::string target, std::optional<std::string> digest,
                    std::optional<SignedContent> signed_content, bool kept_before, ThreadPermits* permits,
                    FileAccess access = FileAccess::as_the_folder_gives);
    ~PartialDownload();
    PartialDownload(const PartialDownload&) = delete;
    PartialDownload& operator=(const PartialDownload&) = delete;

    // Continues what an earlier run kept for the same digest: opens its file
    // and digests its bytes again (slow for a large one). A new download
    // opens nothing: its first bytes are held in memory (see open_file()).
    // False when another writer has the kept file open (nothing is touched
    // then).
    bool open();
    // Whether the temporary file is open (it needs one of the session's
    // file slots for as long as it is).
    bool holds_file() const { return file_ != nullptr; }

    // Bytes received: after open(), where a continued download resumes.
    std::uint64_t size() const { return size_; }
    // The validator recorded with a continued download.
    const std::string& validator() const { return validator_; }
    // True when a continued download already holds the whole file (a run
    // ended after its last byte, before the file was put in place).
    bool already_complete() const { return complete_; }

    // Starts the file over for an answer that carries the whole file, from
    // a server that identifies its version by `validator`. False on failure.
    bool restart(const std::string& validator);

    // Whether `size` more bytes need the temporary file first: a download
    // is held in memory up to memory_bytes, so that small files take no
    // file until they are put in place.
    bool needs_file_for(std::size_t size) const;
    static constexpr std::size_t memory_bytes = 64 * 1024;
    // Opens the temporary file and writes what memory held. False on failure.
    bool open_file();
    // Whether `size` more bytes can be taken now without waiting for the
    // digesting thread; `when_room` is called (from that thread) once it has
    // caught up.
    bool has_room_for_bytes(std::size_t size) const;
    void set_room_listener(std::function<void()> when_room);

    // Appends bytes (to memory, or to the file once open_file() was needed).
    // False when they could not all be written, or would take the file past
    // its signed size (then too_long()). Once the file passes record_after
    // bytes, its record is written, so that a run that ends here, however it
    // ends, leaves something to continue; a smaller download gets its record
    // only when it is kept.
    bool append(const char* data, std::size_t size);
    static constexpr std::uint64_t record_after = 1024 * 1024;

    // Checks the download: every byte written, and its digest matching (or,
    // without a digest, at least one byte). The download is spent
    // afterwards: put it in place, keep it or drop it. May wait for the
    // digesting thread: run it off the transfer loop.
    enum class Check { right, wrong_content, not_written };
    Check finish_and_verify();
    // Writes the verified file out (from memory, where it was held), flushes
    // it to the disk, then replaces the target with it in one step, so that
    // a power cut just after cannot leave a renamed but empty or torn file.
    // False when that fails (the target is then unchanged and the download
    // dropped). Waits for the disk: run it off the transfer loop.
    bool move_into_place();
    // Leaves the download and its record for the next run, when there is
    // something to continue (a digest, a record and bytes); drops it
    // otherwise. May write to the disk.
    void keep_for_resume();
    // Deletes the temporary file and its record.
    void drop();

    // Whether a write, flush or close of the file failed for lack of space.
    bool out_of_space() const { return out_of_space_; }
    // Whether more bytes came than the signed size allows.
    bool too_long() const { return too_long_; }
    // Whether the volume of the target has room for `bytes` more (true when
    // that cannot be learnt).
    bool has_room_for(std::uint64_t bytes) const;

private:
    bool start_empty();
    void use_large_buffer();
    bool write_record();
    // Writes what memory holds to a new temporary file, which stays open.
    bool write_out_memory();
    void note_write_failure();
    // The digest a download is checked against, fresh.
    Digest new_digest() const;
    // Whether `hex` and `size` are what the file must turn out to be.
    bool is_expected(const std::string& hex, std::uint64_t size) const;

    std::string target_;
    std::string partial_path_;
    std::string record_path_;
    std::optional<std::string> digest_;
    std::optional<SignedContent> signed_;
    bool kept_before_;
    ThreadPermits* permits_;
    FileAccess access_;
    FileHandle file_;
    // Bytes held while the download needs no file.
    std::string memory_;
    // A temporary file was made (or kept) in this run: one to remove when
    // the download is dropped.
    bool file_made_ = false;
    std::optional<PipelinedDigest> digesting_;
    std::function<void()> room_listener_;
    std::uint64_t size_ = 0;
    std::string validator_;
    // Bytes whose writing out to the disk has been started.
    std::uint64_t written_out_ = 0;
    static constexpr std::uint64_t writeback_step = 8 * 1024 * 1024;
    bool recorded_ = false;
    bool complete_ = false;
    bool write_failed_ = false;
    bool out_of_space_ = false;
    bool too_long_ = false;
    bool settled_ = false;
};
