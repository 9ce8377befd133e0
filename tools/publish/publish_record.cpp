/*
 * Keeps, for each channel, the list of paths that each publish named, and works out from it which
 * files of the tree can go. record_publish appends to the record before the new manifest appears;
 * prunable_files gathers the paths still needed and subtracts them from what lies on disk;
 * prune_tree deletes that difference and then shortens the record. The state they share is the
 * record file, read and checked anew by each call and replaced by rename. The flag "whole" decides
 * whether a short record can be relied on.
 */
#include "publish_record.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "published_release.h"
#include "release_scan.h"

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

// Checks the shape that the rest of this code indexes without further tests. An empty object
// passes: it is a record with no channels yet.
bool is_record(const Json& record)
{
    for (const auto& [channel, entry] : record.items()) {
        // Each contains() must come before the [] on the same key, since [] on a const object
        // requires that the key exists.
        if (!entry.is_object() || !entry.contains("whole") || !entry["whole"].is_boolean() ||
            !entry.contains("publishes") || !entry["publishes"].is_array())
            return false;
        for (const auto& publish : entry["publishes"]) {
            if (!publish.is_object() || !publish.contains("paths") || !publish["paths"].is_array())
                return false;
            for (const auto& path : publish["paths"])
                if (!path.is_string())
                    return false;
        }
    }
    return true;
}

// {CHANNEL: {"whole": BOOL, "publishes": [{"paths": [PATH...]}...]}},
// oldest publish first. "whole": the record holds every publish of the
// channel whose files may still be in the tree (there was none before it,
// or a prune removed what those before it named). A record that is not one stops the publisher: what
// it would prune by it could be what clients still need.
Json read_record(const fs::path& output)
{
    const fs::path path = output / publish_record_name;
    // No file yet means nothing has been recorded, which is valid; a file that cannot be
    // understood is not treated that way.
    if (!fs::exists(path))
        return Json::object();
    auto record = read_json_object(path);
    if (!record || !is_record(*record))
        throw std::runtime_error(path.string() + " is not a record this tool wrote: move it away to go on");
    return *record;
}

void write_record(const fs::path& output, const Json& record)
{
    const fs::path path = output / publish_record_name;
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << record.dump(1) << "\n";
        // Closing flushes what is still buffered, so a full disk shows in the stream's state here,
        // before the rename, and the old record stays as it was.
        out.close();
        if (!out)
            throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, path);
}

}  // namespace

std::vector<std::string> published_channels(const fs::path& output)
{
    std::vector<std::string> channels;
    std::error_code error;
    // With the error code, a tree that has no "files" folder yet gives an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(output / "files", error))
        if (entry.is_directory() && fs::exists(entry.path() / "index.json"))
            channels.push_back(entry.path().filename().u8string());
    std::sort(channels.begin(), channels.end());
    return channels;
}

namespace {

// Every file that pruning may remove: objects, chunk indexes, offered
// builds.
std::map<std::string, std::uintmax_t> prune_candidates(const fs::path& output)
{
    std::map<std::string, std::uintmax_t> found;
    std::error_code error;
    // Keys are built with '/' and relative to the tree, the form in which the paths to keep are
    // compared with them; a key in any other form would never match and its file would count as
    // unused. An empty `ending` accepts each regular file, while ".idx" passes over an "X.idx.tmp"
    // still being written.
    const auto add_files = [&](const fs::path& folder, const std::string& prefix, const std::string& ending) {
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().u8string();
            if (entry.is_regular_file() && name.size() >= ending.size() &&
                name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
                found[prefix + name] = entry.file_size();
        }
    };
    add_files(output / "objects", "objects/", "");
    add_files(output / "chunks", "chunks/", ".idx");
    for (const auto& channel : fs::directory_iterator(output / "download", error))
        if (channel.is_directory())
            add_files(channel.path() / "updater", "download/" + channel.path().filename().u8string() + "/updater/",
                      "");
    return found;
}

}  // namespace

void check_record(const fs::path& output)
{
    read_record(output);
}

void record_publish(const fs::path& output, const std::string& channel, const std::string& manifest)
{
    Json record = read_record(output);
    // For a channel not recorded before, [] inserts a null, which the next test takes as the sign
    // to start its entry.
    Json& entry = record[channel];
    if (!entry.is_object()) {
        // Without a manifest in place this is the channel's first publish, so the record reaches
        // back to the start. That holds only because the caller writes index.json afterwards; in
        // the other order a first publish would be marked as not whole.
        entry = {{"whole", !fs::exists(output / "files" / channel / "index.json")},
                 {"publishes", Json::array()}};
    }
    const auto named = paths_named(Json::parse(manifest), channel);
    entry["publishes"].push_back({{"paths", named}});
    write_record(output, record);
}

std::vector<PrunableFile> prunable_files(const fs::path& output, unsigned keep)
{
    // A publish under way has written files its record does not name yet.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(output, error))
        if (entry.path().filename().u8string().rfind(".staging-", 0) == 0)
            throw ReleaseError(entry.path().string() + ": a publish is under way (or one that failed left this; "
                                                       "remove it once none runs)\n");
    const Json record = read_record(output);
    std::set<std::string> kept;
    std::string unknown;
    for (const auto& channel : published_channels(output)) {
        // Whatever wrote it, the manifest served now is kept.
        if (const auto manifest = read_json_object(output / "files" / channel / "index.json"))
            for (const auto& path : paths_named(*manifest, channel))
                kept.insert(path);
        // Null for a channel that has a manifest but was never recorded; it then counts as 0
        // publishes and not whole.
        const Json* entry = record.contains(channel) ? &record[channel] : nullptr;
        const std::size_t recorded = entry ? (*entry)["publishes"].size() : 0;
        // With keep = 3 and 2 publishes recorded, a whole record is enough, as there are no older
        // files to miss. One that is not whole is refused, because the third publish back is
        // unknown.
        if (recorded < keep && !(entry && (*entry)["whole"].get<bool>()))
            unknown += "channel " + channel + ": " + std::to_string(recorded) +
                       " publishes recorded, fewer than the " + std::to_string(keep) +
                       " to keep, and manifests published before the record began may name more; publish "
                       "again, or keep fewer\n";
    }
    if (!unknown.empty())
        throw ReleaseError(unknown);
    // Goes over the channels of the record, not those with a manifest, so a channel whose
    // index.json is gone still keeps its last publishes' files.
    for (const auto& [channel, entry] : record.items()) {
        const Json& publishes = entry["publishes"];
        // The sizes are unsigned, so the comparison guards the subtraction. With 5 publishes and
        // keep = 3, `from` is 2 and publishes 2, 3 and 4 are kept.
        const std::size_t from = publishes.size() > keep ? publishes.size() - keep : 0;
        for (std::size_t k = from; k < publishes.size(); ++k)
            for (const auto& path : publishes[k]["paths"])
                kept.insert(path.get<std::string>());
    }
    std::vector<PrunableFile> prunable;
    // An object or index shared by several channels stays as long as one of them names it. The
    // map's order gives the result sorted by path.
    for (const auto& [path, size] : prune_candidates(output))
        if (kept.count(path) == 0)
            prunable.push_back({path, size});
    return prunable;
}

void prune_tree(const fs::path& output, unsigned keep, const std::vector<PrunableFile>& files)
{
    // Files go before the record is shortened: if a removal throws, the record still lists the
    // older publishes and the prune can be run again. A file already gone is no error to remove().
    for (const auto& file : files)
        fs::remove(output / fs::u8path(file.path));
    // Everything the older publishes alone named is gone now: they need no
    // record, and the record is whole.
    Json record = read_record(output);
    for (auto& [channel, entry] : record.items()) {
        Json& publishes = entry["publishes"];
        // With 5 publishes and keep = 3 this erases the first two, the oldest. `keep` must be the
        // one `files` was computed with, or the record would no longer match what was removed.
        if (publishes.size() > keep)
            publishes.erase(publishes.begin(), publishes.end() - static_cast<std::ptrdiff_t>(keep));
        entry["whole"] = true;
    }
    write_record(output, record);
}
