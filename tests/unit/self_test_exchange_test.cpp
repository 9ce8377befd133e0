// What a running build asks a new build it tries, what that build answers,
// and what the running build makes of it: a build takes a successor only
// when its own check passed, and refuses one for good only when it ran here
// and failed.

#include <gtest/gtest.h>

#include <string>

#include "self_update/self_test_exchange.h"

namespace {

// Puts requests and answers through their written form and back, gives both readers texts they
// must turn down, and then has judge_self_test rule on a table of finished runs. One nonce of 32
// hex digits serves as the question asked throughout, so an answer bearing another one counts as
// an answer to somebody else. The judging table builds its answers with write_answer, so a fault
// in that format shows up there as well as in the answer test. The tests share only this constant
// and can run in any order.
const std::string nonce = "0123456789abcdef0123456789abcdef";

TEST(SelfTestExchange, TheRequestCarriesTheNonceTheTimeAndTheProxy)
{
    // No proxy setting at all and a default-constructed one are different requests, so the written
    // form has to keep them apart.
    const std::optional<ProxySetting> proxies[] = {std::nullopt,
                                                   ProxySetting{},
                                                   ProxySetting{"http://proxy.example:8080", true},
                                                   ProxySetting{"http://wpad.example:3128", false}};
    for (const auto& proxy : proxies) {
        const SelfTestRequest request{nonce, 25000, proxy};
        const auto read = read_request(write_request(request));
        ASSERT_TRUE(read.has_value()) << write_request(request);
        EXPECT_EQ(read->nonce, nonce);
        EXPECT_EQ(read->limit_ms, 25000);
        // Asserted rather than expected: the loop body below dereferences read->proxy, which must
        // not happen when the reader lost it.
        ASSERT_EQ(read->proxy.has_value(), proxy.has_value());
        if (proxy) {
            EXPECT_EQ(read->proxy->address, proxy->address);
            EXPECT_EQ(read->proxy->user_configured, proxy->user_configured);
        }
    }
}

TEST(SelfTestExchange, AnythingElseIsNoRequest)
{
    // The writer's own text is the base for two cases: one loses its last four characters, "end"
    // and the newline, and the other has a line after them. So the reader must insist on the end
    // mark and on nothing following it. The texts written out by hand vary the version, the
    // nonce's length, the limit's sign and the proxy word.
    const std::string good = write_request({nonce, 25000, std::nullopt});
    const std::string cases[] = {
        "",
        "--self-test",
        good.substr(0, good.size() - 4),  // cut before "end"
        "tessel-self-test 2\nnonce " + nonce + "\nlimit-ms 25000\nproxy default\nend\n",
        "tessel-self-test 1\nnonce 0123\nlimit-ms 25000\nproxy default\nend\n",
        "tessel-self-test 1\nnonce " + nonce + "\nlimit-ms -5\nproxy default\nend\n",
        "tessel-self-test 1\nnonce " + nonce + "\nlimit-ms 25000\nproxy socks\nend\n",
        good + "more\n",
    };
    for (const auto& text : cases)
        EXPECT_FALSE(read_request(text).has_value()) << text;
}

TEST(SelfTestExchange, TheAnswerCarriesTheVerdictTheKeysAndWhatWasFound)
{
    for (const auto verdict : {SelfTestVerdict::passed, SelfTestVerdict::unreachable, SelfTestVerdict::refused,
                               SelfTestVerdict::broken}) {
        for (const bool keys : {false, true}) {
            // The line break in the detail is deliberate: it comes back as a space, so the detail
            // read is not always the detail written.
            const SelfTestAnswer answer{nonce, verdict, keys, "manifest: https://a/files/win10/: read\nsecond line"};
            const auto read = read_answer(write_answer(answer));
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(read->nonce, nonce);
            EXPECT_EQ(read->verdict, verdict);
            EXPECT_EQ(read->has_keys, keys);
            EXPECT_EQ(read->detail, "manifest: https://a/files/win10/: read second line");
        }
    }
    // An unknown verdict or keys word voids the whole answer; the reader does not fall back to
    // some default verdict.
    EXPECT_FALSE(read_answer("").has_value());
    EXPECT_FALSE(read_answer("tessel-self-test 1 answer " + nonce + " maybe keys x\n").has_value());
    EXPECT_FALSE(read_answer("tessel-self-test 1 answer " + nonce + " passed some-keys x\n").has_value());
    EXPECT_FALSE(read_answer("ok\n").has_value());
}

TEST(SelfTestExchange, ABuildIsTakenOnlyOnItsOwnPassingAnswerAndCountedOnlyWhenItRanAndFailed)
{
    using Outcome = Trial::Outcome;
    const auto exited = [](unsigned long code, const std::string& answer) {
        SelfTestRun run;
        run.end = SelfTestRun::End::exited;
        run.exit_code = code;
        run.answer = answer;
        return run;
    };
    // For runs with no exit to report: the code and the answer keep their defaults, and the judge
    // has to go by `end` alone.
    const auto ended = [](SelfTestRun::End end) {
        SelfTestRun run;
        run.end = end;
        run.why = "error 32: in use";
        return run;
    };
    const auto says = [](SelfTestVerdict verdict, bool keys, const std::string& with = nonce) {
        return write_answer({with, verdict, keys, "manifest: read"});
    };
    // Exit code and answer are weighed together. Code 0 with an empty answer is failed, and so is
    // a passing answer with code 3. Certain system codes come before the answer: 0xC000013A gives
    // try_again_later even after a passing one. The code's high range alone does not decide this,
    // since 0xC0000005 counts as failed.
    const struct {
        const char* what;
        SelfTestRun run;
        // With true here, a passing answer that reports no keys is refused; with false, the same
        // answer is taken.
        bool signed_build;
        Outcome outcome;
        const char* why;
    } cases[] = {
        {"passed", exited(0, says(SelfTestVerdict::passed, false)), false, Outcome::take, "passed"},
        {"passed with keys", exited(0, says(SelfTestVerdict::passed, true)), true, Outcome::take, "passed"},
        {"a build with keys and one without", exited(0, says(SelfTestVerdict::passed, false)), true, Outcome::refuse,
         "unsigned"},
        {"held by another program", ended(SelfTestRun::End::not_started), false, Outcome::try_again_later,
         "could not be started now (error 32: in use)"},
        {"too slow", ended(SelfTestRun::End::too_slow), false, Outcome::try_again_later, "did not end within 30 s"},
        {"no program for this system", ended(SelfTestRun::End::not_a_program), false, Outcome::refuse,
         "no program this system runs"},
        {"exits 0 whatever it is asked", exited(0, ""), false, Outcome::failed, "without the answer"},
        {"an answer to another question", exited(0, says(SelfTestVerdict::passed, false, std::string(32, 'f'))), false,
         Outcome::failed, "without the answer"},
        {"fails, or killed with a code of the killer's", exited(1, ""), false, Outcome::failed, "code 1 "},
        {"crashes", exited(0xC0000005, ""), false, Outcome::failed, "(0xc0000005)"},
        {"a DLL the system could not bring up", exited(0xC0000142, ""), false, Outcome::try_again_later,
         "ended by the system with code 3221225794 (0xc0000142)"},
        {"ended by a log-off", exited(0xC000013A, ""), false, Outcome::try_again_later, "ended by the system"},
        {"out of memory", exited(0xC0000017, ""), false, Outcome::try_again_later, "ended by the system"},
        {"ended by a debugger", exited(0x40010004, ""), false, Outcome::try_again_later, "ended by the system"},
        {"its answer given, then ended by the system", exited(0xC000013A, says(SelfTestVerdict::passed, false)),
         false, Outcome::try_again_later, "ended by the system"},
        {"passed but ended badly", exited(3, says(SelfTestVerdict::passed, false)), false, Outcome::failed,
         "passed but ended with code 3"},
        {"its server unreachable", exited(1, says(SelfTestVerdict::unreachable, false)), false,
         Outcome::try_again_later, "could not reach its update server"},
        {"its manifest refused", exited(1, says(SelfTestVerdict::refused, true)), true, Outcome::try_again_later,
         "refused its server's manifest"},
        {"its settings broken", exited(1, says(SelfTestVerdict::broken, false)), false, Outcome::failed,
         "could not run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The limit is given in milliseconds, and the "too slow" row expects to read it as "30 s".
        const Trial trial = judge_self_test(c.run, nonce, 30000, c.signed_build);
        EXPECT_EQ(trial.outcome, c.outcome);
        // Only a part of the reason is compared, so the wording around it may change. The space
        // after "code 1 " keeps codes such as 10 from matching.
        EXPECT_NE(trial.why.find(c.why), std::string::npos) << trial.why;
    }
}

TEST(SelfTestExchange, NoncesAreNewEachTime)
{
    const std::string first = new_nonce();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    // There are 16^32 texts of this shape, so two equal ones in a row mean a generator that
    // repeats itself, not bad luck.
    EXPECT_NE(new_nonce(), first);
}

}  // namespace
