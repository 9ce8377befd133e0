// Change detection: which files of a group must be fetched.
//
// The manifest maps, for "launcher" and "plugins", file names to the MD5
// digest text each file must have; "additional" lists files that must merely
// exist. Object members are visited in the JSON library's (byte-wise sorted)
// order, which fixes the order of downloads.

#include <set>

#include "file_digest.h"
#include "safe_name.h"
#include "updater.h"

// The names of `group` whose chunk index the publisher hosts, from the
// manifest's "chunked" member; none when it is missing or of another form
// (it only ever saves bandwidth).
std::set<std::string> Updater::chunk_indexed_names(const std::string& group) const
{
    std::set<std::string> names;
    if (!manifest.is_object() || !manifest.contains("chunked"))
        return names;
    const nlohmann::json& chunked = manifest.at("chunked");
    if (!chunked.is_object() || !chunked.contains(group))
        return names;
    const nlohmann::json& listed = chunked.at(group);
    if (!listed.is_array())
        return names;
    for (std::size_t k = 0; k < listed.size(); ++k)
        if (listed[k].is_string())
            names.insert(listed[k].get<std::string>());
    return names;
}

void Updater::collect_pending(std::string group, std::string folder)
{
    const bool by_presence = group == "additional";
    pending.clear();
    expected_digests_.clear();
    known_missing_.clear();
    chunk_indexed_.clear();

    // Mutable access turns a null manifest into an empty object and adds an
    // absent group as null; both then list nothing. Any other root type
    // throws type_error 305.
    const nlohmann::json& files = manifest[group];

    if (by_presence) {
        for (const auto& item : files.items()) {
            std::string name = item.value().get<std::string>();
            // An unsafe name is listed, so the download step refuses it
            // visibly, but it is never looked at on disk.
            if (!is_safe_name(name) || !has_content(folder + name)) {
                pending.push_back(std::move(name));
                expected_digests_.push_back(std::nullopt);
                known_missing_.push_back(false);
                chunk_indexed_.push_back(false);
            }
        }
        return;
    }

    // The entries are read first and the files digested together, on every
    // core; the list still follows the manifest's order. Unsafe names are
    // listed without being looked at on disk.
    std::vector<std::string> names;
    std::vector<std::string> expected;
    std::vector<std::string> paths;
    const std::set<std::string> indexed = chunk_indexed_names(group);
    const auto list_changed = [&] {
        std::vector<bool> missing;
        const std::vector<std::string> local = file_digests(paths, &missing);
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (paths[k].empty() || local[k] != expected[k]) {
                pending.push_back(names[k]);
                expected_digests_.push_back(expected[k]);
                known_missing_.push_back(missing[k]);
                chunk_indexed_.push_back(indexed.count(names[k]) > 0);
            }
        }
    };
    try {
        for (const auto& item : files.items()) {
            expected.push_back(item.value().get<std::string>());
            names.push_back(item.key());
            paths.push_back(is_safe_name(names.back()) ? folder + names.back() : std::string());
        }
    } catch (const nlohmann::json::type_error&) {
        // The entries before the one of the wrong type stay listed.
        list_changed();
        throw;
    }
    list_changed();
}
