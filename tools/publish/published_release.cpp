/*
 * Turns a manifest's JSON into the files it names, and those into the tree paths that serve them.
 * published_release reads the members of one release; paths_named runs it on the manifest and on
 * the release inside its stage, and merges both into one set. Lookups of manifest members go
 * through a helper that answers null for what is absent, so a missing or mistyped member is
 * skipped or leaves its field empty.
 */
#include "published_release.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace {

using Json = nlohmann::json;

// Null is itself not an object, so nested calls fall through to null when any level is missing.
// The result refers into `object` or to the static null, so `object` must outlive it.
const Json& member(const Json& object, const char* key)
{
    static const Json none;
    if (!object.is_object())
        return none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

std::string lowercase(std::string text)
{
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<std::uintmax_t> signed_size(const Json& manifest, const char* group, const std::string& name)
{
    const Json& size = member(member(member(member(manifest, "blake2b"), group), name.c_str()), "size");
    return size.is_number_unsigned() ? std::optional<std::uintmax_t>(size.get<std::uintmax_t>()) : std::nullopt;
}

}  // namespace

std::optional<Json> read_json_object(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // With exceptions off, malformed text gives a discarded value, which ends as none just like an
    // array or a bare number.
    Json parsed = Json::parse(in, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

PublishedRelease published_release(const Json& manifest)
{
    PublishedRelease release;
    release.objects = member(manifest, "objects").is_object();
    for (const auto& [group, folder] : {std::pair<const char*, const char*>{"launcher", "files/"},
                                        std::pair<const char*, const char*>{"plugins", "plugins/"}}) {
        const Json& files = member(manifest, group);
        if (!files.is_object())
            continue;
        for (const auto& item : files.items())
            if (item.value().is_string())
                release.files.push_back({folder, item.key(), lowercase(item.value().get<std::string>()),
                                         signed_size(manifest, group, item.key())});
        // "chunked" holds names but the set holds digests, so each name is looked up in its group:
        // ["a.dll"] with {"a.dll": "AB12"} inserts "ab12". A name the group lacks is dropped.
        const Json& chunked = member(member(manifest, "chunked"), group);
        if (chunked.is_array())
            for (const auto& name : chunked)
                if (name.is_string() && files.contains(name.get<std::string>()) &&
                    files[name.get<std::string>()].is_string())
                    release.chunked.insert(lowercase(files[name.get<std::string>()].get<std::string>()));
    }
    const Json& additional = member(manifest, "additional");
    const Json& additional_objects = member(member(manifest, "objects"), "additional");
    // items() walks arrays and objects alike; only the value is used, as the file's name. Its
    // digest comes from "objects", or stays empty.
    if (additional.is_array() || additional.is_object()) {
        for (const auto& item : additional.items()) {
            if (!item.value().is_string())
                continue;
            const std::string name = item.value().get<std::string>();
            const Json& md5 = member(additional_objects, name.c_str());
            release.files.push_back(
                {"plugins/", name, md5.is_string() ? lowercase(md5.get<std::string>()) : std::string(),
                 signed_size(manifest, "additional", name)});
        }
    }
    const Json& updater = member(manifest, "updater");
    if (member(updater, "name").is_string() && member(updater, "md5").is_string()) {
        const Json& size = member(updater, "size");
        release.updater = PublishedFile{"updater/", member(updater, "name").get<std::string>(),
                                        lowercase(member(updater, "md5").get<std::string>()),
                                        size.is_number_unsigned() ? std::optional<std::uintmax_t>(size.get<std::uintmax_t>())
                                                                  : std::nullopt};
    }
    return release;
}

std::set<std::string> paths_named(const Json& manifest, const std::string& channel)
{
    std::set<std::string> paths;
    // Without a stage the second pointer leads to the null value, which the check below skips.
    for (const Json* release : {&manifest, &member(member(manifest, "stage"), "release")}) {
        if (!release->is_object())
            continue;
        const PublishedRelease named = published_release(*release);
        // An empty digest would give the bare path "objects/". The `objects` flag is not
        // consulted, so object paths are listed for a tree without objects too.
        for (const auto& file : named.files)
            if (!file.md5.empty())
                paths.insert("objects/" + file.md5);
        for (const auto& md5 : named.chunked)
            paths.insert("chunks/" + md5 + ".idx");
        if (named.updater) {
            paths.insert("objects/" + named.updater->md5);
            paths.insert("download/" + channel + "/updater/" + named.updater->name);
        }
    }
    return paths;
}
