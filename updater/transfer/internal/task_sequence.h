#pragma once
// Tasks that must not overlap (the writes of one file, the digest of one
// download) run one at a time, in the order they were posted, on the
// session's workers; each task's continuation runs on the loop's thread,
// and the next task starts only after it. A continuation may therefore
// read what its own task left behind without a lock, and what a task
// learns is best handed to its continuation as its result (post_for), so
// that the loop never reads state that another sequence's task may be
// writing. Two sequences of one owner run beside each other.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "transfer/job.h"

class TaskSequence {
public:
    using Work = std::function<void()>;
    // What follows a task on the loop, told whether the task ran to its end
    // (false when it threw: nothing it would have said is to be trusted).
    using Then = std::function<void(bool completed)>;

    // Runs its tasks through `services`, whose job owns the sequence and
    // does not end while one of its tasks runs.
    explicit TaskSequence(JobServices& services) : services_(services) {}
    TaskSequence(const TaskSequence&) = delete;
    TaskSequence& operator=(const TaskSequence&) = delete;

    // Queues `work` behind every task posted before it (the loop's thread).
    void post(Work work, Then then = {});

    // The same for a task that returns what it learnt: `then` gets it, or
    // nothing when the task threw.
    template <class Task, class Continuation>
    void post_for(Task work, Continuation then)
    {
        using Result = std::invoke_result_t<Task&>;
        auto result = std::make_shared<std::optional<Result>>();
        post([result, work = std::move(work)]() mutable { result->emplace(work()); },
             [result, then = std::move(then)](bool completed) mutable {
                 then(completed ? std::move(*result) : std::optional<Result>());
             });
    }

    // Nothing queued, nothing running (a continuation included).
    bool idle() const { return !running_ && queued_.empty(); }
    // Calls `then` on the loop's thread once idle: at once when it is now,
    // else after the continuation of the last task, also of those that the
    // continuations post meanwhile. Listeners are told in the order they
    // came; one that posts a task leaves the next waiting for that one too.
    void when_idle(std::function<void()> then);

private:
    struct Queued {
        Work work;
        Then then;
    };
    void start_next();
    void tell_idle();

    JobServices& services_;
    std::deque<Queued> queued_;
    bool running_ = false;
    std::deque<std::function<void()>> idle_listeners_;
};
