/*
 * Tasks queue under one mutex and are taken in order by threads that run() adds on demand. serve()
 * releases the mutex around finish(), so tasks run beside each other and the queue stays open
 * meanwhile. finish() binds each continuation to its outcome and passes it on as one call.
 */
#include "transfer/internal/workers.h"

#include <system_error>
#include <utility>

#include "platform/os.h"

Workers::Workers(unsigned threads, std::function<void(Task)> finished, bool background)
    : max_threads_(threads), background_(background), finished_(std::move(finished))
{
}

Workers::~Workers()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, or a thread about to sleep could miss the wake-up and join() would
        // never return.
        stopping_ = true;
    }
    queued_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

// The barrier between a task and the thread that runs it.
void Workers::finish(Job& job) noexcept
{
    bool completed = false;
    try {
        job.work();
        completed = true;
    } catch (...) {
    }
    try {
        finished_([then = std::move(job.then), completed] { then(completed); });
    } catch (...) {
        // No memory for even the continuation: the loop never hears of the
        // task, and its job ends with the session.
    }
}

void Workers::run(Task work, Then then)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (idle_ == 0 && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back(&Workers::serve, this);
        } catch (const std::system_error&) {
        }
    }
    // A failed start matters only when no thread exists; otherwise the job queues for those
    // running.
    if (threads_.empty()) {
        lock.unlock();
        Job job{std::move(work), std::move(then)};
        finish(job);
        return;
    }
    jobs_.push_back(Job{std::move(work), std::move(then)});
    lock.unlock();
    queued_.notify_one();
}

void Workers::serve()
{
    if (background_)
        lower_this_thread_priority();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        queued_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        // Tests the queue, not stopping_: jobs still queued at shutdown run before the threads
        // return.
        if (jobs_.empty())
            return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        finish(job);
        lock.lock();
    }
}
