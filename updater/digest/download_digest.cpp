/*
 * The presence of signed content selects both the kind of digest and the test its text must pass,
 * so new_digest and matches have to be called on the same expectation.
 */
#include "digest/download_digest.h"

#include <algorithm>

Digest new_digest(bool strong)
{
    if (strong)
        return StrongDigest();
    return Md5();
}

void update(Digest& digest, const void* data, std::size_t size) noexcept
{
    std::visit([&](auto& d) { d.update(data, size); }, digest);
}

std::string finish_hex(Digest& digest)
{
    if (auto* md5 = std::get_if<Md5>(&digest))
        return to_hex(md5->finish());
    return std::get<StrongDigest>(digest).finish_hex();
}

Digest ExpectedContent::new_digest() const
{
    return ::new_digest(signed_content.has_value());
}

bool ExpectedContent::matches(const std::string& hex, std::uint64_t size) const
{
    if (signed_content)
        return size == signed_content->size && hex == signed_content->strong_digest;
    if (md5)
        return equal_ignoring_case(hex, *md5);
    return size > 0;
}

bool ExpectedContent::too_long(std::uint64_t have, std::uint64_t more) const
{
    // The min keeps the subtraction from wrapping: with a signed size of 100, 11 more after 90 are
    // too long, and so is 1 more after 120.
    return signed_content && more > signed_content->size - std::min(have, signed_content->size);
}
