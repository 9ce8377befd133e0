// Change detection: which files of a group must be fetched.
//
// The manifest maps, for "launcher" and "plugins", file names to the MD5
// digest text each file must have; "additional" lists files that must merely
// exist. Object members are visited in the JSON library's (byte-wise sorted)
// order, which fixes the order of downloads.

#include "file_digest.h"
#include "safe_name.h"
#include "updater.h"

void Updater::collect_pending(std::string group, std::string folder)
{
    const bool by_presence = group == "additional";
    pending.clear();
    expected_digests_.clear();

    // Mutable access turns a null manifest into an empty object and adds an
    // absent group as null; both then list nothing. Any other root type
    // throws type_error 305.
    const nlohmann::json& files = manifest[group];

    for (const auto& item : files.items()) {
        if (by_presence) {
            std::string name = item.value().get<std::string>();
            // An unsafe name is listed, so the download step refuses it
            // visibly, but it is never looked at on disk.
            if (!is_safe_name(name) || !has_content(folder + name)) {
                pending.push_back(std::move(name));
                expected_digests_.push_back(std::nullopt);
            }
        } else {
            const std::string& name = item.key();
            const bool safe = is_safe_name(name);
            const std::string local = safe ? file_digest(folder + name) : std::string();
            std::string expected = item.value().get<std::string>();
            if (!safe || local != expected) {
                pending.push_back(name);
                expected_digests_.push_back(std::move(expected));
            }
        }
    }
}
