/*
 * Runs the blocking last step of a download, FileTransfer::place(), on worker threads. submit()
 * queues a file, work() places it and stores the outcome, and take_finished() hands outcomes back
 * with their callbacks uncalled. One mutex guards the queue, the results and the idle count, and
 * is released during placement.
 */
#include "placer.h"

#include <exception>
#include <system_error>

#include "file_transfer.h"

namespace {

// A placement that threw (out of memory) is a file that is not in place.
DownloadOutcome place_safely(FileTransfer& file) noexcept
{
    try {
        return file.place();
    } catch (const std::exception&) {
        DownloadOutcome outcome;
        outcome.failure = "the file could not be put in place";
        return outcome;
    }
}

}  // namespace

Placer::Placer(unsigned threads, std::function<void()> wake) : max_threads_(threads), wake_(std::move(wake)) {}

Placer::~Placer()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so that a worker between its check and its wait cannot miss the
        // notification.
        stopping_ = true;
    }
    queued_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

void Placer::submit(std::unique_ptr<FileTransfer> file, Done done)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (idle_ == 0 && threads_.size() < max_threads_) {
        // If no thread can be started, those already running take the job.
        try {
            threads_.emplace_back(&Placer::work, this);
        } catch (const std::system_error&) {
        }
    }
    if (threads_.empty()) {
        lock.unlock();
        const DownloadOutcome outcome = place_safely(*file);
        lock.lock();
        finished_.emplace_back(std::move(done), outcome);
        return;
    }
    jobs_.push_back(Job{std::move(file), std::move(done)});
    lock.unlock();
    queued_.notify_one();
}

std::vector<std::pair<Placer::Done, DownloadOutcome>> Placer::take_finished()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(finished_, {});
}

void Placer::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        queued_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        // Stopping alone ends no thread: jobs still queued are placed first.
        if (jobs_.empty())
            return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        const DownloadOutcome outcome = place_safely(*job.file);
        // Destroyed before the outcome can be collected, and outside the lock.
        job.file.reset();
        lock.lock();
        finished_.emplace_back(std::move(job.done), outcome);
        // Runs with mutex_ held, so wake_ must not call back into this object.
        wake_();
    }
}
