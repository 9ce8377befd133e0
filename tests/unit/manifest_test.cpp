// Reading the manifest, and change detection against real files on disk.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "manifest/manifest.h"
#include "scratch_dir.h"
#include "sync/change_detection.h"

namespace {

const std::string abc_digest = "900150983cd24fb0d6963f7d28e17f72";    // MD5("abc")
const std::string empty_digest = "d41d8cd98f00b204e9800998ecf8427e";  // MD5("")

// One manifest text, the files on disk and the list that must come out. The list is compared as a
// vector, so its order and its repeated names count too.
struct Case {
    const char* what;
    std::string manifest;
    std::string group;
    std::map<std::string, std::string> files;  // name below the group's folder -> content
    std::vector<std::string> pending;
    bool malformed = false;  // the group is refused, after the entries before the fault
};

std::vector<Case> cases()
{
    // A missing or empty file has the empty text as its digest. That is why "" in the manifest
    // matches a missing file, while the MD5 of zero bytes does not match an empty one. Names sort
    // by byte value: capitals come before small letters, and "a.dll" before "a.dll.bak". For
    // unsafe names, the file outside the folder has the listed digest or some content, so it would
    // drop off the list if it were looked at.
    return {
        {"a missing file is listed", R"({"launcher":{"launcher.exe":")" + abc_digest + R"("}})", "launcher", {},
         {"launcher.exe"}},
        {"a file whose digest matches is not listed", R"({"launcher":{"launcher.exe":")" + abc_digest + R"("}})",
         "launcher", {{"launcher.exe", "abc"}}, {}},
        {"one changed byte lists the file", R"({"plugins":{"a.dll":")" + abc_digest + R"("}})", "plugins",
         {{"a.dll", "abd"}}, {"a.dll"}},
        {"an uppercase digest never matches", R"({"plugins":{"a.dll":"900150983CD24FB0D6963F7D28E17F72"}})",
         "plugins", {{"a.dll", "abc"}}, {"a.dll"}},
        {"an empty file has no digest text, not the digest of zero bytes",
         R"({"plugins":{"a.dll":")" + empty_digest + R"("}})", "plugins", {{"a.dll", ""}}, {"a.dll"}},
        {"an empty digest matches a missing file", R"({"plugins":{"a.dll":""}})", "plugins", {}, {}},
        {"members are visited in byte order, not document order",
         R"({"launcher":{"b.dll":"x","A.dll":"x","a.dll.bak":"x","a.dll":"x","B.dll":"x"}})", "launcher", {},
         {"A.dll", "B.dll", "a.dll", "a.dll.bak", "b.dll"}},
        {"a name given twice counts once, with the last value",
         R"({"plugins":{"a.dll":"wrong","a.dll":")" + abc_digest + R"("}})", "plugins", {{"a.dll", "abc"}}, {}},
        {"additional: a file with content is not listed, whatever it holds",
         R"({"additional":["a.cfg","b.cfg","c.cfg"]})", "additional", {{"a.cfg", "anything"}, {"b.cfg", ""}},
         {"b.cfg", "c.cfg"}},
        {"additional: a missing file named twice is listed twice", R"({"additional":["a.cfg","a.cfg"]})",
         "additional", {}, {"a.cfg", "a.cfg"}},
        {"additional as an object: its values, in the order of the member names",
         R"({"additional":{"z":"first.cfg","a":"second.cfg"}})", "additional", {}, {"second.cfg", "first.cfg"}},
        {"a group that is absent lists nothing", R"({"launcher":{"x":"y"}})", "plugins", {}, {}},
        {"a group that is null lists nothing", R"({"plugins":null})", "plugins", {}, {}},
        {"the empty manifest lists nothing", "{}", "launcher", {}, {}},
        {"the null manifest lists nothing", "null", "additional", {}, {}},
        {"a file in both plugins and additional is checked by digest for plugins",
         R"({"plugins":{"x.dll":")" + abc_digest + R"("},"additional":["x.dll"]})", "plugins", {{"x.dll", "xyz"}},
         {"x.dll"}},
        {"... and by presence for additional",
         R"({"plugins":{"x.dll":")" + abc_digest + R"("},"additional":["x.dll"]})", "additional",
         {{"x.dll", "xyz"}}, {}},
        {"a digest that is a number: refused after the members before it",
         R"({"plugins":{"a.dll":"x","b.dll":5,"c.dll":"x"}})", "plugins", {}, {"a.dll"}, true},
        {"an additional element that is not a string: refused after those before it",
         R"({"additional":["a.cfg",null,"b.cfg"]})", "additional", {}, {"a.cfg"}, true},
        {"a digest group that is not an object: refused, nothing listed", R"({"launcher":["a.exe"]})", "launcher",
         {}, {}, true},
        {"additional that is neither a list nor an object: refused", R"({"additional":"a.cfg"})", "additional", {},
         {}, true},
        {"unsafe names are listed without being looked at",
         R"({"plugins":{"../outside.dll":")" + abc_digest + R"(","/abs.dll":"","CON":""}})", "plugins",
         {{"../outside.dll", "abc"}}, {"../outside.dll", "/abs.dll", "CON"}},
        {"an unsafe additional name is listed even when the file it names has content",
         R"({"additional":["../outside.cfg"]})", "additional", {{"../outside.cfg", "content"}}, {"../outside.cfg"}},
    };
}

// The names of a pending list.
std::vector<std::string> names(const std::vector<PendingFile>& pending)
{
    std::vector<std::string> listed;
    for (const auto& file : pending)
        listed.push_back(file.name);
    return listed;
}

class ChangeDetection : public ::testing::Test {
protected:
    ScratchDir dir;
};

TEST_F(ChangeDetection, Cases)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // A folder of its own for each case, so that files written for one cannot satisfy the
        // next.
        ScratchDir root;
        // The group sits one level down, so "../outside.dll" still lands inside the scratch folder
        // and is removed from no other place.
        const std::string folder = root / "group/";
        for (const auto& [name, content] : c.files)
            write_file(folder + name, content);

        // The list starts with a stale entry that must be gone afterwards, even when the group is
        // refused or lists nothing.
        std::vector<PendingFile> pending(1);
        pending[0].name = "left over from an earlier group";
        const auto manifest = parse_manifest(c.manifest);
        // A malformed group does not fail the parse. The refusal comes later, as an exception from
        // collect_pending, so the other groups stay usable.
        ASSERT_TRUE(manifest);
        try {
            collect_pending(manifest->group(c.group), folder, pending);
            EXPECT_FALSE(c.malformed) << "expected the group to be refused";
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(c.malformed) << error.what();
        }
        // Checked after a refusal as well: with "b.dll" set to 5, the list keeps "a.dll" from
        // before the fault and never reaches "c.dll".
        EXPECT_EQ(names(pending), c.pending);
    }
}

TEST_F(ChangeDetection, EachCallListsOnlyItsOwnGroup)
{
    const auto manifest = parse_manifest(R"({"plugins":{"p.dll":"x"},"additional":["a.cfg"]})").value();
    const std::string folder = dir / "plugins/";
    std::vector<PendingFile> pending;
    collect_pending(manifest.plugins, folder, pending);
    EXPECT_EQ(names(pending), std::vector<std::string>{"p.dll"});
    // The same list is passed again without clearing it, so "p.dll" must be dropped by the call
    // itself.
    collect_pending(manifest.additional, folder, pending);
    EXPECT_EQ(names(pending), std::vector<std::string>{"a.cfg"});
}

TEST_F(ChangeDetection, LargeFilesAreDigestedWhole)
{
    // Bigger than the reader's chunk, and not a multiple of it.
    std::string content(3 * 256 * 1024 + 7, '\0');
    // The pattern repeats every 251 bytes, which does not divide the chunk of 262144. Each chunk
    // therefore starts 100 places further into the pattern, and a chunk read twice or out of order
    // would change the digest. The last 7 bytes make a short final read.
    for (std::size_t k = 0; k < content.size(); ++k)
        content[k] = static_cast<char>(k * 31 % 251);
    const std::string folder = dir / "files/";
    write_file(folder + "big.bin", content);

    std::vector<PendingFile> pending;
    // The expected digest is taken from memory in one piece, so an empty pending list means that
    // reading the file in pieces gave the same result.
    const auto manifest =
        parse_manifest(R"({"launcher":{"big.bin":")" + md5_hex(content.data(), content.size()) + R"("}})").value();
    collect_pending(manifest.launcher, folder, pending);
    EXPECT_TRUE(pending.empty());
}

// What the model keeps of each member, and the forms it refuses.
TEST(ManifestReading, RootsThatAreNotAManifestAreRefused)
{
    // In turn: a list, a number, a text, two values in a row, an object cut short, a comment and
    // no text at all. Valid JSON is not enough, as the first three show.
    for (const char* body : {R"(["launcher"])", "5", R"("text")", "{} {}", "{", "{/* note */}", ""}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(parse_manifest(body));
    }
    // The null root is the exception: it is accepted as a manifest that lists nothing, not
    // reported as a failed parse.
    const auto none = parse_manifest("null");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->launcher.entries.empty() && none->additional.entries.empty() && !none->offered);
}

TEST(ManifestReading, EntriesCarryTheirStrongDigestObjectAndChunkIndex)
{
    const std::string strong(64, 'a');
    // The two plugins are built to differ: "a.dll" has an MD5 and a strong digest but no chunk
    // index, "b.dll" has only the index. The 7 beside "b.dll" in the chunked list, and the 7 given
    // as an object, are of the wrong type and must not spoil their neighbours.
    const auto manifest = parse_manifest(R"({
        "plugins": {"a.dll": ")" + abc_digest + R"(", "b.dll": "not an md5"},
        "additional": ["set.cfg", "other.cfg"],
        "blake2b": {"plugins": {"a.dll": {"digest": ")" + strong + R"(", "size": 3}},
                    "additional": {"set.cfg": {"digest": ")" + strong + R"(", "size": 5}}},
        "chunked": {"plugins": ["b.dll", 7]},
        "objects": {"additional": {"set.cfg": "0123456789ABCDEF0123456789ABCDEF", "other.cfg": 7}},
        "channel": "win10", "expires": "2030-01-01T00:00:00Z", "serial": 4})").value();
    ASSERT_EQ(manifest.plugins.entries.size(), 2u);
    const ManifestEntry& a = manifest.plugins.entries[0];
    const ManifestEntry& b = manifest.plugins.entries[1];
    EXPECT_EQ(a.object, abc_digest);
    ASSERT_TRUE(a.signed_content);
    EXPECT_EQ(a.signed_content->size, 3u);
    EXPECT_FALSE(a.chunk_indexed);
    EXPECT_EQ(b.object, std::nullopt) << "a digest that is not an MD5 names no object";
    EXPECT_FALSE(b.signed_content);
    EXPECT_TRUE(b.chunk_indexed);
    // One name without a strong digest is enough to leave the whole group unbound, and here
    // "b.dll" has none.
    EXPECT_FALSE(manifest.plugins.bound);
    EXPECT_TRUE(manifest.launcher.bound) << "an absent group binds what it lists: nothing";

    ASSERT_EQ(manifest.additional.entries.size(), 2u);
    // An additional file is listed by name alone, so it has no MD5 to compare. Its object comes
    // from the separate "objects" member instead.
    EXPECT_EQ(manifest.additional.entries[0].md5, std::nullopt);
    // Written in capitals in the manifest, the digest is kept in small letters, the form an object
    // is named by.
    EXPECT_EQ(manifest.additional.entries[0].object, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(manifest.additional.entries[1].object, std::nullopt);
    // Both plugins and additional fall short, the latter because "other.cfg" has no strong digest.
    EXPECT_FALSE(manifest.binds_every_file());

    EXPECT_EQ(manifest.channel, "win10");
    EXPECT_EQ(manifest.expires, "2030-01-01T00:00:00Z");
    EXPECT_EQ(manifest.serial, 4u);
    EXPECT_TRUE(manifest.objects);
}

TEST(ManifestReading, ClaimsOfAnotherFormAreAbsent)
{
    // Unlike a malformed group, a claim of the wrong type raises no error: value() would throw if
    // the parse had failed. A caller that needs a claim must therefore check that it is there,
    // since a serial of -1 looks the same as no serial.
    const auto manifest =
        parse_manifest(R"({"channel": 10, "expires": 5, "serial": -1, "objects": ["x"], "blake2b": []})").value();
    EXPECT_FALSE(manifest.channel);
    EXPECT_FALSE(manifest.expires);
    EXPECT_FALSE(manifest.serial);
    EXPECT_FALSE(manifest.objects);
}

TEST(ManifestReading, BindingCountsEveryNameEvenPastAMalformedValue)
{
    // The digest group's names are all bound, but one value is not a text.
    const std::string strong(64, 'b');
    const std::string bound = R"({"digest": ")" + strong + R"(", "size": 1})";
    const auto manifest = parse_manifest(R"({"launcher": {"a.exe": "x", "b.exe": 5},
        "blake2b": {"launcher": {"a.exe": )" + bound + R"(, "b.exe": )" + bound + "}}}").value();
    EXPECT_FALSE(manifest.launcher.malformed.empty());
    // Entries stop before the number given for "b.exe", so only "a.exe" is kept and the fault is
    // noted in malformed.
    EXPECT_EQ(manifest.launcher.entries.size(), 1u);
    // Binding compares the names in the group with those under "blake2b", not the entries that
    // were read. Counting entries would also give true here, but would miss an unbound name that
    // stands after the fault.
    EXPECT_TRUE(manifest.launcher.bound);
}

}  // namespace
