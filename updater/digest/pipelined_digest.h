#pragma once
// The digest of a stream that arrives in pieces (MD5, or the strong digest
// of signed builds), computed on a thread of its own once the stream is big
// enough to pay for one, so digesting a large download overlaps receiving
// and writing it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "md5.h"
#include "strong_digest.h"

// How many digesting threads may run at once. Shared by the downloads in
// flight, so that many large files at once cannot multiply threads and the
// blocks queued for them; a digest without a permit is computed inline.
class ThreadPermits {
public:
    explicit ThreadPermits(unsigned count) : free_(count) {}
    ThreadPermits(const ThreadPermits&) = delete;
    ThreadPermits& operator=(const ThreadPermits&) = delete;

    bool try_take() noexcept;
    void give_back() noexcept;

private:
    std::atomic<unsigned> free_;
};

// One of the digests a download is checked against.
using Digest = std::variant<Md5, StrongDigest>;

// The digest's text: 32 (MD5) or 64 (strong) lowercase hexadecimal digits.
// The digest is spent afterwards.
std::string finish_hex(Digest& digest);

class PipelinedDigest {
public:
    // Digests a new message with `start` (a fresh Md5 or StrongDigest), or
    // continues one whose first `digested` bytes `start` has taken in.
    // Without `permits`, a thread may always be started; with them, only
    // while one is free. `permits` must outlive the object.
    explicit PipelinedDigest(Digest start = Md5(), std::uint64_t digested = 0, ThreadPermits* permits = nullptr)
        : permits_(permits), digest_(std::move(start)), digested_here_(digested)
    {
    }
    ~PipelinedDigest();
    PipelinedDigest(const PipelinedDigest&) = delete;
    PipelinedDigest& operator=(const PipelinedDigest&) = delete;

    // Adds bytes to the message. The first block's worth is digested here;
    // after that the bytes are copied into blocks for the digesting thread,
    // which starts then (a message smaller than one block never starts it,
    // nor holds a block's memory). Waits when the thread is that many blocks
    // behind, so memory stays bounded (see would_wait()). Without a thread
    // to be had, the rest is digested here too.
    void update(const void* data, std::size_t size);
    // Whether update() with `size` bytes would wait for the digesting
    // thread now. When it would, the room listener is called (on the
    // digesting thread) once the thread has taken a block.
    bool would_wait(std::size_t size) const;
    void set_room_listener(std::function<void()> listener);
    // The digest of everything added, as finish_hex() writes it; the object
    // is spent afterwards.
    std::string finish();

    static constexpr std::size_t block_bytes = 1024 * 1024;
    static constexpr std::size_t max_blocks_queued = 8;

private:
    using Block = std::vector<std::uint8_t>;
    bool start_worker();
    void hand_over_current();
    void digest_blocks() noexcept;
    void stop();

    void digest(const std::uint8_t* data, std::size_t size);

    ThreadPermits* permits_;
    Digest digest_;  // written by the digesting thread once it runs
    std::function<void()> room_listener_;
    mutable bool waiting_for_room_ = false;  // guarded by mutex_
    std::uint64_t digested_here_ = 0;
    bool inline_only_ = false;
    Block current_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> queued_;
    std::vector<Block> spare_;
    bool ending_ = false;
    bool worker_started_ = false;
    std::thread worker_;
};
