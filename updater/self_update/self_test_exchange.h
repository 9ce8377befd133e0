#pragma once
// What a running build asks of a new build it tries (on the new build's
// standard input, with "--self-test"), what the new build answers (on its
// standard output), and what the running build makes of the answer. The
// question carries a nonce the answer must repeat, so that only a build
// that ran the check can pass: a program that exits 0 whatever it is asked
// says nothing of the kind.

#include <optional>
#include <string>

#include "platform/os.h"
#include "platform/proxy_choice.h"

struct SelfTestRequest {
    // 32 hexadecimal digits, new for each try.
    std::string nonce;
    // The time the check may take, in milliseconds; the running build
    // waits a little longer for the answer.
    long limit_ms = 0;
    // The proxy the running build chose; none for libcurl's own defaults.
    std::optional<ProxySetting> proxy;
};

// The request as text, and back; nothing for text that is not one.
std::string write_request(const SelfTestRequest& request);
std::optional<SelfTestRequest> read_request(const std::string& text);

// What the new build's check found.
enum class SelfTestVerdict {
    // The manifest of its channel came from its server and it accepts it.
    passed,
    // Its server could not be reached or gave no manifest.
    unreachable,
    // Its server gave a manifest it refuses (signature or claims).
    refused,
    // It cannot run its check at all (its settings, libcurl).
    broken,
};

struct SelfTestAnswer {
    std::string nonce;
    SelfTestVerdict verdict = SelfTestVerdict::broken;
    // Whether it requires signed manifests (it was built with keys).
    bool has_keys = false;
    // What it found, for the support log: one line.
    std::string detail;
};

std::string write_answer(const SelfTestAnswer& answer);
std::optional<SelfTestAnswer> read_answer(const std::string& text);

// A new nonce: 32 hexadecimal digits from the system's random source.
std::string new_nonce();

// What the running build does with a build it tried.
struct Trial {
    enum class Outcome {
        // Put it in place.
        take,
        // Not now: nothing is known against it (it could not be started,
        // the system ended it, or it could not reach its server); the next
        // start fetches it again.
        try_again_later,
        // It ran here and failed, in a way a moment's trouble could also
        // cause (a crash, an exit without the answer, killed from outside
        // with a code of the killer's choosing): counted, and refused only
        // once the same build has failed so at several starts.
        failed,
        // It can never pass (no program for this system, or a build
        // without keys for one with): refused at once, and not fetched
        // again until the manifest offers another build.
        refuse,
    };
    Outcome outcome = Outcome::refuse;
    // Why, for the support log.
    std::string why;
};

// The trial of a build that `run` tried with the nonce `nonce`, waiting
// for it at most `limit_ms`; `signed_build` for a running build with keys,
// which never takes a build without.
Trial judge_self_test(const SelfTestRun& run, const std::string& nonce, long limit_ms, bool signed_build);
