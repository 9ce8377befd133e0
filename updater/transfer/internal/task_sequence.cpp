#include "transfer/internal/task_sequence.h"

void TaskSequence::post(Work work, Then then)
{
    queued_.push_back(Queued{std::move(work), std::move(then)});
    if (!running_)
        start_next();
}

void TaskSequence::when_idle(std::function<void()> then)
{
    idle_listeners_.push_back(std::move(then));
    tell_idle();
}

// The sequence counts as running from the task's start to its
// continuation's end, so that a task posted by the continuation waits for
// it, and those queued before it go first.
void TaskSequence::start_next()
{
    if (queued_.empty())
        return tell_idle();
    Queued next = std::move(queued_.front());
    queued_.pop_front();
    running_ = true;
    services_.on_worker(std::move(next.work), [this, then = std::move(next.then)](bool completed) {
        if (then)
            then(completed);
        running_ = false;
        start_next();
    });
}

void TaskSequence::tell_idle()
{
    while (idle() && !idle_listeners_.empty()) {
        const std::function<void()> listener = std::move(idle_listeners_.front());
        idle_listeners_.pop_front();
        listener();
    }
}
