// The kept copy of the last accepted manifest: read back exactly as
// written, and never used when it is torn, changed or of another form.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "manifest/kept_manifest.h"
#include "scratch_dir.h"

namespace {

KeptManifest sample()
{
    // The body ends in a newline and the signature is 64 bytes of value 7, none of them printable,
    // so a store that trimmed lines or treated the signature as text would fail the exact
    // comparison.
    return {"https://updates.example.com/files/win10/", "{\"launcher\": {}}\n", std::string(64, '\x07'),
            "\"6b2249e5-114\"", "Wed, 16 Dec 2026 08:00:00 GMT"};
}

TEST(KeptManifest, ReadsBackWhatWasKept)
{
    ScratchDir dir;
    const std::string path = dir / "tessel-manifest-win10.kept";
    ASSERT_TRUE(write_kept_manifest(path, sample()));
    const auto kept = read_kept_manifest(path);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->url, sample().url);
    EXPECT_EQ(kept->body, sample().body);
    EXPECT_EQ(kept->signature, sample().signature);
    EXPECT_EQ(kept->etag, sample().etag);
    EXPECT_EQ(kept->last_modified, sample().last_modified);
    // The channel comes with its trailing slash, which must not reach the file name: a slash left
    // in would make the name a folder.
    EXPECT_EQ(kept_manifest_path("win10/"), "tessel-manifest-win10.kept");
}

TEST(KeptManifest, ACopyThatIsNotWholeOrOfAnotherFormIsNotUsed)
{
    struct Case {
        const char* what;
        std::function<std::string(std::string)> spoil;
    };
    // Each entry damages the text of a good copy in one way. The offsets rely on a first line of
    // 17 characters: replacing those 17 changes the form number, and inserting at 18, just past
    // the newline, adds a line of its own.
    const std::vector<Case> cases = {
        {"cut short", [](std::string text) { return text.substr(0, text.size() - 3); }},
        {"a body byte changed", [](std::string text) { return text.back() = ' ', text; }},
        {"longer", [](std::string text) { return text + "x"; }},
        {"nothing", [](const std::string&) { return std::string(); }},
        {"another form", [](std::string text) { return text.replace(0, 17, "tessel-manifest 2"); }},
        {"an unknown line", [](std::string text) { return text.insert(18, "cookie a\n"); }},
        {"a validator that would end its header line",
         [](std::string text) { return text.replace(text.find("etag ") + 5, 1, "\r"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string path = dir / "kept";
        ASSERT_TRUE(write_kept_manifest(path, sample()));
        write_file(path, c.spoil(read_file(path)));
        EXPECT_FALSE(read_kept_manifest(path).has_value());
    }
    ScratchDir dir;
    KeptManifest injected = sample();
    injected.etag = "\"a\"\r\nX-Injected: 1";
    // Here the writer itself must refuse, since the line break inside the etag would start a
    // second header line once the value is sent.
    EXPECT_FALSE(write_kept_manifest(dir / "kept", injected));
    KeptManifest without_validators = sample();
    without_validators.etag.clear();
    without_validators.last_modified.clear();
    ASSERT_TRUE(write_kept_manifest(dir / "kept", without_validators));
    // A copy with neither etag nor date can be written, but reading it gives nothing.
    EXPECT_FALSE(read_kept_manifest(dir / "kept").has_value());
}

}  // namespace
