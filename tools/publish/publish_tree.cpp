#include "publish_tree.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>

#include "delta/content_chunks.h"
#include "digest/largest_first.h"
#include "exe_version.h"
#include "gzip_text.h"
#include "names/safe_name.h"
#include "publish_objects.h"
#include "publish_record.h"
#include "published_release.h"
#include "release_digest.h"
#include "staged_copy.h"
#include "trust/manifest_signature.h"
#include "trust/utc_time.h"

namespace fs = std::filesystem;

namespace {

fs::path download_path(const fs::path& output, const std::string& channel, const ReleaseFile& file)
{
    return output / "download" / channel / fs::u8path(file.folder + file.name);
}

// Puts the file at `first` and digests it (and cuts it into `chunks`, when
// given); `others` get hard links where the filesystem allows, copies
// elsewhere. Every file is made at `staging` and renamed into place: a
// server that serves the tree meanwhile gives the old bytes or the new
// ones, whole, and a file that other names share (a hard link of an
// earlier publish) is never written through.
FileDigests place_and_digest(const ReleaseFile& file, const fs::path& first, const std::vector<fs::path>& others,
                             PublishMode mode, std::vector<Chunk>* chunks, bool strong, const fs::path& staging)
{
    fs::create_directories(first.parent_path());
    // A leftover at this name may be a link of a served file: never write
    // through it.
    fs::remove(staging);
    bool linked = false;
    if (mode == PublishMode::hard_link) {
        std::error_code error;
        fs::create_hard_link(file.source, staging, error);
        linked = !error;
    }
    const FileDigests digest = digest_release_file(file, linked ? nullptr : &staging, chunks, strong);
    fs::rename(staging, first);
    for (const fs::path& other : others) {
        fs::create_directories(other.parent_path());
        put_in_place(first, other, staging);
    }
    return digest;
}

// Writes `content` as `path` by way of a temporary file and a rename; with
// `not_before`, the file's modification time is at least that when it
// appears.
void write_atomically(const fs::path& path, const std::string& content,
                      std::optional<fs::file_time_type> not_before = std::nullopt)
{
    fs::create_directories(path.parent_path());
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        if (!out)
            throw std::runtime_error("cannot write " + temporary.string());
    }
    if (not_before && fs::last_write_time(temporary) < *not_before)
        fs::last_write_time(temporary, *not_before);
    fs::rename(temporary, path);
}

std::string read_whole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return in ? bytes : std::string();
}

// Writes a channel's manifest: index.json.gz for servers that send it
// compressed, then index.json. Each file's modification time moves on when
// its bytes change, even within the second of the last publish: servers
// derive their validators (ETag, Last-Modified) from it, and a client that
// holds the last manifest would otherwise be told the new one is the same.
void write_manifest(const fs::path& folder, const std::string& text)
{
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"index.json.gz", gzip_text(text)},
                                      std::pair<std::string, std::string>{"index.json", text}}) {
        const fs::path path = folder / name;
        std::error_code error;
        const auto before = fs::last_write_time(path, error);
        const bool existed = !error;
        if (!existed) {
            write_atomically(path, bytes);
        } else if (read_whole(path) != bytes) {  // unchanged: clients holding it keep holding it
            write_atomically(path, bytes, before + std::chrono::seconds(1));
        }
    }
}

// The serial of the signed manifest already published for the channel;
// none when there is none (or it has no serial).
std::optional<std::uint64_t> published_serial(const fs::path& manifest_path)
{
    const auto previous = read_json_object(manifest_path);
    if (previous && previous->contains("serial") && (*previous)["serial"].is_number_unsigned())
        return (*previous)["serial"].get<std::uint64_t>();
    return std::nullopt;
}

// The serial a channel's new manifest gets (see ManifestSigning::serial).
std::uint64_t serial_for(const ManifestSigning& signing, const fs::path& manifest_path)
{
    const auto previous = published_serial(manifest_path);
    if (signing.serial) {
        if (previous && *signing.serial < *previous)
            throw std::runtime_error("serial " + std::to_string(*signing.serial) + " is below the serial " +
                                     std::to_string(*previous) + " already published in " +
                                     manifest_path.string() + ": clients would refuse it");
        return *signing.serial;
    }
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(signing.now, 0));
    return previous && *previous >= now ? *previous + 1 : std::max<std::uint64_t>(now, 1);
}

// The member "blake2b": the strong digest and size of every file of
// `files` (`strong` in the same order), by group.
nlohmann::json strong_member(const std::vector<ReleaseFile>& files, const std::vector<std::string>& strong)
{
    nlohmann::json bound = {{"launcher", nlohmann::json::object()},
                            {"plugins", nlohmann::json::object()},
                            {"additional", nlohmann::json::object()}};
    for (std::size_t k = 0; k < files.size(); ++k)
        bound[files[k].group][files[k].name] = {{"digest", strong[k]}, {"size", files[k].size}};
    return bound;
}

void add_claims(nlohmann::json& manifest, const std::string& channel, std::uint64_t serial, std::int64_t expires)
{
    manifest["channel"] = channel;
    manifest["serial"] = serial;
    manifest["expires"] = format_utc(expires);
}

}  // namespace

std::string make_signed_manifest(const std::string& manifest, const std::string& channel, std::uint64_t serial,
                                 std::int64_t expires, const std::vector<ReleaseFile>& files,
                                 const std::vector<std::string>& strong)
{
    nlohmann::json signed_form = nlohmann::json::parse(manifest);
    add_claims(signed_form, channel, serial, expires);
    signed_form["blake2b"] = strong_member(files, strong);
    return signed_form.dump(2) + "\n";
}

nlohmann::json make_staged_manifest(const nlohmann::json& published, const std::string& release, unsigned percent,
                                    const nlohmann::json* strong)
{
    nlohmann::json staged = published;
    for (const char* replaced : {"stage", "channel", "serial", "expires"})
        staged.erase(replaced);
    nlohmann::json offered = nlohmann::json::parse(release);
    if (strong)
        offered["blake2b"] = *strong;
    // The same release gives the same salt: widening its stage keeps every
    // installation that had taken it.
    staged["stage"] = {{"percent", percent}, {"salt", manifest_sha256(release)}, {"release", std::move(offered)}};
    return staged;
}

std::string make_manifest(const std::vector<ReleaseFile>& files, const std::vector<std::string>& digests,
                          const std::vector<bool>& chunked, bool objects)
{
    nlohmann::json manifest = {{"launcher", nlohmann::json::object()},
                               {"plugins", nlohmann::json::object()},
                               {"additional", nlohmann::json::array()}};
    std::vector<std::string> additional;
    nlohmann::json additional_objects = nlohmann::json::object();
    std::map<std::string, std::vector<std::string>> with_index;
    for (std::size_t k = 0; k < files.size(); ++k) {
        if (files[k].group == "additional") {
            additional.push_back(files[k].name);
            additional_objects[files[k].name] = digests[k];
        } else {
            manifest[files[k].group][files[k].name] = digests[k];
        }
        if (k < chunked.size() && chunked[k])
            with_index[files[k].group].push_back(files[k].name);
    }
    std::sort(additional.begin(), additional.end());
    manifest["additional"] = additional;
    if (!chunked.empty()) {
        for (auto& [group, names] : with_index)
            std::sort(names.begin(), names.end());
        manifest["chunked"] = with_index;
    }
    // The other groups' objects are found by the digests they list.
    if (objects)
        manifest["objects"] = {{"additional", std::move(additional_objects)}};
    return manifest.dump(2) + "\n";
}

UpdaterBuild read_updater_build(const fs::path& path)
{
    const std::string bytes = read_whole(path);
    if (bytes.empty())
        throw ReleaseError(path.string() + ": cannot be read, or is empty\n");
    const auto version = exe_file_version(bytes);
    if (!version)
        throw ReleaseError(path.string() + ": no version resource, so clients could not tell its version\n");
    const std::string name = path.filename().u8string();
    if (!is_safe_name(name) || name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        throw ReleaseError(path.string() + ": a name the updater refuses\n");
    return {path, name, to_text(*version)};
}

bool wants_chunk_index(const ReleaseFile& file)
{
    return file.group != "additional" && file.size >= chunk_index_min_size;
}

namespace {

// The manifest each channel has now, which a stage keeps for the
// installations outside it; throws ReleaseError where there is none, or
// signed clients could not use it.
std::vector<nlohmann::json> releases_before_stage(const fs::path& output, const std::vector<std::string>& channels,
                                                  bool signing)
{
    std::vector<nlohmann::json> published;
    std::string refused;
    for (const auto& channel : channels) {
        const fs::path path = output / "files" / channel / "index.json";
        auto manifest = read_json_object(path);
        if (!manifest)
            refused += path.string() + ": no release published before, to keep the others on: publish one "
                                       "without --stage first\n";
        else if (signing && !manifest->contains("blake2b"))
            refused += path.string() + ": the release before is not signed, so signed builds outside the stage "
                                       "would refuse it: publish it with --sign first\n";
        else
            published.push_back(std::move(*manifest));
    }
    if (!refused.empty())
        throw ReleaseError(refused);
    return published;
}

}  // namespace

PublishReport publish_tree(const std::vector<ReleaseFile>& files, const fs::path& output,
                           const std::vector<std::string>& channels, const PublishOptions& options)
{
    const ManifestSigning* const signing = options.signing;
    // Every client would refuse it, and the publish would still exit 0.
    if (signing && signing->expires <= signing->now)
        throw std::runtime_error("the manifests would expire at " + format_utc(signing->expires) +
                                 ", not after the publishing time " + format_utc(signing->now) +
                                 ": clients would refuse them");
    check_record(output);
    const bool staged = options.stage.has_value();
    // download/ keeps serving the release before, to the builds that know
    // no stages: a staged release is served as objects alone.
    const bool objects = options.objects || staged;
    const std::vector<nlohmann::json> before =
        staged ? releases_before_stage(output, channels, signing != nullptr) : std::vector<nlohmann::json>();
    const bool chunk_indexes = options.chunk_indexes;
    std::vector<FileDigests> digests(files.size());
    std::vector<std::vector<Chunk>> chunks(files.size());
    std::vector<bool> chunked(chunk_indexes ? files.size() : 0, false);
    std::vector<std::uintmax_t> sizes;
    sizes.reserve(files.size());
    for (std::size_t k = 0; k < files.size(); ++k) {
        sizes.push_back(files[k].size);
        if (chunk_indexes)
            chunked[k] = wants_chunk_index(files[k]);
    }
    // Files are made here and renamed into place, under names no release
    // file can collide with.
    const StagingFolder staging_folder(output);
    const fs::path& staging = staging_folder.path();
    // Where each file is placed: each channel's download tree, or for a
    // stage a copy in the staging folder that the object is made of.
    const auto places = [&](const ReleaseFile& file, const std::string& tag) {
        std::pair<fs::path, std::vector<fs::path>> where;
        if (staged) {
            where.first = staging / ("placed-" + tag);
            return where;
        }
        where.first = download_path(output, channels.front(), file);
        for (std::size_t k = 1; k < channels.size(); ++k)
            where.second.push_back(download_path(output, channels[k], file));
        return where;
    };
    // Objects need the strong digest too, to tell bytes apart that share an MD5.
    const bool strong = signing != nullptr || objects;
    std::vector<fs::path> copies(files.size());
    run_largest_first(sizes, options.jobs, [&](std::size_t k) {
        const auto [first, others] = places(files[k], std::to_string(k));
        digests[k] = place_and_digest(files[k], first, others, options.mode,
                                      chunk_indexes && chunked[k] ? &chunks[k] : nullptr, strong,
                                      staging / std::to_string(k));
        copies[k] = first;
    });
    // The updater's program goes with the files, beside their folders.
    std::optional<ReleaseFile> updater_file;
    FileDigests updater_digests;
    if (options.updater) {
        updater_file = ReleaseFile{"updater", "updater/", options.updater->name, options.updater->path,
                                   fs::file_size(options.updater->path)};
        const auto [first, others] = places(*updater_file, "updater");
        updater_digests =
            place_and_digest(*updater_file, first, others, options.mode, nullptr, true, staging / "updater");
        copies.push_back(first);
    }
    if (objects) {
        std::vector<ReleaseFile> all = files;
        std::vector<FileDigests> all_digests = digests;
        if (updater_file) {
            all.push_back(*updater_file);
            all_digests.push_back(updater_digests);
        }
        // Objects never change once written: not links of the release's own
        // files, which --link leaves open to changes in place.
        write_objects(all, all_digests, copies, output, options.jobs, staging,
                      options.mode != PublishMode::hard_link);
    }
    // Indexes are addressed by the file's digest: shared by every channel
    // and release that has the file, and never changed once written.
    for (std::size_t k = 0; k < chunked.size(); ++k) {
        if (chunked[k]) {
            ChunkIndex index;
            index.file_size = files[k].size;
            index.chunks = std::move(chunks[k]);
            write_atomically(output / "chunks" / (digests[k].md5 + ".idx"), encode_chunk_index(index));
        }
    }

    std::vector<std::string> md5s;
    std::vector<std::string> strongs;
    for (auto& digest : digests) {
        md5s.push_back(std::move(digest.md5));
        strongs.push_back(std::move(digest.strong));
    }
    std::string manifest = make_manifest(files, md5s, chunked, objects);
    if (updater_file) {
        nlohmann::json with_updater = nlohmann::json::parse(manifest);
        nlohmann::json& updater = with_updater["updater"];
        updater = {{"name", updater_file->name},
                   {"md5", updater_digests.md5},
                   {"size", updater_file->size},
                   {"version", options.updater->version}};
        if (signing)
            updater["blake2b"] = updater_digests.strong;
        manifest = with_updater.dump(2) + "\n";
    }
    const nlohmann::json bound = signing ? strong_member(files, strongs) : nlohmann::json();
    for (std::size_t c = 0; c < channels.size(); ++c) {
        const std::string& channel = channels[c];
        const fs::path folder = output / "files" / channel;
        std::string text = manifest;
        if (staged || signing) {
            nlohmann::json document = nlohmann::json::parse(manifest);
            if (staged)
                document = make_staged_manifest(before[c], manifest, *options.stage, signing ? &bound : nullptr);
            else
                document["blake2b"] = bound;
            if (signing)
                add_claims(document, channel, serial_for(*signing, folder / "index.json"), signing->expires);
            text = document.dump(2) + "\n";
        }
        // Before the manifest: whatever it names is never pruned while it
        // may be among the last publishes.
        record_publish(output, channel, text);
        if (signing) {
            // The signature first: it is found by the manifest's bytes, so it
            // must be there before the manifest can be fetched.
            write_atomically(folder / signature_name(text), signing->key->sign(text));
        }
        write_manifest(folder, text);
    }

    PublishReport report;
    for (const auto& file : files) {
        report.bytes += file.size;
        if (file.group == "launcher")
            ++report.launcher_files;
        else if (file.group == "plugins")
            ++report.plugin_files;
        else
            ++report.additional_files;
    }
    return report;
}
