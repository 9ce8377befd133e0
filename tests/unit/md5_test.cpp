#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "md5.h"
#include "pipelined_digest.h"

namespace {

struct KnownAnswer {
    std::string message;
    const char* digest;
};

// RFC 1321, appendix A.5, then runs of 'a' on both sides of every padding
// boundary: 55 bytes leave room for the length in the same block, 56 do not,
// 64 fill a block exactly.
std::vector<KnownAnswer> known_answers()
{
    return {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
        {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
        {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
    };
}

TEST(Md5, KnownAnswersInOnePiece)
{
    for (const auto& [message, digest] : known_answers())
        EXPECT_EQ(md5_hex(message.data(), message.size()), digest) << "message of " << message.size() << " bytes";
}

// The digest must not depend on how the message is cut: every chunk size
// from 1 to 70 crosses the 64-byte block and the 56-byte padding boundary at
// a different offset.
TEST(Md5, KnownAnswersFedInChunks)
{
    for (const auto& [message, digest] : known_answers()) {
        for (std::size_t chunk = 1; chunk <= 70; ++chunk) {
            Md5 md5;
            for (std::size_t at = 0; at < message.size(); at += chunk)
                md5.update(message.data() + at, std::min(chunk, message.size() - at));
            ASSERT_EQ(to_hex(md5.finish()), digest) << message.size() << " bytes in chunks of " << chunk;
        }
    }
}

TEST(Md5, LongMessages)
{
    const std::string million(1'000'000, 'a');
    EXPECT_EQ(md5_hex(million.data(), million.size()), "7707d6ae4e027c70eea2a935c2296f21");

    std::string all_bytes;
    for (int k = 0; k < 256; ++k)
        all_bytes.push_back(static_cast<char>(k));
    std::string message;
    for (int k = 0; k < 1000; ++k)
        message += all_bytes;
    // Uneven pieces, so whole blocks are taken both from the caller's buffer
    // and from the carried-over remainder.
    Md5 md5;
    for (std::size_t at = 0, step = 1; at < message.size(); at += step, step = step * 7 % 1000 + 1)
        md5.update(message.data() + at, std::min(step, message.size() - at));
    EXPECT_EQ(to_hex(md5.finish()), "1da708a75e25110b1341d16814feb52d");
}

}  // namespace

namespace {

// The pipelined digest must equal the plain one for messages below, at and
// across its block size, however the message is cut, and must let go of its
// thread when dropped unfinished.
TEST(PipelinedDigest, EqualsThePlainDigestHoweverTheMessageIsCut)
{
    constexpr std::size_t block = PipelinedDigest::block_bytes;
    std::string message(5 * block + 3, '\0');
    for (std::size_t k = 0; k < message.size(); ++k)
        message[k] = static_cast<char>((k * 2654435761u) >> 13);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, block - 1, block, block + 1, 5 * block + 3}) {
        for (const std::size_t piece : {std::size_t{1000}, block, 3 * block + 5, message.size()}) {
            if (size > 2 * block && piece == 1000)
                continue;  // slow and adds nothing over the smaller sizes
            PipelinedDigest pipelined;
            PipelinedDigest strong(StrongDigest{});
            for (std::size_t at = 0; at < size; at += piece) {
                pipelined.update(message.data() + at, std::min(piece, size - at));
                strong.update(message.data() + at, std::min(piece, size - at));
            }
            EXPECT_EQ(pipelined.finish(), md5_hex(message.data(), size))
                << "size " << size << " in pieces of " << piece;
            StrongDigest plain;
            plain.update(message.data(), size);
            EXPECT_EQ(strong.finish(), plain.finish_hex()) << "size " << size << " in pieces of " << piece;
        }
    }
    PipelinedDigest dropped;
    dropped.update(message.data(), message.size());
}

// With a shared budget of digesting threads, digests beyond it are computed
// inline, equal all the same; a permit comes back when its digest ends,
// finished or dropped.
TEST(PipelinedDigest, DigestsBeyondTheThreadBudgetStayCorrect)
{
    constexpr std::size_t block = PipelinedDigest::block_bytes;
    std::string message(3 * block + 11, '\0');
    for (std::size_t k = 0; k < message.size(); ++k)
        message[k] = static_cast<char>((k * 40503u) >> 7);
    const std::string expected = md5_hex(message.data(), message.size());

    for (const unsigned count : {0u, 1u, 2u}) {
        ThreadPermits permits(count);
        {
            std::vector<std::unique_ptr<PipelinedDigest>> digests;
            for (int k = 0; k < 3; ++k)
                digests.push_back(std::make_unique<PipelinedDigest>(Md5(), 0, &permits));
            for (std::size_t at = 0; at < message.size(); at += 100000)
                for (auto& digest : digests)
                    digest->update(message.data() + at, std::min<std::size_t>(100000, message.size() - at));
            EXPECT_FALSE(permits.try_take()) << count << " permits: all in use while the digests run";
            for (auto& digest : digests)
                EXPECT_EQ(digest->finish(), expected) << count << " permits";
            PipelinedDigest dropped(Md5(), 0, &permits);
            dropped.update(message.data(), message.size());
        }
        for (unsigned k = 0; k < count; ++k)
            EXPECT_TRUE(permits.try_take()) << count << " permits: each came back";
        EXPECT_FALSE(permits.try_take());
    }
}

}  // namespace
