// Signed manifests against every way to get an unsigned, foreign, stale or
// misplaced one past the updater: each is refused with "Could not check for
// updates", nothing is fetched beyond the manifest and its signature,
// nothing on disk changes, and the launcher still starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "installation_test.h"
#include "manifest_signature.h"
#include "publish_tree.h"
#include "release_scan.h"
#include "servers.h"
#include "signing_key.h"
#include "update_thread.h"
#include "updater.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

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
    }

    // Publishes the release for win10 and win7, signed by `key`.
    void publish(const SigningKey& key, std::uint64_t serial, std::int64_t expires = now() + 86400)
    {
        ManifestSigning signing;
        signing.key = &key;
        signing.serial = serial;
        signing.expires = expires;
        publish_tree(scan_release(release.path(), {}), served.path(), {"win10", "win7"}, 1, PublishMode::copy,
                     &signing);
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
    std::string run(const std::vector<PublicKey>& keys)
    {
        UpdateServer settings = test_server_settings(server.base_url());
        settings.trusted_keys = keys;
        OsServices os;
        os.major_version = [] { return std::optional<unsigned long>(10); };
        os.start_process = [this](const std::string& program, const std::string&) {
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
};

TEST_F(SignedManifest, AValidSignedReleaseInstallsAndItsSerialIsRecorded)
{
    publish(key_a, 7);
    const std::string manifest = read_file(manifest_path());
    const auto signed_form = nlohmann::json::parse(manifest);
    EXPECT_EQ(signed_form["channel"], "win10");
    EXPECT_EQ(signed_form["serial"], 7);
    EXPECT_EQ(read_file(signature_path(manifest)).size(), signature_bytes);

    EXPECT_EQ(run({public_key("signing-a")}), "Succesfully updated");
    EXPECT_EQ(read_file("plugins/a.dll"), "plugin a v2");
    EXPECT_EQ(nlohmann::json::parse(read_file(serial_record_path)), nlohmann::json({{"win10", 7}}));
    EXPECT_THAT(server.requests(4), ElementsAre("/files/win10/", "/files/win10/" + signature_name(manifest),
                                                "/download/win10/files/launcher.exe",
                                                "/download/win10/plugins/a.dll"));
    EXPECT_THAT(started, ElementsAre("files/launcher.exe"));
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

TEST_F(SignedManifest, TheSerialNeverGoesBackAndAnEqualOneIsAccepted)
{
    const std::vector<PublicKey> a_only = {public_key("signing-a")};
    publish(key_a, 5);
    ASSERT_EQ(run(a_only), "Succesfully updated");

    write_file(release / "plugins/a.dll", "plugin a v3");
    publish(key_a, 4);  // a replay of an older publication
    const std::size_t before = requests_so_far();
    EXPECT_EQ(run(a_only), "Could not check for updates");
    EXPECT_EQ(server.requests(before + 2).size(), before + 2);
    EXPECT_EQ(read_file("plugins/a.dll"), "plugin a v2");
    EXPECT_EQ(nlohmann::json::parse(read_file(serial_record_path))["win10"], 5);

    publish(key_a, 5);
    EXPECT_EQ(run(a_only), "Succesfully updated");
    EXPECT_EQ(read_file("plugins/a.dll"), "plugin a v3");

    // A record that cannot be read sets no floor.
    write_file(serial_record_path, "{ not json");
    publish(key_a, 1);
    EXPECT_EQ(run(a_only), "Succesfully updated");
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
