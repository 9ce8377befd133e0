#include "digest/download_digest.h"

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
