#pragma once
// MD5 of a stream that arrives in pieces, computed on a thread of its own
// once the stream is big enough to pay for one, so digesting a large
// download overlaps receiving and writing it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "md5.h"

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

class PipelinedMd5 {
public:
    // Without `permits`, a thread may always be started; with them, only
    // while one is free. `permits` must outlive the object.
    explicit PipelinedMd5(ThreadPermits* permits = nullptr) : permits_(permits) {}
    // Continues a message whose first `prefix_size` bytes `prefix` has digested.
    PipelinedMd5(const Md5& prefix, std::uint64_t prefix_size, ThreadPermits* permits)
        : permits_(permits), md5_(prefix), digested_here_(prefix_size)
    {
    }
    ~PipelinedMd5();
    PipelinedMd5(const PipelinedMd5&) = delete;
    PipelinedMd5& operator=(const PipelinedMd5&) = delete;

    // Adds bytes to the message. The first block's worth is digested here;
    // after that the bytes are copied into blocks for the digesting thread,
    // which starts then (a message smaller than one block never starts it,
    // nor holds a block's memory). Waits when the thread is that many blocks
    // behind, so memory stays bounded. Without a thread to be had, the rest
    // is digested here too.
    void update(const void* data, std::size_t size);
    // The digest of everything added; the object is spent afterwards.
    Md5::Digest finish();

    static constexpr std::size_t block_bytes = 1024 * 1024;
    static constexpr std::size_t max_blocks_queued = 3;

private:
    using Block = std::vector<std::uint8_t>;
    bool start_worker();
    void hand_over_current();
    void digest_blocks();
    void stop();

    ThreadPermits* permits_;
    Md5 md5_;  // written by the digesting thread once it runs
    std::uint64_t digested_here_ = 0;
    bool inline_only_ = false;
    Block current_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> queued_;
    std::vector<Block> spare_;
    bool ending_ = false;
    bool worker_started_ = false;
    std::thread worker_;
};
