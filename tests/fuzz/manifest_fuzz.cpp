// Fuzzes what the updater does with a manifest from the server: parsing,
// change detection and the plan of downloads for every group (signed or
// not), against a small fixed installation.
// A group of the wrong form is refused with std::runtime_error, the expected
// outcome; anything else that escapes, and any crash, is a bug.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <string>

#include <unistd.h>

#include "manifest/manifest.h"
#include "sync/change_detection.h"
#include "sync/download_plan.h"

namespace {

namespace fs = std::filesystem;

std::string g_root;

void write(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const fs::path root = fs::temp_directory_path() / ("tessel-fuzz-" + std::to_string(::getpid()));
    write(root / "files/launcher.exe", "abc");  // MD5 900150983cd24fb0d6963f7d28e17f72
    write(root / "plugins/a.dll", "a");
    write(root / "plugins/empty.cfg", "");
    fs::create_directories(root / "plugins/dir.dll");
    g_root = root.string() + "/";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto manifest = parse_manifest(std::string(reinterpret_cast<const char*>(data), size));
    if (!manifest)
        return 0;
    std::vector<PendingFile> pending;
    for (const auto& [group, folder] : {std::pair<const char*, const char*>{"launcher", "files/"},
                                        {"plugins", "plugins/"},
                                        {"additional", "plugins/"}}) {
        try {
            collect_pending(manifest->group(group), g_root + folder, pending);
        } catch (const std::runtime_error&) {
            continue;
        }
        for (const bool signed_manifest : {false, true}) {
            PlanRules rules;
            rules.signed_manifest = signed_manifest;
            rules.judge_leftovers = false;  // nothing of the installation goes
            plan_group(pending, group, g_root + folder, rules);
        }
    }
    return 0;
}
