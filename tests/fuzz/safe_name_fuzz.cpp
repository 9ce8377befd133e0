// Fuzzes the rule that keeps names from the server inside their folder.
// Oracle: a name the rule accepts, joined to a folder with either separator
// read as one, normalises to a path strictly inside that folder, and carries
// no drive, stream or NUL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "names/safe_name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string name(reinterpret_cast<const char*>(data), size);
    if (!is_safe_name(name))
        return 0;
    if (name.find(':') != std::string::npos || name.find('\0') != std::string::npos)
        std::abort();
    std::string as_windows_reads_it = name;
    for (char& c : as_windows_reads_it)
        if (c == '\\')
            c = '/';
    const std::filesystem::path folder("/install/plugins");
    const std::string joined = (folder / as_windows_reads_it).lexically_normal().generic_string();
    if (joined.rfind("/install/plugins/", 0) != 0 || joined.size() <= std::string("/install/plugins/").size())
        std::abort();
    return 0;
}
