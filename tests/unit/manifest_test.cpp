// Change detection against real files on disk.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "scratch_dir.h"
#include "sync/change_detection.h"

namespace {

const std::string abc_digest = "900150983cd24fb0d6963f7d28e17f72";    // MD5("abc")
const std::string empty_digest = "d41d8cd98f00b204e9800998ecf8427e";  // MD5("")

struct Case {
    const char* what;
    std::string manifest;
    std::string group;
    std::map<std::string, std::string> files;  // name below the group's folder -> content
    std::vector<std::string> pending;
    int type_error = 0;  // the JSON library's error id, when one is expected
};

std::vector<Case> cases()
{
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
        {"a digest that is a number: 302 after the members before it",
         R"({"plugins":{"a.dll":"x","b.dll":5,"c.dll":"x"}})", "plugins", {}, {"a.dll"}, 302},
        {"an additional element that is not a string: 302", R"({"additional":["a.cfg",null,"b.cfg"]})",
         "additional", {}, {"a.cfg"}, 302},
        {"a root that is not an object: 305 and nothing listed", R"(["launcher"])", "launcher", {}, {}, 305},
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
        ScratchDir root;
        const std::string folder = root / "group/";
        for (const auto& [name, content] : c.files)
            write_file(folder + name, content);

        std::vector<PendingFile> pending = {PendingFile{"left over from an earlier group", {}, false, false}};
        try {
            collect_pending(nlohmann::json::parse(c.manifest), c.group, folder, pending);
            EXPECT_EQ(c.type_error, 0) << "expected type error " << c.type_error;
        } catch (const nlohmann::json::type_error& error) {
            EXPECT_EQ(error.id, c.type_error) << error.what();
        }
        EXPECT_EQ(names(pending), c.pending);
    }
}

TEST_F(ChangeDetection, EachCallListsOnlyItsOwnGroup)
{
    const auto manifest = nlohmann::json::parse(R"({"plugins":{"p.dll":"x"},"additional":["a.cfg"]})");
    const std::string folder = dir / "plugins/";
    std::vector<PendingFile> pending;
    collect_pending(manifest, "plugins", folder, pending);
    EXPECT_EQ(names(pending), std::vector<std::string>{"p.dll"});
    collect_pending(manifest, "additional", folder, pending);
    EXPECT_EQ(names(pending), std::vector<std::string>{"a.cfg"});
}

TEST_F(ChangeDetection, LargeFilesAreDigestedWhole)
{
    // Bigger than the reader's chunk, and not a multiple of it.
    std::string content(3 * 256 * 1024 + 7, '\0');
    for (std::size_t k = 0; k < content.size(); ++k)
        content[k] = static_cast<char>(k * 31 % 251);
    const std::string folder = dir / "files/";
    write_file(folder + "big.bin", content);

    std::vector<PendingFile> pending;
    collect_pending({{"launcher", {{"big.bin", md5_hex(content.data(), content.size())}}}}, "launcher", folder,
                    pending);
    EXPECT_TRUE(pending.empty());
}

}  // namespace
