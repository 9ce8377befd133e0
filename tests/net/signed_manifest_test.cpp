// Signed manifests against every way to get an unsigned, foreign, stale or
// misplaced one past the updater: each is refused with "Could not check for
// updates", nothing is fetched beyond the manifest and its signature,
// nothing on disk changes, and the launcher still starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "delta/content_chunks.h"
#include "installation_test.h"
#include "manifest/kept_manifest.h"
#include "manifest/manifest_source.h"
#include "procedure/update_thread.h"
#include "procedure/updater.h"
#include "publish_tree.h"
#include "release_scan.h"
#include "servers.h"
#include "signing_key.h"
#include "trust/manifest_signature.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::int64_t now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

PublicKey public_key(const std::string& name)
{
    return parse_public_key(read_file(test_pki(name + ".pub"))).value();
}

class SignedManifest : public InstallationTest {
protected:
    const SigningKey key_a = SigningKey::load(test_pki("signing-a.secret"));
    const SigningKey key_b = SigningKey::load(test_pki("signing-b.secret"));
    ScratchDir release;
    NginxServer server{served.path()};
    std::atomic<bool> running{true};
    std::vector<std::string> started;

    SignedManifest()
    {
        write_file(release / "files/launcher.exe", "launcher v2");
        write_file(release / "plugins/a.dll", "plugin a v2");
        write_file(release / "plugins/settings.cfg", "defaults");
        write_file("plugins/settings.cfg", "the user's settings");
    }

    // Publishes the release for win10 and win7, signed by `key`; without a
    // serial, as a build job does by default.
    void publish(const SigningKey& key, std::optional<std::uint64_t> serial, std::int64_t expires = now() + 86400,
                 const fs::path& output = {}, bool chunks = false, bool objects = false)
    {
        ManifestSigning signing;
        signing.key = &key;
        signing.serial = serial;
        // Published before it expires, as the publisher insists: an
        // expired manifest is one published a while ago.
        signing.now = std::min(now(), expires - 3600);
        signing.expires = expires;
        publish_tree(scan_release(release.path(), {"settings.cfg"}), output.empty() ? served.path() : output,
                     {"win10", "win7"}, {1, PublishMode::copy, &signing, chunks, objects});
    }

    fs::path manifest_path(const std::string& channel = "win10") const
    {
        return served.path() / "files" / channel / "index.json";
    }
    fs::path signature_path(const std::string& manifest, const std::string& channel = "win10") const
    {
        return served.path() / "files" / channel / signature_name(manifest);
    }

    // One whole run with a build that trusts `keys`; the final status text.
    std::string run(const std::vector<PublicKey>& keys, const std::string& base_url = {})
    {
        UpdateServer settings = test_server_settings(base_url.empty() ? server.base_url() : base_url);
        settings.trusted_keys = keys;
        OsServices os;
        os.major_version = [] { return std::optional<unsigned long>(10); };
        os.start_process = [this](const std::string& program, const std::string&, std::string&) {
            started.push_back(program);
            return true;
        };
        os.show_error = [](const std::string&, const std::string&) {};
        running = true;
        statuses.clear();
        run_update_procedure(settings, status, running, os);
        return statuses.empty() ? std::string() : statuses.back();
    }

    std::size_t requests_so_far() const { return server.requests().size(); }

    // Changes the published win10 manifest with `change` and signs it anew
    // with key A: what someone who got a file into a signed release, or
    // holds the key, could publish.
    void resign(const std::function<void(nlohmann::json&)>& change)
    {
        auto manifest = nlohmann::json::parse(read_file(manifest_path()));
        change(manifest);
        const std::string text = manifest.dump(2) + "\n";
        write_file(manifest_path(), text);
        write_file(signature_path(text), key_a.sign(text));
    }

    // The support log's lines about `name` (as "plugins/a.dll").
    static std::vector<std::string> log_lines_about(const std::string& name)
    {
        std::vector<std::string> found;
        std::istringstream log(read_file(support_log_path));
        for (std::string line; std::getline(log, line);)
            if (line.find(" " + name + ": ") != std::string::npos)
                found.push_back(line);
        return found;
    }
};

TEST_F(SignedManifest, AValidSignedReleaseInstallsAndItsSerialIsRecorded)
{
    publish(key_a, 7);
    const std::string manifest = read_file(manifest_path());
    const auto signed_form = nlohmann::json::parse(manifest);
    EXPECT_EQ(signed_form["channel"], "win10");
    EXPECT_EQ(signed_form["serial"], 7);
    EXPECT_EQ(read_file(signature_path(manifest)).size(), signature_bytes);

    EXPECT_EQ(signed_form["blake2b"]["plugins"]["a.dll"]["size"], 11);
    EXPECT_EQ(signed_form["blake2b"]["additional"]["settings.cfg"]["size"], 8);

    EXPECT_EQ(run({public_key("signing-a")}), "Succesfully updated");
    EXPECT_EQ(read_file("plugins/a.dll"), "plugin a v2");
    EXPECT_EQ(nlohmann::json::parse(read_file(serial_record_path)),
              nlohmann::json({{"win10", {{"serial", 7}, {"sha256", manifest_sha256(manifest)}}}}));
    EXPECT_THAT(server.requests(4), ElementsAre("/files/win10/", "/files/win10/" + signature_name(manifest),
                                                "/download/win10/files/launcher.exe",
                                                "/download/win10/plugins/a.dll"));
    EXPECT_THAT(started, ElementsAre("files/launcher.exe"));
}

// A tree with objects: every file, "additional" ones included, comes from
// the object its content names, bound by the signed digests as before.
TEST_F(SignedManifest, ATreeWithObjectsInstallsFromTheObjects)
{
    fs::remove("plugins/settings.cfg");
    publish(key_a, 7, now() + 86400, {}, false, true);
    const std::string manifest = read_file(manifest_path());
    EXPECT_EQ(run({public_key("signing-a")}), "Succesfully updated");
    EXPECT_EQ(read_file("files/launcher.exe"), "launcher v2");
    EXPECT_EQ(read_file("plugins/a.dll"), "plugin a v2");
    EXPECT_EQ(read_file("plugins/settings.cfg"), "defaults");
    EXPECT_THAT(server.requests(5),
                ElementsAre("/files/win10/", "/files/win10/" + signature_name(manifest),
                            "/objects/" + digest_of("launcher v2"), "/objects/" + digest_of("plugin a v2"),
                            "/objects/" + digest_of("defaults")));

    // An object that is not what the signed manifest says is refused.
    write_file("plugins/a.dll", "plugin a v1");
    write_file(served.path() / "objects" / digest_of("plugin a v2"), "plugin a v3");
    EXPECT_EQ(run({public_key("signing-a")}), "Update incomplete");
    EXPECT_EQ(read_file("plugins/a.dll"), "plugin a v1");
}

// A start after an unchanged publish asks only whether the manifest
// changed; a kept copy changed on the disk is refused like a forged
// manifest, and the one on the server fetched whole in its place.
TEST_F(SignedManifest, AnUnchangedManifestCostsOneQuestionAndAChangedKeptCopyIsRefused)
{
    const std::vector<PublicKey> a_only = {public_key("signing-a")};
    publish(key_a, 7);
    const std::string manifest = read_file(manifest_path());
    ASSERT_EQ(run(a_only), "Succesfully updated");
    std::size_t before = requests_so_far();
    EXPECT_EQ(run(a_only), "Succesfully updated");
    EXPECT_THAT(server.requests(before + 1), ElementsAre(::testing::_, ::testing::_, ::testing::_, ::testing::_,
                                                         "/files/win10/"));
    EXPECT_EQ(server.served(before + 1).back().status, 304);

    auto kept = read_kept_manifest(kept_manifest_path("win10/")).value();
    EXPECT_EQ(kept.body, manifest);
    auto forged = nlohmann::json::parse(kept.body);
    forged["plugins"]["a.dll"] = digest_of("plugin a v3");
    forged["blake2b"]["plugins"]["a.dll"] = {{"digest", std::string(64, '0')}, {"size", 11}};
    kept.body = forged.dump(2) + "\n";
    ASSERT_TRUE(write_kept_manifest(kept_manifest_path("win10/"), kept));
    before = requests_so_far();
    EXPECT_EQ(run(a_only), "Succesfully updated");
    EXPECT_EQ(read_file("plugins/a.dll"), "plugin a v2");
    const auto requests = server.requests(before + 3);
    EXPECT_THAT(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()),
                ElementsAre("/files/win10/", "/files/win10/", "/files/win10/" + signature_name(manifest)));
    EXPECT_THAT(read_file(support_log_path), HasSubstr("HTTP status 304, 0 bytes, not modified: the kept copy: "
                                                       "refused: its signature is missing"));
    EXPECT_EQ(read_kept_manifest(kept_manifest_path("win10/")).value().body, manifest);
}

TEST_F(SignedManifest, EveryAttackIsRefusedAndChangesNothing)
{
    struct Attack {
        const char* what;
        std::function<void()> stage;  // publishes, then tampers
        std::vector<PublicKey> trusted;
    };
    const std::vector<PublicKey> a_only = {public_key("signing-a")};
    const auto change_one_byte = [&](bool move_signature) {
        publish(key_a, 1);
        std::string manifest = read_file(manifest_path());
        const std::string signature = read_file(signature_path(manifest));
        // Another digest for a.dll: what an attacker who wants another file installed would change.
        const auto at = manifest.find(digest_of("plugin a v2"));
        manifest[at] = manifest[at] == 'a' ? 'b' : 'a';
        write_file(manifest_path(), manifest);
        if (move_signature)
            write_file(signature_path(manifest), signature);
    };
    const std::vector<Attack> attacks = {
        {"one byte of the manifest changed", [&] { change_one_byte(false); }, a_only},
        {"one byte changed, the old signature moved to its address", [&] { change_one_byte(true); }, a_only},
        {"an older manifest's signature beside a newer manifest", [&] {
             publish(key_a, 1);
             const std::string older = read_file(signature_path(read_file(manifest_path())));
             publish(key_a, 2);
             write_file(signature_path(read_file(manifest_path())), older);
         },
         a_only},
        {"signed by a key the build does not trust", [&] { publish(key_b, 1); }, a_only},
        {"no signature at all", [&] {
             publish(key_a, 1);
             fs::remove_all(served.path() / "files/win10/signatures");
         },
         a_only},
        {"the win7 manifest served as win10", [&] {
             publish(key_a, 1);
             const std::string win7 = read_file(manifest_path("win7"));
             write_file(manifest_path(), win7);
             write_file(signature_path(win7), read_file(signature_path(win7, "win7")));
         },
         a_only},
        {"expired", [&] { publish(key_a, 1, now() - 60); }, a_only},
        {"an oversized signature", [&] {
             publish(key_a, 1);
             const std::string manifest = read_file(manifest_path());
             write_file(signature_path(manifest), read_file(signature_path(manifest)) + std::string(4096, 'x'));
         },
         a_only},
        {"rotation: a build trusting only the new key refuses the old one", [&] { publish(key_a, 1); },
         {public_key("signing-b")}},
        {"a listed file without its strong digest and size", [&] {
             publish(key_a, 1);
             resign([](nlohmann::json& m) { m["blake2b"]["additional"].erase("settings.cfg"); });
         },
         a_only},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.what);
        fs::remove_all(served.path() / "files");
        fs::remove_all("plugins");
        write_file("plugins/a.dll", "plugin a v1");
        started.clear();
        attack.stage();
        const std::size_t before = requests_so_far();

        EXPECT_EQ(run(attack.trusted), "Could not check for updates");
        EXPECT_EQ(read_file("plugins/a.dll"), "plugin a v1");
        EXPECT_TRUE(!fs::exists("files") || fs::is_empty("files"));
        EXPECT_FALSE(fs::exists(serial_record_path));
        const auto requests = server.requests(before + 2);
        ASSERT_EQ(requests.size(), before + 2) << "the manifest and its signature, nothing more";
        EXPECT_EQ(requests[before], "/files/win10/");
        EXPECT_EQ(requests[before + 1].rfind("/files/win10/signatures/", 0), 0u) << requests[before + 1];
        EXPECT_THAT(started, ElementsAre("files/launcher.exe"));
    }
}

// A serial never goes back, and never names other bytes than the manifest
// accepted under it; the same manifest again passes.
// What the signature binds reaches every byte of every file: the strong
// digest and size of each, "additional" files included. A file the server
// serves otherwise fails alone (nothing placed, nothing left behind) and
// costs no more than its signed size; the launcher still starts.
TEST_F(SignedManifest, EveryFileIsBoundByItsSignedDigestAndSize)
{
    const std::vector<PublicKey> a_only = {public_key("signing-a")};
    const fs::path served_a = served.path() / "download/win10/plugins/a.dll";
    struct Case {
        const char* what;
        const char* file;  // the file served otherwise
        std::function<void()> stage;
        bool fault_server;  // served by the fault server, endless
    };
    const std::vector<Case> cases = {
        {"an additional file swapped on the server", "plugins/settings.cfg",
         [&] {
             write_file(served.path() / "download/win10/plugins/settings.cfg", "someone else's settings");
             fs::remove("plugins/settings.cfg");  // the user deleted it: it is fetched again
         },
         false},
        // The signed manifest carries the served bytes' MD5 (as it would the
        // twin of a colliding pair that got into a release) and the strong
        // digest of the published file.
        {"the MD5 matches, the strong digest does not", "plugins/a.dll",
         [&] {
             write_file(served_a, "a colliding twin");
             resign([](nlohmann::json& m) { m["plugins"]["a.dll"] = digest_of("a colliding twin"); });
         },
         false},
        {"a body longer than the signed size", "plugins/a.dll",
         [&] { write_file(served_a, "plugin a v2" + std::string(4 * 1024 * 1024, 'x')); }, false},
        {"an endless answer", "plugins/a.dll", [] {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(served.path());
        fs::remove(support_log_path);
        write_file("plugins/a.dll", "plugin a v1");
        write_file("plugins/settings.cfg", "the user's settings");
        publish(key_a, 1);
        fs::remove(serial_record_path);
        c.stage();
        const std::string before = fs::exists(c.file) ? read_file(c.file) : std::string();
        const std::string a_path = "/download/win10/plugins/a.dll";
        FaultServer endless(served.path(), {{a_path, {{"action", "endless"}}}});
        started.clear();

        EXPECT_EQ(run(a_only, c.fault_server ? endless.base_url() : ""), "Update incomplete");
        EXPECT_EQ(fs::exists(c.file) ? read_file(c.file) : std::string(), before);
        EXPECT_THAT(download_leftovers(install.path()), ::testing::IsEmpty());
        EXPECT_THAT(started, ElementsAre("files/launcher.exe"));
        const auto lines = log_lines_about(c.file);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(": failed: "), std::string::npos) << lines[0];
        // No more than the signed size arrived, however much was sent.
        const auto received = std::stoull(lines[0].substr(lines[0].rfind(", ") + 2));
        EXPECT_LE(received, 64u * 1024) << lines[0];
    }
}

// A chunk index that does not describe a file of the signed size is refused
// before a byte is copied: one lying about hundreds of thousands of chunks
// of a chunk the client has would otherwise write gigabytes.
TEST_F(SignedManifest, AChunkIndexThatLiesAboutTheSizeCopiesNothing)
{
    const std::string old_big = random_bytes(2 * 1024 * 1024, 7);
    std::string new_big = old_big;
    new_big[1024 * 1024] ^= 1;
    write_file(release / "plugins/big.pak", new_big);
    write_file("plugins/big.pak", old_big);
    publish(key_a, 1, now() + 86400, {}, true);
    const fs::path index_path = served.path() / "chunks" / (digest_of(new_big) + ".idx");
    auto index = decode_chunk_index(read_file(index_path)).value();
    const Chunk first = index.chunks.front();
    ChunkIndex lie;
    lie.file_size = 0;
    for (int k = 0; k < 200000; ++k) {
        Chunk chunk = first;
        chunk.offset = lie.file_size;
        lie.chunks.push_back(chunk);
        lie.file_size += chunk.length;
    }
    write_file(index_path, encode_chunk_index(lie));

    EXPECT_EQ(run({public_key("signing-a")}), "Succesfully updated");
    EXPECT_EQ(read_file("plugins/big.pak"), new_big);
    EXPECT_THAT(download_leftovers(install.path()), ::testing::IsEmpty());
    std::vector<std::string> big_requests;
    for (const auto& request : server.served(5))
        if (request.path == "/download/win10/plugins/big.pak")
            big_requests.push_back(request.range);
    EXPECT_THAT(big_requests, ElementsAre("-")) << "the whole file, no range";
}

TEST_F(SignedManifest, TheSerialNeverGoesBackNorComesAgainWithOtherBytes)
{
    const std::vector<PublicKey> a_only = {public_key("signing-a")};
    publish(key_a, 5);
    ASSERT_EQ(run(a_only), "Succesfully updated");
    const std::string accepted = read_file(manifest_path());
    const std::string accepted_signature = read_file(signature_path(accepted));

    write_file(release / "plugins/a.dll", "plugin a v3");
    for (const std::uint64_t serial : {std::uint64_t{4}, std::uint64_t{5}}) {
        SCOPED_TRACE(serial == 4 ? "a replay of an older publication" : "other bytes under the same serial");
        fs::remove_all(served.path() / "files");  // the publisher itself refuses to go back
        publish(key_a, serial);
        // Served with a time of its own, as a replayed file is: the server's
        // validators must not call it the manifest accepted before.
        fs::last_write_time(manifest_path(), fs::last_write_time(manifest_path()) - std::chrono::hours(1));
        const std::size_t before = requests_so_far();
        EXPECT_EQ(run(a_only), "Could not check for updates");
        EXPECT_EQ(server.requests(before + 2).size(), before + 2);
        EXPECT_EQ(read_file("plugins/a.dll"), "plugin a v2");
        EXPECT_EQ(nlohmann::json::parse(read_file(serial_record_path))["win10"]["serial"], 5);
    }

    // The very manifest accepted before (served again by a cache) passes.
    write_file(manifest_path(), accepted);
    write_file(signature_path(accepted), accepted_signature);
    EXPECT_EQ(run(a_only), "Succesfully updated");

    publish(key_a, 6);
    EXPECT_EQ(run(a_only), "Succesfully updated");
    EXPECT_EQ(read_file("plugins/a.dll"), "plugin a v3");

    // A record of the first form (the serial alone) is a floor without
    // bytes: the same serial passes once, and its bytes are kept from then.
    write_file(serial_record_path, R"({"win10": 6})");
    write_file(release / "plugins/a.dll", "plugin a v4");
    publish(key_a, 6);
    EXPECT_EQ(run(a_only), "Succesfully updated");
    EXPECT_EQ(nlohmann::json::parse(read_file(serial_record_path))["win10"]["sha256"],
              manifest_sha256(read_file(manifest_path())));

    // A record that cannot be read sets no floor.
    write_file(serial_record_path, "{ not json");
    fs::remove_all(served.path() / "files");
    publish(key_a, 1);
    EXPECT_EQ(run(a_only), "Succesfully updated");
}

// A build job publishes from an empty output: without --serial its serial
// is the publishing time, above any serial counted up by hand, so clients
// that accepted a higher one take it.
TEST_F(SignedManifest, APublishFromAnEmptyOutputIsAcceptedAfterAHigherSerial)
{
    const std::vector<PublicKey> a_only = {public_key("signing-a")};
    publish(key_a, 6);
    ASSERT_EQ(run(a_only), "Succesfully updated");

    ScratchDir fresh_job;
    write_file(release / "plugins/a.dll", "plugin a v3");
    publish(key_a, std::nullopt, now() + 86400, fresh_job.path());
    fs::remove_all(served.path() / "files");
    fs::copy(fresh_job.path(), served.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    EXPECT_EQ(run(a_only), "Succesfully updated");
    EXPECT_EQ(read_file("plugins/a.dll"), "plugin a v3");
}

TEST_F(SignedManifest, ABuildTrustingTwoKeysAcceptsEither)
{
    const std::vector<PublicKey> both = {public_key("signing-a"), public_key("signing-b")};
    publish(key_a, 1);
    EXPECT_EQ(run(both), "Succesfully updated");
    write_file(release / "plugins/a.dll", "plugin a v3");
    publish(key_b, 2);
    EXPECT_EQ(run(both), "Succesfully updated");
    EXPECT_EQ(read_file("plugins/a.dll"), "plugin a v3");
}

// Without keys the signed members are ignored and no signature is asked for.
TEST_F(SignedManifest, ABuildWithoutKeysTakesTheManifestAsItIs)
{
    publish(key_a, 1);
    EXPECT_EQ(run({}), "Succesfully updated");
    for (const auto& path : server.requests(3))
        EXPECT_EQ(path.find("signatures"), std::string::npos) << path;
    EXPECT_FALSE(fs::exists(serial_record_path));
}

}  // namespace
