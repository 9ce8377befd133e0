/*
 * Sorts item numbers by size and lets the calling thread and its helpers draw from that order
 * through one atomic counter. The first failure is kept under a mutex and moves the counter to the
 * end, so that the threads run dry before it is rethrown.
 */
#include "digest/largest_first.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

void run_largest_first(const std::vector<std::uintmax_t>& sizes, unsigned jobs,
                       const std::function<void(std::size_t)>& work)
{
    std::vector<std::size_t> order(sizes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });

    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    const auto worker = [&] {
        // Each fetch-and-increment hands a position to one thread only.
        for (std::size_t k = next++; k < order.size(); k = next++) {
            try {
                work(order[k]);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failure_mutex);
                if (!failure)
                    failure = std::current_exception();
                next = order.size();
            }
        }
    };

    const std::size_t wanted = std::min<std::size_t>(std::max(jobs, 1u), order.size());
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(wanted);
        // Starts at 1 because the calling thread is a worker too.
        for (std::size_t k = 1; k < wanted; ++k)
            helpers.emplace_back(worker);
    } catch (const std::system_error&) {
        // Fewer threads only make it slower.
    }
    // Exceptions from `work` are caught inside the worker; one escaping here would skip the joins
    // and end the program.
    worker();
    for (auto& helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);
}

unsigned digest_jobs()
{
    return std::max(1u, std::thread::hardware_concurrency());
}
