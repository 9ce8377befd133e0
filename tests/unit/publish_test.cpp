// The publisher: the tree it writes, its stable output, and what it refuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "digest/md5.h"
#include "digest/strong_digest.h"
#include "exe_version.h"
#include "publish_objects.h"
#include "publish_record.h"
#include "publish_tree.h"
#include "release_scan.h"
#include "scratch_dir.h"
#include "signing_key.h"
#include "trust/manifest_signature.h"
#include "trust/utc_time.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string strong_digest_of(const std::string& content)
{
    StrongDigest digest;
    digest.update(content.data(), content.size());
    return digest.finish_hex();
}

class Publisher : public ::testing::Test {
protected:
    ScratchDir release;
    ScratchDir output;

    Publisher()
    {
        write_file(release.path() / "files/launcher.exe", "launcher");
        write_file(release.path() / "files/lib/core.dll", "core");
        write_file(release.path() / "plugins/b.dll", "b");
        write_file(release.path() / "plugins/A.dll", "A");
        write_file(release.path() / "plugins/settings.cfg", "defaults");
    }

    PublishReport publish(const fs::path& to, unsigned jobs = 2, PublishMode mode = PublishMode::copy)
    {
        const auto files = scan_release(release.path(), {"settings.cfg"});
        return publish_tree(files, to, {"win10", "win7"}, {jobs, mode});
    }
};

TEST_F(Publisher, WritesTheManifestAndEveryFileForEachChannel)
{
    const PublishReport report = publish(output.path());
    EXPECT_EQ(report.launcher_files, 2u);
    EXPECT_EQ(report.plugin_files, 2u);
    EXPECT_EQ(report.additional_files, 1u);

    for (const std::string channel : {"win10", "win7"}) {
        const auto manifest = nlohmann::json::parse(read_file(output.path() / "files" / channel / "index.json"));
        EXPECT_EQ(manifest, nlohmann::json::parse(R"({
            "launcher": {"launcher.exe": ")" + digest_of("launcher") + R"(", "lib/core.dll": ")" +
                                                  digest_of("core") + R"("},
            "plugins": {"A.dll": ")" + digest_of("A") + R"(", "b.dll": ")" + digest_of("b") + R"("},
            "additional": ["settings.cfg"]})"));
        const fs::path download = output.path() / "download" / channel;
        EXPECT_EQ(read_file(download / "files/launcher.exe"), "launcher");
        EXPECT_EQ(read_file(download / "files/lib/core.dll"), "core");
        EXPECT_EQ(read_file(download / "plugins/b.dll"), "b");
        EXPECT_EQ(read_file(download / "plugins/settings.cfg"), "defaults");
    }
}

TEST_F(Publisher, TheSameReleaseGivesTheSameBytesWhateverTheThreads)
{
    ScratchDir again;
    publish(output.path(), 1);
    publish(again.path(), 8);
    for (const auto& entry : fs::recursive_directory_iterator(output.path())) {
        if (!entry.is_regular_file())
            continue;
        const fs::path twin = again.path() / entry.path().lexically_relative(output.path());
        EXPECT_EQ(read_file(entry.path()), read_file(twin)) << twin;
    }
    // Publishing over an earlier tree replaces its files by new ones: what
    // another name shares with the old file (a link, a reader) keeps the
    // old bytes, whole.
    fs::create_hard_link(output.path() / "download/win7/plugins/b.dll", output.path() / "old-b.dll");
    write_file(release.path() / "plugins/b.dll", "b v2");
    publish(output.path());
    EXPECT_EQ(read_file(output.path() / "download/win7/plugins/b.dll"), "b v2");
    EXPECT_EQ(read_file(output.path() / "download/win10/plugins/b.dll"), "b v2");
    EXPECT_EQ(read_file(output.path() / "old-b.dll"), "b");
    EXPECT_THAT(read_file(output.path() / "files/win7/index.json"), HasSubstr(digest_of("b v2")));
    for (const auto& entry : fs::directory_iterator(output.path()))
        EXPECT_NE(entry.path().filename().string().rfind(".staging", 0), 0u) << entry.path();
}

// Servers derive a manifest's validators (ETag, Last-Modified) from its
// time and size: a changed manifest of the same size published within the
// same second still gets a later time, and an unchanged one keeps its time,
// so that clients holding it are told it has not changed.
TEST_F(Publisher, AChangedManifestAlwaysGetsALaterTime)
{
    publish(output.path());
    const auto manifest_time = [&](const char* name) {
        return fs::last_write_time(output.path() / "files/win10" / name);
    };
    const auto first = manifest_time("index.json");
    const auto first_gz = manifest_time("index.json.gz");
    write_file(release.path() / "plugins/b.dll", "c");
    publish(output.path());
    EXPECT_GE(manifest_time("index.json"), first + std::chrono::seconds(1));
    EXPECT_GE(manifest_time("index.json.gz"), first_gz + std::chrono::seconds(1));
    const auto second = manifest_time("index.json");
    publish(output.path());
    EXPECT_EQ(manifest_time("index.json"), second);
}

// A version resource as a resource compiler lays it out: the block's three
// WORDs, its UTF-16 key, padding to 4, then VS_FIXEDFILEINFO.
std::string version_block(std::uint32_t signature, std::uint32_t high, std::uint32_t low)
{
    std::string block(6, '\x01');
    for (const char c : std::string("VS_VERSION_INFO")) {
        block += c;
        block += '\0';
    }
    block += std::string(2, '\0') + std::string(2, '\0');
    for (const std::uint32_t word : {signature, 0x00010000u, high, low})
        for (int k = 0; k < 4; ++k)
            block += static_cast<char>((word >> (8 * k)) & 0xff);
    return block;
}

TEST(ExeVersion, TheFixedFileVersionOfTheVersionResource)
{
    const std::string body(1001, 'x');
    const std::string good = version_block(0xFEEF04BD, 0x00020003, 0x00040005);
    EXPECT_EQ(to_text(exe_file_version(body + good + body).value()), "2.3.4.5");
    // A mention of the key without the fixed info after it is passed over.
    EXPECT_EQ(to_text(exe_file_version(body + version_block(0, 1, 1) + good).value()), "2.3.4.5");
    for (const std::string& none : {body, good.substr(0, good.size() - 1), good.substr(6),
                                    version_block(0x12345678, 1, 1)})
        EXPECT_FALSE(exe_file_version(none).has_value());
}

// The updater's own build goes with the release: at its own address (and as
// an object), named in the manifest with what a client needs to fetch,
// check and compare it.
TEST_F(Publisher, AnUpdaterBuildIsServedAndNamed)
{
    const std::string exe = std::string(100, 'M') + version_block(0xFEEF04BD, 0x00000002, 0x00010000);
    write_file(output.path() / "build/tessel-updater.exe", exe);
    const SigningKey key = SigningKey::generate(output.path() / "secret.key");
    ManifestSigning signing;
    signing.key = &key;
    signing.now = 1'800'000'000;
    signing.expires = 1'800'086'400;
    PublishOptions options{2, PublishMode::copy, &signing, false, true};
    options.updater = read_updater_build(output.path() / "build/tessel-updater.exe");
    publish_tree(scan_release(release.path(), {"settings.cfg"}), output.path() / "tree", {"win10"}, options);
    const auto manifest = nlohmann::json::parse(read_file(output.path() / "tree/files/win10/index.json"));
    EXPECT_EQ(manifest["updater"], nlohmann::json({{"name", "tessel-updater.exe"},
                                                   {"md5", digest_of(exe)},
                                                   {"size", exe.size()},
                                                   {"version", "0.2.1.0"},
                                                   {"blake2b", strong_digest_of(exe)}}));
    EXPECT_EQ(read_file(output.path() / "tree/download/win10/updater/tessel-updater.exe"), exe);
    EXPECT_EQ(read_file(output.path() / "tree/objects" / digest_of(exe)), exe);

    write_file(output.path() / "build/plain.exe", "MZ, no resources");
    EXPECT_THROW(read_updater_build(output.path() / "build/plain.exe"), ReleaseError);
    EXPECT_THROW(read_updater_build(output.path() / "build/missing.exe"), ReleaseError);
}

// Linking gives the same tree as copying, without a second copy of the
// bytes: the served file is the release's own.
TEST_F(Publisher, LinkingGivesTheSameTreeSharingTheReleaseFiles)
{
    ScratchDir linked;
    publish(output.path());
    publish(linked.path(), 2, PublishMode::hard_link);
    for (const auto& entry : fs::recursive_directory_iterator(output.path())) {
        if (!entry.is_regular_file())
            continue;
        const fs::path twin = linked.path() / entry.path().lexically_relative(output.path());
        EXPECT_EQ(read_file(entry.path()), read_file(twin)) << twin;
    }
    EXPECT_TRUE(fs::equivalent(linked.path() / "download/win10/plugins/b.dll", release.path() / "plugins/b.dll"));
    EXPECT_TRUE(fs::equivalent(linked.path() / "download/win7/plugins/b.dll", release.path() / "plugins/b.dll"));
    EXPECT_FALSE(fs::equivalent(output.path() / "download/win10/plugins/b.dll", release.path() / "plugins/b.dll"));
}

// Objects: every file once under its MD5, whatever group or channel lists
// it; what an earlier publish wrote stays, and is proven alike before it is
// reused; the manifest says where the "additional" files' bytes are.
TEST_F(Publisher, ObjectsHoldEveryFileOnceAndOutliveReleases)
{
    write_file(release.path() / "plugins/copy-of-b.dll", "b");
    const auto publish_objects = [&] {
        publish_tree(scan_release(release.path(), {"settings.cfg"}), output.path(), {"win10", "win7"},
                     {2, PublishMode::copy, nullptr, false, true});
    };
    publish_objects();
    const fs::path objects = output.path() / "objects";
    for (const std::string content : {"launcher", "core", "A", "b", "defaults"})
        EXPECT_EQ(read_file(objects / digest_of(content)), content);
    EXPECT_EQ(std::distance(fs::directory_iterator(objects), fs::directory_iterator()), 5);
    const auto manifest = nlohmann::json::parse(read_file(output.path() / "files/win7/index.json"));
    EXPECT_EQ(manifest["objects"], nlohmann::json::parse(R"({"additional": {"settings.cfg": ")" +
                                                         digest_of("defaults") + R"("}})"));
    EXPECT_EQ(read_file(output.path() / "download/win10/plugins/b.dll"), "b");

    // A new release adds its objects beside the old ones, which a client
    // holding the older manifest may still ask for.
    write_file(release.path() / "plugins/b.dll", "b v2");
    publish_objects();
    EXPECT_EQ(read_file(objects / digest_of("b v2")), "b v2");
    EXPECT_EQ(read_file(objects / digest_of("b")), "b");

    // Linking the release's files into the tree never makes an object one
    // of them: a release changed in place would change what caches keep.
    ScratchDir linked;
    publish_tree(scan_release(release.path(), {"settings.cfg"}), linked.path(), {"win10"},
                 {2, PublishMode::hard_link, nullptr, false, true});
    EXPECT_TRUE(fs::equivalent(linked.path() / "download/win10/plugins/b.dll", release.path() / "plugins/b.dll"));
    EXPECT_FALSE(fs::equivalent(linked.path() / "objects" / digest_of("b v2"), release.path() / "plugins/b.dll"));
    EXPECT_EQ(read_file(linked.path() / "objects" / digest_of("b v2")), "b v2");

    // An object that holds other bytes than its address says is refused,
    // never replaced nor served as the release's file.
    write_file(objects / digest_of("A"), "not A");
    EXPECT_THROW(publish_objects(), ReleaseError);
    EXPECT_EQ(read_file(objects / digest_of("A")), "not A");
    EXPECT_THAT(read_file(output.path() / "files/win7/index.json"), HasSubstr(digest_of("b v2")));
}

// Two different files of one release that share an MD5 (a collision: the
// strong digest tells them apart) cannot share an object.
TEST(PublishedObjects, TwoFilesWithOneMd5AndOtherBytesAreRefused)
{
    ScratchDir tree;
    write_file(tree.path() / "one", "same size");
    write_file(tree.path() / "two", "same SIZE");
    const std::vector<ReleaseFile> files = {{"plugins", "plugins/", "one.dll", tree.path() / "one", 9},
                                            {"plugins", "plugins/", "two.dll", tree.path() / "two", 9}};
    const std::vector<fs::path> copies = {tree.path() / "one", tree.path() / "two"};
    const std::vector<FileDigests> colliding = {{std::string(32, 'a'), "1111"}, {std::string(32, 'a'), "2222"}};
    try {
        write_objects(files, colliding, copies, tree.path(), 1, tree.path());
        ADD_FAILURE() << "published anyway";
    } catch (const ReleaseError& error) {
        EXPECT_THAT(error.what(), HasSubstr("plugins/two.dll: not the same bytes as plugins/one.dll"));
    }
    EXPECT_FALSE(fs::exists(tree.path() / "objects" / std::string(32, 'a')));

    const std::vector<FileDigests> alike = {{std::string(32, 'a'), "1111"}, {std::string(32, 'a'), "1111"}};
    write_objects(files, alike, copies, tree.path(), 1, tree.path() / "staging");
    EXPECT_EQ(read_file(tree.path() / "objects" / std::string(32, 'a')), "same size");
}

TEST_F(Publisher, RefusesWhatTheUpdaterCouldNotInstall)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        std::set<std::string> additional;
        const char* complaint;
    };
    const std::vector<Case> cases = {
        {"a Windows device name", [](const fs::path& r) { write_file(r / "plugins/aux.dll", "x"); }, {},
         "plugins/aux.dll: a name the updater refuses"},
        {"an alternate data stream", [](const fs::path& r) { write_file(r / "files/a.exe:zone", "x"); }, {},
         "files/a.exe:zone: a name the updater refuses"},
        {"an empty file", [](const fs::path& r) { write_file(r / "plugins/empty.dll", ""); }, {},
         "plugins/empty.dll: empty"},
        {"two names that are one file on Windows", [](const fs::path& r) { write_file(r / "plugins/a.dll", "a"); },
         {}, "plugins/a.dll: one file on Windows with plugins/A.dll"},
        {"a short 8.3 name", [](const fs::path& r) { write_file(r / "files/LAUNCH~1.EXE", "x"); }, {},
         "files/LAUNCH~1.EXE: a name the updater refuses"},
        {"a name ending in a dot", [](const fs::path& r) { write_file(r / "plugins/x.dll.", "x"); }, {},
         "plugins/x.dll.: a name the updater refuses"},
        {"a symbolic link",
         [](const fs::path& r) { fs::create_symlink("/etc/passwd", r / "plugins/link.dll"); }, {},
         "plugins/link.dll: not a regular file"},
        {"an additional name that is not there", [](const fs::path&) {}, {"missing.cfg"},
         "plugins/missing.cfg: listed as additional but not in the release"},
        {"no files folder", [](const fs::path& r) { fs::remove_all(r / "files"); }, {}, "files: missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir spoiled;
        fs::copy(release.path(), spoiled.path(), fs::copy_options::recursive);
        c.spoil(spoiled.path());
        try {
            scan_release(spoiled.path(), c.additional);
            ADD_FAILURE() << "published anyway";
        } catch (const ReleaseError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.complaint));
        }
    }
}

// Signing: a new key goes to a file only its owner can read and never over
// an existing one; each manifest names its channel, a serial that counts up
// by default and its expiry, and is signed over its exact bytes; the same
// input, key and times give the same bytes.
TEST_F(Publisher, KeygenWritesAPrivateKeyAndNeverReplacesOne)
{
    const fs::path secret = output.path() / "secret.key";
    const SigningKey key = SigningKey::generate(secret);
    EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(SigningKey::load(secret).public_key_base64(), key.public_key_base64());
    EXPECT_TRUE(parse_public_key(key.public_key_base64()).has_value());

    const std::string before = read_file(secret);
    EXPECT_THROW(SigningKey::generate(secret), std::runtime_error);
    EXPECT_EQ(read_file(secret), before);
    write_file(output.path() / "not-a-key", "tessel-secret-key 1\nAAAA\n");
    EXPECT_THROW(SigningKey::load(output.path() / "not-a-key"), std::runtime_error);
}

TEST_F(Publisher, SignedManifestsCountUpAndAreSignedOverTheirBytes)
{
    const SigningKey key = SigningKey::generate(output.path() / "secret.key");
    const PublicKey public_key = parse_public_key(key.public_key_base64()).value();
    const auto files = scan_release(release.path(), {"settings.cfg"});
    ManifestSigning signing;
    signing.key = &key;
    signing.now = 1'800'000'000;
    signing.expires = 1'900'000'000;  // 2030-03-17T17:46:40Z
    // From an empty output the publishing time; then counted up, however
    // often the same second publishes.
    for (const std::uint64_t expected : {1'800'000'000u, 1'800'000'001u, 1'800'000'002u}) {
        publish_tree(files, output.path() / "tree", {"win10", "win7"}, {2, PublishMode::copy, &signing});
        for (const std::string channel : {"win10", "win7"}) {
            const fs::path folder = output.path() / "tree/files" / channel;
            const std::string text = read_file(folder / "index.json");
            const auto manifest = nlohmann::json::parse(text);
            EXPECT_EQ(manifest["channel"], channel);
            EXPECT_EQ(manifest["serial"], expected);
            EXPECT_EQ(manifest["expires"], "2030-03-17T17:46:40Z");
            EXPECT_EQ(manifest["plugins"]["b.dll"], digest_of("b"));
            EXPECT_EQ(manifest["blake2b"]["plugins"]["b.dll"],
                      nlohmann::json({{"digest", strong_digest_of("b")}, {"size", 1}}));
            EXPECT_EQ(manifest["blake2b"]["additional"]["settings.cfg"]["size"], 8);
            EXPECT_TRUE(signed_by_any(text, read_file(folder / signature_name(text)), {public_key}));
        }
    }
    // A later time takes over; a serial below what the output holds is refused.
    signing.now = 1'800'000'100;
    publish_tree(files, output.path() / "tree", {"win10"}, {2, PublishMode::copy, &signing});
    EXPECT_EQ(nlohmann::json::parse(read_file(output.path() / "tree/files/win10/index.json"))["serial"],
              1'800'000'100u);
    signing.serial = 42;
    EXPECT_THROW(publish_tree(files, output.path() / "tree", {"win10"}, {2, PublishMode::copy, &signing}),
                 std::runtime_error);
    // An expiry that is not after the publishing time is refused before
    // anything is written: every client would refuse the manifest.
    const std::string before = read_file(output.path() / "tree/files/win10/index.json");
    signing.serial = 1'800'000'200;
    signing.expires = signing.now;
    EXPECT_THROW(publish_tree(files, output.path() / "tree", {"win10"}, {2, PublishMode::copy, &signing}),
                 std::runtime_error);
    EXPECT_EQ(read_file(output.path() / "tree/files/win10/index.json"), before);
    signing.expires = 1'900'000'000;
    publish_tree(files, output.path() / "tree", {"win10"}, {2, PublishMode::copy, &signing});
    EXPECT_EQ(nlohmann::json::parse(read_file(output.path() / "tree/files/win10/index.json"))["serial"],
              1'800'000'200u);

    // Same input, key and times: the same bytes, signatures included (the
    // record of publishes is a history, longer in the older tree).
    ScratchDir again;
    publish_tree(files, again.path(), {"win10"}, {1, PublishMode::copy, &signing});
    for (const auto& entry : fs::recursive_directory_iterator(again.path())) {
        if (entry.is_regular_file() && entry.path().filename() != publish_record_name) {
            EXPECT_EQ(read_file(entry.path()),
                      read_file(output.path() / "tree" / entry.path().lexically_relative(again.path())));
        }
    }
}

TEST(SignedManifestForm, TimesAndKeysTakeOnlyTheirOneForm)
{
    EXPECT_EQ(format_utc(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_utc(951'782'400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(parse_utc("2000-02-29T00:00:00Z"), 951'782'400);
    EXPECT_EQ(parse_utc("2038-01-19T03:14:08Z"), 2'147'483'648);
    for (const std::string bad : {"2001-02-29T00:00:00Z", "2000-13-01T00:00:00Z", "2000-01-01T24:00:00Z",
                                  "2000-01-01 00:00:00Z", "2000-01-01T00:00:00", "2000-01-01T00:00:00+00:00",
                                  "1969-12-31T23:59:59Z", "+000-01-01T00:00:00Z", ""})
        EXPECT_FALSE(parse_utc(bad).has_value()) << bad;

    const std::string key(32, '\x5a');
    EXPECT_TRUE(parse_public_key(to_base64(key)).has_value());
    const std::string text = to_base64(key);
    for (const std::string& bad : {text.substr(1), text + "=", to_base64(std::string(31, 'x')),
                                  text.substr(0, 42) + "b=", std::string(44, '!')})
        EXPECT_FALSE(parse_public_key(bad).has_value()) << bad;
}

}  // namespace
