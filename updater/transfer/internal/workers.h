#pragma once
// Slow work off the transfer loop: reading, digesting and flushing files
// waits for the disk or a core (milliseconds for a small file, seconds for
// a large one), and neither the transfers nor other files' work should wait
// with it. A few threads run the tasks; each task's continuation goes back
// to the loop.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class Workers {
public:
    using Task = std::function<void()>;
    // What follows a task, told whether the task ran to its end.
    using Then = std::function<void(bool completed)>;
    // Up to `threads` threads, started when first needed; `finished` is
    // called (from a worker) with each task's continuation, to run it on the
    // loop's thread. `background`: the threads yield to everything else
    // (bulk work that must not slow the transfers and their files down).
    Workers(unsigned threads, std::function<void(Task)> finished, bool background = false);
    // Finishes what was handed over (continuations included), then stops.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Runs `work` on a worker, then hands `then` to `finished`; `then` hears
    // false when `work` threw (running out of memory, say), which ends no
    // thread and no process. Without a thread to be had, both run here and
    // now.
    void run(Task work, Then then);

private:
    struct Job {
        Task work;
        Then then;
    };
    void finish(Job& job) noexcept;
    void serve();

    unsigned max_threads_;
    bool background_;
    std::function<void(Task)> finished_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Job> jobs_;
    std::vector<std::thread> threads_;
    unsigned idle_ = 0;
    bool stopping_ = false;
};
