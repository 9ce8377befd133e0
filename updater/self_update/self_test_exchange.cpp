/*
 * Turns the self-test's question and answer into short texts and back, and judges how a tried
 * build's run ended. The running build draws a nonce with new_nonce, sends it through
 * write_request, and gives the finished run to judge_self_test, which parses the output with
 * read_answer. The other end of the exchange is read_request and write_answer. Both readers reject
 * text that departs from the expected form instead of filling gaps, so each writer and its reader
 * must change together. Nothing is shared between calls but the constant words below.
 */
#include "self_update/self_test_exchange.h"

#include <cstdio>
#include <random>
#include <sstream>
#include <vector>


namespace {

constexpr const char* request_magic = "tessel-self-test 1";
constexpr const char* answer_magic = "tessel-self-test 1 answer";

// Indexed by the value of SelfTestVerdict, in both directions: the order here must be the enum's,
// and a new verdict needs a word here and a higher bound in read_answer's loop.
const char* const verdict_words[] = {"passed", "unreachable", "refused", "broken"};

bool is_nonce(const std::string& text)
{
    // Upper-case digits are refused too, which fits new_nonce: it writes lower case only, and
    // judge_self_test compares nonces exactly.
    if (text.size() != 32)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // getline leaves the '\r' of a CRLF ending, which a standard stream in text mode on
        // Windows may add; with it, "end\r" would not match "end".
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The value of line `line` when it is `key` and a value.
std::optional<std::string> value_of(const std::string& line, const std::string& key)
{
    // An empty value counts as no match: "user " is 5 characters, not more than 4 + 1, so it gives
    // none. The size test comes first and so keeps line[key.size()] in range.
    if (line.size() <= key.size() + 1 || line.compare(0, key.size(), key) != 0 || line[key.size()] != ' ')
        return std::nullopt;
    return line.substr(key.size() + 1);
}

// Windows' exception codes (0xC0000005) are known by their hexadecimal form.
std::string exit_code_text(unsigned long code)
{
    // A plain exit code such as 3 stays "3"; 0xC0000005 becomes "3221225477 (0xc0000005)".
    if (code < 0x80000000ul)
        return std::to_string(code);
    char hex[24];
    std::snprintf(hex, sizeof hex, "%08lx", code);
    return std::to_string(code) + " (0x" + hex + ")";
}

// Exit codes with which the system, not the build, ends a process: it could
// not bring up a system DLL (the desktop heap exhausted at 0xC0000142), it
// ran out of memory or commit, or the process was ended by a log-off or a
// debugger. None of them says anything of the build's own code.
bool ended_by_the_system(unsigned long code)
{
    switch (code) {
    case 0xC0000142ul:  // STATUS_DLL_INIT_FAILED
    case 0xC0000017ul:  // STATUS_NO_MEMORY
    case 0xC000012Dul:  // STATUS_COMMITMENT_LIMIT
    case 0xC000009Aul:  // STATUS_INSUFFICIENT_RESOURCES
    case 0xC000013Aul:  // STATUS_CONTROL_C_EXIT: a log-off or a shut-down
    case 0x40010004ul:  // DBG_TERMINATE_PROCESS
        return true;
    default:
        return false;
    }
}

std::string one_line(std::string text)
{
    // An answer is a single line, and read_answer rejects anything longer: a line break inside the
    // detail would cost the build its whole answer.
    for (char& c : text) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return text;
}

}  // namespace

std::string write_request(const SelfTestRequest& request)
{
    std::string text = std::string(request_magic) + "\nnonce " + request.nonce + "\nlimit-ms " +
                       std::to_string(request.limit_ms) + "\nproxy ";
    // Three cases that must stay apart: no setting leaves the choice to libcurl, a setting with an
    // empty address means no proxy, and otherwise the first word carries user_configured across.
    if (!request.proxy)
        text += "default";
    else if (request.proxy->address.empty())
        text += "direct";
    else
        text += (request.proxy->user_configured ? "user " : "detected ") + request.proxy->address;
    return text + "\nend\n";
}

std::optional<SelfTestRequest> read_request(const std::string& text)
{
    const auto lines = lines_of(text);
    // The closing "end" shows that the text arrived whole; a request cut off before it is refused,
    // as is one with extra lines.
    if (lines.size() != 5 || lines[0] != request_magic || lines[4] != "end")
        return std::nullopt;
    SelfTestRequest request;
    const auto nonce = value_of(lines[1], "nonce");
    const auto limit = value_of(lines[2], "limit-ms");
    const auto proxy = value_of(lines[3], "proxy");
    // Nine digits at most, so that stol below cannot overflow a 32-bit long: 999999999 is under
    // 2147483647. With the digit check that follows, stol has nothing left to throw on.
    if (!nonce || !is_nonce(*nonce) || !limit || limit->empty() || limit->size() > 9 || !proxy)
        return std::nullopt;
    for (const char c : *limit) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    request.nonce = *nonce;
    request.limit_ms = std::stol(*limit);
    if (*proxy == "direct") {
        // A default ProxySetting has an empty address, the form write_request turns into "direct".
        // For "default", request.proxy simply stays empty.
        request.proxy = ProxySetting{};
    } else if (const auto user = value_of(*proxy, "user")) {
        request.proxy = ProxySetting{*user, true};
    } else if (const auto detected = value_of(*proxy, "detected")) {
        request.proxy = ProxySetting{*detected, false};
    } else if (*proxy != "default") {
        return std::nullopt;
    }
    return request;
}

std::string write_answer(const SelfTestAnswer& answer)
{
    return std::string(answer_magic) + " " + answer.nonce + " " +
           verdict_words[static_cast<int>(answer.verdict)] + " " + (answer.has_keys ? "keys" : "no-keys") + " " +
           one_line(answer.detail) + "\n";
}

std::optional<SelfTestAnswer> read_answer(const std::string& text)
{
    const auto lines = lines_of(text);
    if (lines.size() != 1)
        return std::nullopt;
    std::istringstream in(lines[0]);
    // The magic itself holds two spaces, so >> reads it as three words, which are joined again for
    // the comparison.
    std::string magic[3];
    std::string nonce, verdict, keys;
    if (!(in >> magic[0] >> magic[1] >> magic[2] >> nonce >> verdict >> keys) ||
        magic[0] + " " + magic[1] + " " + magic[2] != answer_magic || !is_nonce(nonce) ||
        (keys != "keys" && keys != "no-keys"))
        return std::nullopt;
    SelfTestAnswer answer;
    answer.nonce = nonce;
    answer.has_keys = keys == "keys";
    bool known = false;
    for (int k = 0; k < 4; ++k) {
        if (verdict == verdict_words[k]) {
            answer.verdict = static_cast<SelfTestVerdict>(k);
            known = true;
        }
    }
    // An unknown word voids the answer; otherwise it would pass for the default verdict, `broken`.
    if (!known)
        return std::nullopt;
    // The detail comes last because it may hold spaces. It may also be empty: getline then fails,
    // but its result is not checked and the answer still counts.
    std::getline(in >> std::ws, answer.detail);
    return answer;
}

std::string new_nonce()
{
    std::random_device entropy;
    static const char hex[] = "0123456789abcdef";
    std::string nonce;
    while (nonce.size() < 32) {
        // Each draw gives eight digits, four bits at a time from the low end, so four draws fill
        // the 32.
        for (unsigned value = entropy(), k = 0; k < 8 && nonce.size() < 32; ++k, value >>= 4)
            nonce += hex[value & 0xf];
    }
    return nonce;
}

Trial judge_self_test(const SelfTestRun& run, const std::string& nonce, long limit_ms, bool signed_build)
{
    using Outcome = Trial::Outcome;
    // The ways a run can end without an exit code are settled first; the checks after the switch
    // rely on run.exit_code and run.answer of a process that exited.
    switch (run.end) {
    case SelfTestRun::End::not_started:
        return {Outcome::try_again_later, "it could not be started now (" + run.why + ")"};
    case SelfTestRun::End::not_a_program:
        return {Outcome::refuse, "it is no program this system runs (" + run.why + ")"};
    case SelfTestRun::End::too_slow:
        return {Outcome::try_again_later,
                "its self-test did not end within " + std::to_string(limit_ms / 1000) + " s"};
    case SelfTestRun::End::exited:
        break;
    }
    // Checked before the answer is read, so that a build the system stopped is not counted as
    // failed for an answer it had no chance to give.
    if (ended_by_the_system(run.exit_code))
        return {Outcome::try_again_later,
                "its self-test was ended by the system with code " + exit_code_text(run.exit_code)};
    const auto answer = read_answer(run.answer);
    // A well-formed answer with another nonce is treated like none at all: it does not belong to
    // this request.
    if (!answer || answer->nonce != nonce)
        return {Outcome::failed, "its self-test ended with code " + exit_code_text(run.exit_code) +
                                     " without the answer a build of this program gives"};
    switch (answer->verdict) {
    case SelfTestVerdict::passed:
        // Both signs must agree: a build that reports success and then crashes on its way out has
        // still failed.
        if (run.exit_code != 0)
            return {Outcome::failed, "its self-test passed but ended with code " + exit_code_text(run.exit_code)};
        // Only a build that passed gets this far, so missing keys lead to a refusal for good only
        // on the word of a complete, successful check.
        if (signed_build && !answer->has_keys)
            return {Outcome::refuse, "it would take manifests unsigned, and a build with keys never takes such a "
                                     "build"};
        return {Outcome::take, "its self-test passed: " + answer->detail};
    case SelfTestVerdict::unreachable:
        return {Outcome::try_again_later, "its self-test could not reach its update server: " + answer->detail};
    case SelfTestVerdict::refused:
        return {Outcome::try_again_later, "its self-test refused its server's manifest: " + answer->detail};
    case SelfTestVerdict::broken:
        break;
    }
    return {Outcome::failed, "its self-test could not run: " + answer->detail};
}
