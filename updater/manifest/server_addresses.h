#pragma once
// The addresses of one run's update server and what the run has learnt of
// them: the one that gave the manifest is asked first from then on, and one
// that could not be reached is not asked again. All serve the same tree,
// and every byte is checked wherever it came from, so any copy is as good
// as another; what matters is not waiting on one that does not answer.

#include <cstddef>
#include <string>
#include <vector>

#include "transfer/update_server.h"

class SupportLog;

class ServerAddresses {
public:
    // The addresses of `server`, the preferred one first; what is learnt
    // goes to `log` (when given and when there is more than one address).
    explicit ServerAddresses(const UpdateServer& server, SupportLog* log = nullptr);

    std::size_t size() const { return bases_.size(); }
    // The base address (ending in "/") of address `k`.
    const std::string& base(std::size_t k) const { return bases_[k]; }
    // The same without user name and password, for the log.
    std::string shown(std::size_t k) const;

    // The addresses to ask, in order: the one preferred, then the others
    // in the order given, without those left. When every one was left, the
    // preferred one alone: a run is never worse off than with one address.
    std::vector<std::size_t> order() const;
    // The first of order() not in `tried`; size() when there is none.
    std::size_t next(const std::vector<std::size_t>& tried) const;

    // Address `k` gave the manifest: it is asked first from now on.
    void prefer(std::size_t k);
    std::size_t preferred() const { return preferred_; }
    // Address `k` could not be reached (`why`): it is not asked again in
    // this run. The log says so once.
    void leave(std::size_t k, const std::string& why);
    bool left(std::size_t k) const { return left_[k]; }

private:
    std::vector<std::string> bases_;
    std::vector<bool> left_;
    std::size_t preferred_ = 0;
    SupportLog* log_;
};
