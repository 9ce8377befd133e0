// What checking a signed manifest costs beside parsing it: a manifest of
// 5,000 files, parsed alone, and parsed with its signature verified, its
// channel, expiry and serial checked and every file's strong digest and size
// found, as the updater does.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "digest/md5.h"
#include "manifest/manifest.h"
#include "manifest/signed_claims.h"
#include "trust/manifest_signature.h"

namespace {

// Builds the manifest text once and signs it with a key pair made on the spot. The text must be
// final before signing, as the signature covers its exact bytes, the closing newline included.
struct SignedManifestFixture {
    std::string text;
    std::string signature;
    PublicKey key{};

    SignedManifestFixture()
    {
        nlohmann::json manifest = {{"launcher", nlohmann::json::object()},
                                   {"plugins", nlohmann::json::object()},
                                   {"additional", nlohmann::json::array()}};
        for (int k = 0; k < 5000; ++k) {
            const std::string name = "data/pack" + std::to_string(k) + ".bin";
            manifest["plugins"][name] = md5_hex(name.data(), name.size());
            // 64 hex digits stand for a 32-byte digest; the sizes run from 1000 to 5999.
            manifest["blake2b"]["plugins"][name] = {{"digest", std::string(64, 'a')}, {"size", 1000 + k}};
        }
        // Channel, serial and expiry are chosen to pass the checks in parse_and_verify, so that
        // the full path is timed and not an early refusal.
        manifest["channel"] = "win10";
        manifest["serial"] = 12;
        manifest["expires"] = "2099-01-01T00:00:00Z";
        text = manifest.dump(2) + "\n";
        // A repeated sodium_init returns 1, so just a negative result means failure.
        if (sodium_init() < 0)
            std::abort();
        unsigned char secret[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(key.data(), secret);
        // Sized first, because the signature's raw bytes are written straight into the string.
        signature.resize(crypto_sign_BYTES);
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(text.data()), text.size(), secret);
    }
};

const SignedManifestFixture& fixture()
{
    static const SignedManifestFixture instance;
    return instance;
}

void parse_alone(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_manifest(f.text));
    state.SetLabel(std::to_string(f.text.size()) + " bytes");
}

void parse_and_verify(benchmark::State& state)
{
    const auto& f = fixture();
    // Read once before the loop, in seconds since the epoch, so the clock call is not timed.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (auto _ : state) {
        const std::string sha256 = manifest_sha256(f.text);
        if (!signed_by_any(f.text, f.signature, {f.key}))
            state.SkipWithError("the signature did not verify");
        const auto manifest = parse_manifest(f.text);
        // The manifest's serial 12 lies above the floor of 11, and its channel matches.
        if (check_signed_claims(*manifest, sha256, "win10", now, SerialFloor{11, {}}) != ManifestRefusal::none)
            state.SkipWithError("the claims were refused");
    }
}

BENCHMARK(parse_alone)->Unit(benchmark::kMillisecond);
BENCHMARK(parse_and_verify)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
