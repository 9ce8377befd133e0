#pragma once
// Verified downloads put in place on threads of their own: flushing a file
// to the disk waits for the disk (milliseconds for a small file, seconds
// for a large one), and neither the transfers nor the next files' flushes
// should wait with it. Each file is still put in place as soon as it can be.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "download_request.h"

class FileTransfer;

class Placer {
public:
    using Done = std::function<void(const DownloadOutcome&)>;

    // Up to `threads` placing threads, started when first needed; `wake` is
    // called from them whenever a placement has ended.
    Placer(unsigned threads, std::function<void()> wake);
    // Finishes what was handed over, then stops the threads.
    ~Placer();
    Placer(const Placer&) = delete;
    Placer& operator=(const Placer&) = delete;

    // Puts the verified `file` in place; `done` gets the outcome through
    // take_finished(), on the caller's thread. Without a thread to be had,
    // the file is put in place here and now.
    void submit(std::unique_ptr<FileTransfer> file, Done done);
    // The placements that have ended since the last call.
    std::vector<std::pair<Done, DownloadOutcome>> take_finished();

private:
    struct Job {
        std::unique_ptr<FileTransfer> file;
        Done done;
    };
    void work();

    unsigned max_threads_;
    std::function<void()> wake_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Job> jobs_;
    std::vector<std::pair<Done, DownloadOutcome>> finished_;
    std::vector<std::thread> threads_;
    unsigned idle_ = 0;
    bool stopping_ = false;
};
