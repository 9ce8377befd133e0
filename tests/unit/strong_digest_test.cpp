// The strong digest of signed manifests: BLAKE2b-256 as RFC 7693 and its
// reference implementation give it, however the message is cut.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "digest/strong_digest.h"

namespace {

// Checks each known digest with the message fed in pieces of several sizes, so that state carried
// from one update to the next is tested too, then the text check on good and bad digests.
TEST(StrongDigest, KnownAnswersInAnyPieces)
{
    const struct {
        std::string message;
        const char* digest;
    } answers[] = {
        {"", "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
        {"abc", "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
        {"The quick brown fox jumps over the lazy dog",
         "01718cec35cd3d796dd00020e0bfecb473ad23457d063b75eff29c0ffa2e58a9"},
    };
    for (const auto& answer : answers) {
        // Sizes go 1, 8, 15 and so on. The 43-byte sentence ends with 43, the whole message at
        // once; "abc" is fed byte by byte. The + 1 gives the empty message one round, with no
        // update at all.
        for (std::size_t piece = 1; piece <= answer.message.size() + 1; piece += 7) {
            StrongDigest digest;
            for (std::size_t at = 0; at < answer.message.size(); at += piece)
                digest.update(answer.message.data() + at, std::min(piece, answer.message.size() - at));
            EXPECT_EQ(digest.finish_hex(), answer.digest) << answer.message << " in pieces of " << piece;
        }
        EXPECT_TRUE(is_strong_digest_text(answer.digest));
    }
    // In turn: no text, one capital E, 63 digits instead of 64, and letters that are no hex
    // digits.
    for (const std::string bad : {"", "0E5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8",
                                  "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a", "xyz"})
        EXPECT_FALSE(is_strong_digest_text(bad)) << bad;
}

}  // namespace
