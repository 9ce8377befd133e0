/*
 * Derives an Ed25519 key pair from a 32-byte seed, read from a key file or freshly drawn, and
 * signs messages with it. Both factories end in the one private constructor, so the public half is
 * recomputed and never read from disk. The object zeroes its secret when it is moved from or
 * destroyed.
 */
#include "signing_key.h"

#include <sodium.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "trust/manifest_signature.h"

namespace {

constexpr const char* key_header = "tessel-secret-key 1";

void need_sodium()
{
    // sodium_init returns 1 when the library is already set up, so repeated calls pass and only a
    // negative result is a failure.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

}  // namespace

SigningKey::SigningKey(const std::array<unsigned char, 32>& seed)
{
    need_sodium();
    crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data());
}

SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(other.secret_), public_(other.public_)
{
    // Moving a std::array copies its bytes, so without this the source would still hold the
    // secret.
    sodium_memzero(other.secret_.data(), other.secret_.size());
}

SigningKey::~SigningKey()
{
    sodium_memzero(secret_.data(), secret_.size());
}

SigningKey SigningKey::load(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read the secret key " + file.string());
    std::string header, seed_text, rest;
    std::getline(in, header);
    std::getline(in, seed_text);
    in >> rest;
    need_sodium();
    const auto seed = from_base64(seed_text);
    // A non-empty rest means text after the seed line; the size test keeps the copy below within
    // its 32 bytes.
    if (header != key_header || !seed || seed->size() != 32 || !rest.empty())
        throw std::runtime_error(file.string() + " is not a secret key written by tessel-publish keygen");
    std::array<unsigned char, 32> bytes{};
    std::copy(seed->begin(), seed->end(), bytes.begin());
    SigningKey key(bytes);
    sodium_memzero(bytes.data(), bytes.size());
    return key;
}

SigningKey SigningKey::generate(const std::filesystem::path& file)
{
    need_sodium();
    std::array<unsigned char, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    SigningKey key(seed);
    std::string text = std::string(key_header) + "\n" +
                       to_base64(std::string(reinterpret_cast<const char*>(seed.data()), seed.size())) + "\n";
    sodium_memzero(seed.data(), seed.size());
    // Saving comes before the return, so when it throws the caller gets no key that is missing
    // from disk.
    write_private_file(file, text);
    sodium_memzero(text.data(), text.size());
    return key;
}

std::string SigningKey::public_key_base64() const
{
    return to_base64(std::string(reinterpret_cast<const char*>(public_.data()), public_.size()));
}

std::string SigningKey::sign(const std::string& message) const
{
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret_.data());
    return signature;
}
