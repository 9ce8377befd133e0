/*
 * Turns manifest text into a Manifest that owns copies of what it needs, so the JSON tree can go
 * once parse_manifest returns. The groups, the object switch and the offered build are read by one
 * function, used for the root and again for the release inside a stage; the claims and the stage
 * are taken from the root alone. A fault stays where it is found: a group records it in itself,
 * while the offer and the stage throw std::invalid_argument, whose text is stored beside the empty
 * result. Text that is not JSON, or has another kind of root, gives no manifest.
 */
#include "manifest/manifest.h"

#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>

#include "digest/md5.h"
#include "names/safe_name.h"

namespace {

using Json = nlohmann::json;

// The member `key` of `object`, or null when it has none.
const Json& member_or_null(const Json& object, const std::string& key)
{
    // Static because callers get a reference. Since a lookup in null gives null again, lookups can
    // be nested without a check at each level: with no "blake2b" at all, the group and then the
    // file inside it both come out null.
    static const Json none;
    if (!object.is_object())
        return none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

// What "blake2b" gives for the file `name` of a group (`strong`, its
// member of "blake2b").
std::optional<SignedContent> signed_content(const Json& strong, const std::string& name)
{
    const Json& entry = member_or_null(strong, name);
    const Json& digest = member_or_null(entry, "digest");
    const Json& size = member_or_null(entry, "size");
    // The library holds a non-negative whole number as unsigned, so 120 passes while -1, 120.0 and
    // "120" do not. Digest and size count only together: one without the other gives nothing.
    if (!digest.is_string() || !is_strong_digest_text(digest.get_ref<const std::string&>()) ||
        !size.is_number_unsigned())
        return std::nullopt;
    return SignedContent{digest.get<std::string>(), size.get<std::uint64_t>()};
}

// The names of `group` whose chunk index the publisher hosts; none when
// "chunked" says nothing usable (it only ever saves bandwidth).
std::set<std::string> chunk_indexed_names(const Json& manifest, const std::string& group)
{
    std::set<std::string> names;
    const Json& listed = member_or_null(member_or_null(manifest, "chunked"), group);
    if (listed.is_array())
        for (const auto& name : listed)
            if (name.is_string())
                names.insert(name.get<std::string>());
    return names;
}

// A group of names and MD5 texts ("launcher", "plugins").
ManifestGroup read_digest_group(const Json& manifest, const std::string& name, bool objects)
{
    ManifestGroup group;
    const Json& files = member_or_null(manifest, name);
    // A group that is absent or null is empty, not malformed, and stays bound because it lists
    // nothing that lacks a digest.
    if (files.is_null())
        return group;
    if (!files.is_object()) {
        group.malformed = "\"" + name + "\" is not an object";
        group.bound = false;
        return group;
    }
    const std::set<std::string> indexed = chunk_indexed_names(manifest, name);
    const Json& strong = member_or_null(member_or_null(manifest, "blake2b"), name);
    for (const auto& item : files.items()) {
        // Looked up before the malformed check, so that bound takes in every name, even those
        // after a fault. The entries stop at the fault, but the loop runs on for this.
        auto content = signed_content(strong, item.key());
        group.bound = group.bound && content;
        if (!group.malformed.empty())
            continue;
        if (!item.value().is_string()) {
            group.malformed = "\"" + name + "\": the digest of \"" + item.key() + "\" is not a text";
            continue;
        }
        ManifestEntry entry;
        entry.name = item.key();
        entry.md5 = item.value().get_ref<const std::string&>();
        entry.signed_content = std::move(content);
        // A digest that cannot go into an address leaves object empty without making the group
        // malformed; the entry keeps its text as given in md5.
        if (objects)
            entry.object = md5_for_address(*entry.md5);
        entry.chunk_indexed = indexed.count(entry.name) > 0;
        group.entries.push_back(std::move(entry));
    }
    return group;
}

// "additional": names in an array, or the values of an object.
ManifestGroup read_name_group(const Json& manifest, const std::string& name, bool objects)
{
    ManifestGroup group;
    const Json& files = member_or_null(manifest, name);
    if (files.is_null())
        return group;
    if (!files.is_array() && !files.is_object()) {
        group.malformed = "\"" + name + "\" is not a list";
        group.bound = false;
        return group;
    }
    const Json& listed_objects = member_or_null(member_or_null(manifest, "objects"), name);
    const Json& strong = member_or_null(member_or_null(manifest, "blake2b"), name);
    // For an array, items() gives the positions as keys, so the name is always taken from the
    // value: ["a.dll"] and {"x": "a.dll"} give the same entry.
    for (const auto& item : files.items()) {
        if (!item.value().is_string()) {
            group.malformed = "\"" + name + "\": an element is not a text";
            group.bound = false;
            break;
        }
        ManifestEntry entry;
        entry.name = item.value().get<std::string>();
        entry.signed_content = signed_content(strong, entry.name);
        group.bound = group.bound && entry.signed_content;
        // Here the MD5 comes from "objects", by group and then by file name, as the group itself
        // holds names and no digests. It sets the object alone; md5 stays empty.
        if (const Json& object = member_or_null(listed_objects, entry.name); objects && object.is_string())
            entry.object = md5_for_address(object.get<std::string>());
        group.entries.push_back(std::move(entry));
    }
    return group;
}

// Unlike member_or_null, a missing member is an error here. The message is worded to follow a
// mention of the offer, and ends up in offer_refused.
const Json& offer_member(const Json& offer, const char* key)
{
    const auto found = offer.find(key);
    if (found == offer.end())
        throw std::invalid_argument(std::string("its \"") + key + "\" is missing");
    return *found;
}

std::string offer_text(const Json& offer, const char* key)
{
    const Json& value = offer_member(offer, key);
    if (!value.is_string())
        throw std::invalid_argument(std::string("its \"") + key + "\" is not a text");
    return value.get<std::string>();
}

// The "updater" member. Throws std::invalid_argument, saying what is wrong,
// for one of another form (a name the updater refuses, a digest or version
// that is not one).
OfferedBuild read_offer(const Json& offer)
{
    if (!offer.is_object())
        throw std::invalid_argument("it is not an object");
    OfferedBuild build;
    build.name = offer_text(offer, "name");
    // A plain file name: it only ever goes into an address.
    if (!is_safe_name(build.name) || build.name.find_first_of("/\\") != std::string::npos)
        throw std::invalid_argument("its name is one the updater refuses");
    const auto md5 = md5_for_address(offer_text(offer, "md5"));
    if (!md5)
        throw std::invalid_argument("its MD5 is not one");
    build.md5 = *md5;
    const Json& size = offer_member(offer, "size");
    if (!size.is_number_unsigned())
        throw std::invalid_argument("its size is not one");
    build.size = size.get<std::uint64_t>();
    build.version = offer_text(offer, "version");
    if (!compare_versions(build.version, build.version))  // parses only as a version
        throw std::invalid_argument("its version is not one");
    // Optional, but once present it must be sound: null or a malformed digest refuses the whole
    // offer instead of counting as absent. It has no size of its own and takes the offer's.
    if (offer.contains("blake2b")) {
        const std::string strong = offer_text(offer, "blake2b");
        if (!is_strong_digest_text(strong))
            throw std::invalid_argument("its BLAKE2b is not one");
        build.signed_content = SignedContent{strong, build.size};
    }
    return build;
}

// A member of another type reads the same as a missing one, so the caller sees an empty claim in
// both cases.
std::optional<std::string> text_member(const Json& manifest, const char* key)
{
    const Json& value = member_or_null(manifest, key);
    return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

// The members one release is made of: its groups, objects and offered build.
Manifest read_release(const Json& parsed)
{
    Manifest manifest;
    // Set before the groups are read, since each of them needs it to decide whether to fill in the
    // object of its entries.
    manifest.objects = member_or_null(parsed, "objects").is_object();
    manifest.launcher = read_digest_group(parsed, "launcher", manifest.objects);
    manifest.plugins = read_digest_group(parsed, "plugins", manifest.objects);
    manifest.additional = read_name_group(parsed, "additional", manifest.objects);
    // Tests for presence, not for null: "updater": null is an offer of the wrong form and gets a
    // reason in offer_refused, while a missing one leaves both fields empty.
    if (parsed.is_object() && parsed.contains("updater")) {
        try {
            manifest.offered = read_offer(parsed.at("updater"));
        } catch (const std::invalid_argument& error) {
            manifest.offer_refused = error.what();
        }
    }
    return manifest;
}

// The "stage" member. Throws std::invalid_argument, saying what is wrong,
// for one of another form; a stage never holds another stage.
ReleaseStage read_stage(const Json& stage)
{
    if (!stage.is_object())
        throw std::invalid_argument("it is not an object");
    const Json& percent = member_or_null(stage, "percent");
    // The type is tested first because get() on a text would throw the library's own exception,
    // which the handler in parse_manifest does not catch. 1 and 99 pass; 0, 100 and 25.5 are
    // refused.
    if (!percent.is_number_unsigned() || percent.get<std::uint64_t>() < 1 || percent.get<std::uint64_t>() > 99)
        throw std::invalid_argument("its \"percent\" is not a whole number from 1 to 99");
    const Json& salt = member_or_null(stage, "salt");
    if (!salt.is_string() || salt.get_ref<const std::string&>().empty())
        throw std::invalid_argument("its \"salt\" is not a text");
    const Json& release = member_or_null(stage, "release");
    if (!release.is_object())
        throw std::invalid_argument("its \"release\" is not an object");
    ReleaseStage read;
    read.percent = static_cast<unsigned>(percent.get<std::uint64_t>());
    read.salt = salt.get<std::string>();
    // read_release does not look at "stage", so one nested in here is ignored and the depth stays
    // at one. A malformed group or refused offer inside is recorded in this release and does not
    // refuse the stage.
    read.release = std::make_shared<const Manifest>(read_release(release));
    return read;
}

}  // namespace

const ManifestGroup& Manifest::group(const std::string& name) const
{
    // Static, as the result is a reference that must outlive the call.
    static const ManifestGroup none;
    return name == "launcher" ? launcher : name == "plugins" ? plugins : name == "additional" ? additional : none;
}

bool Manifest::binds_every_file() const
{
    // Goes one level down at most, because a stage's release is read without a stage of its own.
    // The pointer needs no check: read_stage sets it in each stage it returns.
    return launcher.bound && plugins.bound && additional.bound && (!stage || stage->release->binds_every_file());
}

std::optional<Manifest> parse_manifest(const std::string& body)
{
    // The false turns exceptions off: a syntax error gives a discarded value, tested next, instead
    // of a throw.
    const Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_null()))
        return std::nullopt;
    Manifest manifest = read_release(parsed);
    manifest.channel = text_member(parsed, "channel");
    manifest.expires = text_member(parsed, "expires");
    // A serial that is negative, fractional or a text is left empty, as if it were not given.
    if (const Json& serial = member_or_null(parsed, "serial"); serial.is_number_unsigned())
        manifest.serial = serial.get<std::uint64_t>();
    if (parsed.is_object() && parsed.contains("stage")) {
        try {
            // If this throws, stage stays empty and the release already read from the root remains
            // usable.
            manifest.stage = read_stage(parsed.at("stage"));
        } catch (const std::invalid_argument& error) {
            manifest.stage_refused = error.what();
        }
    }
    return manifest;
}
