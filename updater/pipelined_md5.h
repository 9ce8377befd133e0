#pragma once
// MD5 of a stream that arrives in pieces, computed on a thread of its own
// once the stream is big enough to pay for one, so digesting a large
// download overlaps receiving and writing it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "md5.h"

class PipelinedMd5 {
public:
    PipelinedMd5() = default;
    ~PipelinedMd5();
    PipelinedMd5(const PipelinedMd5&) = delete;
    PipelinedMd5& operator=(const PipelinedMd5&) = delete;

    // Adds bytes to the message. Copies them into a block; each full block
    // goes to the digesting thread, which is started with the first full
    // block (a message smaller than one block never starts it). Waits when
    // the thread is that many blocks behind, so memory stays bounded.
    void update(const void* data, std::size_t size);
    // The digest of everything added; the object is spent afterwards.
    Md5::Digest finish();

    static constexpr std::size_t block_bytes = 1024 * 1024;
    static constexpr std::size_t max_blocks_queued = 3;

private:
    using Block = std::vector<std::uint8_t>;
    void hand_over_current();
    void digest_blocks();
    void stop();

    Md5 md5_;  // written by the digesting thread once it runs
    Block current_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> queued_;
    std::vector<Block> spare_;
    bool ending_ = false;
    bool worker_started_ = false;
    std::thread worker_;
};
