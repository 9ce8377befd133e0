// Fuzzes what the updater does with a manifest from the server: parsing and
// change detection for every group, against a small fixed installation.
// The JSON library's type errors for a manifest of the wrong form are the
// expected outcome; anything else that escapes, and any crash, is a bug.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "updater.h"

namespace {

namespace fs = std::filesystem;

std::string g_root;

void write(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

OsServices offline()
{
    OsServices os;
    os.major_version = [] { return std::optional<unsigned long>(); };
    return os;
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
    static StatusText status("Checking for updates...");
    static const OsServices os = offline();
    Updater updater(UpdateServer{}, status, os);
    updater.manifest = std::move(*manifest);
    for (const auto& [group, folder] : {std::pair<const char*, const char*>{"launcher", "files/"},
                                        {"plugins", "plugins/"},
                                        {"additional", "plugins/"}}) {
        try {
            updater.collect_pending(group, g_root + folder);
        } catch (const nlohmann::json::type_error&) {
            continue;
        }
    }
    return 0;
}
