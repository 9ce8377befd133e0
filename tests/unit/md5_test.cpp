#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "digest/md5.h"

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
