/*
 * Builds a text report on a published tree without changing it. tree_status takes the channels
 * from published_channels, describes each from its manifest, counts the object store, and then
 * asks prunable_files what a prune would remove, deleting nothing. Manifests are read leniently:
 * an absent member shows as null or as a phrase in the line, so an odd manifest does not stop the
 * report on the other parts.
 */
#include "publish_status.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include "publish_objects.h"
#include "publish_record.h"
#include "published_release.h"
#include "release_scan.h"

namespace fs = std::filesystem;

namespace {

std::uintmax_t size_on_disk(const fs::path& path)
{
    std::error_code error;
    const auto size = fs::file_size(path, error);
    // On an error file_size returns the largest uintmax_t, which would wreck the sum it is added
    // to, so a file that cannot be sized counts as 0.
    return error ? 0 : size;
}

// "7 files, 12345 bytes" for a release, sizes from the manifest where it
// gives them, else from the files the tree serves.
std::string describe_release(const PublishedRelease& release, const fs::path& output, const std::string& channel)
{
    std::uintmax_t bytes = 0;
    std::size_t missing = 0;
    for (const auto& file : release.files) {
        std::uintmax_t size = file.size.value_or(0);
        if (!file.size) {
            const fs::path object = object_path(output, file.md5);
            // A release with objects is looked up by MD5, because a staged one is not placed in
            // download/, which goes on serving the release before it. Without objects, or without
            // an MD5, the file's place in the channel's download folder is used.
            size = release.objects && !file.md5.empty()
                       ? size_on_disk(object)
                       : size_on_disk(output / "download" / channel / fs::u8path(file.folder + file.name));
        }
        bytes += size;
        missing += size == 0 ? 1 : 0;
    }
    std::string text = std::to_string(release.files.size()) + " files, " + std::to_string(bytes) + " bytes";
    if (missing > 0)
        text += " (" + std::to_string(missing) + " not in the tree)";
    if (release.updater)
        text += ", offers the updater " + release.updater->name;
    return text;
}

// The member `key` of `object`, or null.
const nlohmann::json& member(const nlohmann::json& object, const char* key)
{
    // Static because a reference to it is returned. The other result points into `object`, so
    // callers must keep that alive while they use it.
    static const nlohmann::json none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

std::string describe_channel(const fs::path& output, const std::string& channel)
{
    const auto read = read_json_object(output / "files" / channel / "index.json");
    if (!read)
        return channel + ": the manifest is not a JSON object\n";
    // Only a reference: `read` owns the document and has to outlive each member taken from it
    // below.
    const nlohmann::json& manifest = *read;
    std::ostringstream text;
    text << channel << ": ";
    const nlohmann::json& serial = member(manifest, "serial");
    const nlohmann::json& expires = member(manifest, "expires");
    // The serial is what marks a manifest as signed here; the signature itself is not checked.
    if (serial.is_null())
        text << "unsigned, ";
    else
        text << "serial " << serial.dump() << ", expires " << (expires.is_string() ? expires.dump() : "(not said)")
             << ", ";
    text << describe_release(published_release(manifest), output, channel) << "\n";
    const nlohmann::json& stage = member(manifest, "stage");
    if (stage.is_object()) {
        const nlohmann::json& release = member(stage, "release");
        // dump() prints a value of any type, so a stage without a percent shows "null" instead of
        // throwing.
        text << "  stage: " << member(stage, "percent").dump() << " % of the installations take "
             << describe_release(published_release(release.is_object() ? release : nlohmann::json::object()),
                                 output, channel)
             << "; the others the release above\n";
    }
    return text.str();
}

}  // namespace

std::string tree_status(const fs::path& output, unsigned keep)
{
    std::ostringstream text;
    const auto channels = published_channels(output);
    if (channels.empty())
        text << "no channel published in " << output.string() << "\n";
    for (const auto& channel : channels)
        text << describe_channel(output, channel);
    std::size_t objects = 0;
    std::uintmax_t object_bytes = 0;
    std::error_code error;
    // Before the first object is published the folder may not exist; the error code then makes the
    // loop run zero times and the report says 0 objects.
    for (const auto& entry : fs::directory_iterator(output / objects_folder, error)) {
        if (entry.is_regular_file()) {
            ++objects;
            object_bytes += entry.file_size();
        }
    }
    text << "objects: " << objects << ", " << object_bytes << " bytes\n";
    // The same calculation a real prune starts from, so its refusals apply here too. They become
    // part of the report, because not knowing what is unused is an answer as well.
    try {
        std::uintmax_t freed = 0;
        const auto prunable = prunable_files(output, keep);
        for (const auto& file : prunable)
            freed += file.size;
        text << "prune --keep " << keep << " would remove " << prunable.size() << " files, " << freed << " bytes\n";
    } catch (const ReleaseError& why) {
        // No line end is added after what(): the messages prunable_files throws already end with
        // one.
        text << "prune --keep " << keep << " cannot tell what is unused:\n" << why.what();
    }
    return text.str();
}
