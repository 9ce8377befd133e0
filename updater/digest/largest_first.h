#pragma once
// Spreading per-file work over every core.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Runs `work(k)` once for each k below sizes.size(), on up to `jobs` threads
// of which the calling thread is one, and returns when all are done. Items
// are started biggest first: a large file started last would leave the
// other threads idle while it alone finishes. The first exception a call
// throws is rethrown here, after the items already started have ended; the
// items not yet started are then skipped. When no further thread can be
// made, the calling thread does the work alone.
void run_largest_first(const std::vector<std::uintmax_t>& sizes, unsigned jobs,
                       const std::function<void(std::size_t)>& work);

// The number of threads that pays for reading and digesting files: one per
// core the system reports, at least one.
unsigned digest_jobs();
