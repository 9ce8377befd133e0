/*
 * Digests a stream on the caller's thread until one block's worth has gone in, then on a worker
 * fed through a bounded queue. update() fills current_, hand_over_current() queues it and takes an
 * emptied block back from spare_, and digest_blocks() drains the queue in order. digest_ needs no
 * lock because one thread at a time uses it: the caller until the worker starts, the worker until
 * stop() has joined it, then the caller again in finish().
 */
#include "pipelined_digest.h"

#include <algorithm>
#include <system_error>
#include <utility>

bool ThreadPermits::try_take() noexcept
{
    // A failed exchange reloads free, so the loop retries until it takes a permit or sees zero; a
    // plain decrement could wrap below zero and hand out permits without limit.
    unsigned free = free_.load();
    while (free > 0) {
        if (free_.compare_exchange_weak(free, free - 1))
            return true;
    }
    return false;
}

void ThreadPermits::give_back() noexcept
{
    free_.fetch_add(1);
}

std::string finish_hex(Digest& digest)
{
    if (auto* md5 = std::get_if<Md5>(&digest))
        return to_hex(md5->finish());
    return std::get<StrongDigest>(digest).finish_hex();
}

PipelinedDigest::~PipelinedDigest()
{
    // Destroying a std::thread that is still joinable would terminate the process; blocks still
    // queued are digested before the join returns.
    stop();
}

void PipelinedDigest::digest(const std::uint8_t* data, std::size_t size)
{
    std::visit([&](auto& digest) { digest.update(data, size); }, digest_);
}

void PipelinedDigest::update(const void* data, std::size_t size)
{
    auto bytes = static_cast<const std::uint8_t*>(data);
    if (!worker_started_ && digested_here_ < block_bytes) {
        // For 2.5 MiB in one call, 1 MiB is digested here, 1 MiB is queued as a full block and 0.5
        // MiB stays in current_ until more arrives or finish() runs.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, block_bytes - digested_here_));
        digest(bytes, take);
        digested_here_ += take;
        bytes += take;
        size -= take;
    }
    // Tried once only: after a refusal inline_only_ stays set, so later bytes cannot overtake
    // earlier ones through a queue.
    if (size > 0 && !worker_started_ && !inline_only_)
        inline_only_ = !start_worker();
    if (inline_only_) {
        digest(bytes, size);
        return;
    }
    while (size > 0) {
        if (current_.capacity() < block_bytes)
            current_.reserve(block_bytes);
        const std::size_t take = std::min(size, block_bytes - current_.size());
        current_.insert(current_.end(), bytes, bytes + take);
        bytes += take;
        size -= take;
        if (current_.size() == block_bytes)
            hand_over_current();
    }
}

bool PipelinedDigest::would_wait(std::size_t size) const
{
    // With 0.5 MiB in current_, another 0.75 MiB completes one block; that fits when 7 are queued
    // (8 <= 8) but not when 8 are.
    const std::size_t hand_overs = (current_.size() + size) / block_bytes;
    if (inline_only_ || !worker_started_ || hand_overs == 0)
        return false;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (queued_.size() + hand_overs <= max_blocks_queued)
        return false;
    // Set under the same lock as the check, so the worker cannot take a block in between and leave
    // the caller without its call.
    waiting_for_room_ = true;
    return true;
}

void PipelinedDigest::set_room_listener(std::function<void()> listener)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    room_listener_ = std::move(listener);
}

// False when no thread may or can be started: the rest is then digested
// here, as a plain Md5 would.
bool PipelinedDigest::start_worker()
{
    if (permits_ && !permits_->try_take())
        return false;
    try {
        worker_ = std::thread(&PipelinedDigest::digest_blocks, this);
        worker_started_ = true;
        return true;
    } catch (const std::system_error&) {
        // The permit was taken before the thread failed to start, and stop() returns permits only
        // for a started worker.
        if (permits_)
            permits_->give_back();
        return false;
    }
}

void PipelinedDigest::hand_over_current()
{
    Block next;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return queued_.size() < max_blocks_queued; });
        queued_.push_back(std::move(current_));
        if (!spare_.empty()) {
            next = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    // Both sides wait on changed_, the worker for blocks and the caller for room.
    changed_.notify_all();
    // Clearing keeps the capacity, so a reused block needs no new allocation in update().
    next.clear();
    current_ = std::move(next);
}

// Nothing may leave this thread by an exception (std::terminate would end
// the process): a listener that cannot post leaves its transfer paused,
// which the session ends as stalled, and a block that cannot be kept for
// reuse is freed.
void PipelinedDigest::digest_blocks() noexcept
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queued_.empty() || ending_; });
        // Tests the queue rather than ending_, so blocks queued before stop() are still digested.
        if (queued_.empty())
            return;
        Block block = std::move(queued_.front());
        queued_.pop_front();
        // The exchange comes first so that the request is cleared even when no listener is set.
        const bool tell = std::exchange(waiting_for_room_, false) && room_listener_;
        lock.unlock();
        changed_.notify_all();
        if (tell) {
            try {
                room_listener_();
            } catch (...) {
            }
        }
        // Runs unlocked, so the caller can go on queueing blocks meanwhile.
        digest(block.data(), block.size());
        lock.lock();
        try {
            spare_.push_back(std::move(block));
        } catch (...) {
        }
    }
}

void PipelinedDigest::stop()
{
    if (!worker_started_)
        return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    worker_.join();
    worker_started_ = false;
    if (permits_)
        permits_->give_back();
}

std::string PipelinedDigest::finish()
{
    stop();  // digests every queued block first
    // The last, partly filled block; it is empty when everything was digested inline.
    digest(current_.data(), current_.size());
    current_.clear();
    return finish_hex(digest_);
}
