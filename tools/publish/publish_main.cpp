// tessel-publish: turns a release folder into the static tree an update
// server hosts for Tessel Updater.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "publish_record.h"
#include "publish_status.h"
#include "publish_tree.h"
#include "release_scan.h"

namespace {

namespace fs = std::filesystem;

// Printed as it stands by --help. The defaults it names are set in code further down (30 days and
// the two channels for a publish, 3 for status --keep), as are the ranges and exit codes, so a
// change there needs one here.
const char* const usage = R"(Usage: tessel-publish [OPTIONS] RELEASE OUTPUT
       tessel-publish keygen SECRET_FILE
       tessel-publish prune --keep N [--dry-run] OUTPUT
       tessel-publish status [--keep N] OUTPUT

Turns a release folder into the static tree an update server hosts for
Tessel Updater.

RELEASE is laid out like an installation: files/ holds the "launcher" group
(installed into files/), plugins/ the "plugins" group (installed into
plugins/). Plugin files named with --additional form the "additional" group
instead: installed when missing, then left alone (settings the user edits).

OUTPUT receives, for each channel:
  files/CHANNEL/index.json       the manifest; serve it as the index document
                                 of the address files/CHANNEL/
  files/CHANNEL/signatures/H.sig with --sign: the signature of the manifest
                                 whose SHA-256 is H (written first; keep the
                                 older ones a while for clients that fetched
                                 an older manifest)
  download/CHANNEL/FOLDER/NAME   every file of the release
  download/CHANNEL/updater/NAME  with --updater: the updater's program
  chunks/MD5.idx                 with --chunks: the chunk index of the file
                                 whose MD5 is MD5 (shared by all channels)
  objects/MD5                    with --objects: the bytes of every file whose
                                 MD5 is MD5 (shared by all channels and
                                 releases; never changed once written)

Everything is written before the manifests, each manifest last: a server
never offers a manifest whose files are not there. Copy a tree to a host in
the same order (objects/, chunks/ and download/ first, files/ last).

Every publish is recorded in OUTPUT/tessel-publish-record.json (what its
manifests name; not for the server). prune removes the objects, chunk
indexes and offered updater builds that no manifest of the last N publishes
of any channel names, stages included, and nothing else; --dry-run lists
them with their sizes instead. status shows, per channel, the serial, the
expiry, the release's files and bytes and a stage with its share; the
object store's count and bytes; and what prune --keep N (default 3) would
remove.

keygen makes a new signing key, writes its secret to SECRET_FILE (readable
by you only; an existing file is never replaced) and prints the public key
for the build setting TESSEL_TRUSTED_KEYS. Keep SECRET_FILE off the server.

Options:
  -c, --channel NAME        publish for this channel (repeatable;
                            default: win10 and win7)
  -a, --additional NAME     a file of plugins/ that belongs to "additional"
                            (repeatable; NAME relative to plugins/)
      --additional-list F   read additional names from F, one per line
  -j, --jobs N              threads that copy and digest (default: all cores)
  -l, --link                hard-link the release's files into OUTPUT instead
                            of copying them, where both are on one
                            filesystem (copies elsewhere): much faster, but
                            the release's files must then never be changed
                            in place, or clients get bytes that no longer
                            match the manifest (and refuse them)
      --sign SECRET_FILE    sign each channel's manifest with this key; the
                            manifest then also names its channel, a serial,
                            an expiry time, and the BLAKE2b-256 digest and
                            size of every file
      --serial N            the manifests' serial (default: the publishing
                            time in seconds, or one more than the serial
                            already published for the channel when that is
                            higher; a serial below the published one is
                            refused, since clients would refuse it)
      --expires-in DAYS     the manifests expire that many days from now
                            (default 30), by this machine's clock: an
                            expiry or a serial must never come from a
                            reproducible build's SOURCE_DATE_EPOCH
      --chunks              write a chunk index for every launcher and plugins
                            file of 1 MiB or more (chunks/MD5.idx), so that
                            clients fetch only the parts of a file that
                            changed
      --objects             also write every file as an object addressed by
                            its content, and say so in the manifests:
                            clients that know objects fetch those, which
                            caches may keep for ever, so a publish never
                            meets stale copies in a CDN (older clients keep
                            using download/). Objects already in OUTPUT are
                            read once to prove they hold the same bytes; two
                            different files with one MD5 are refused
      --updater PATH        offer this build of the updater (its
                            tessel-updater.exe) to the installed copies:
                            served at download/CHANNEL/updater/NAME (and as
                            an object), named in the manifests with its MD5,
                            size and the file version of its version
                            resource (and with --sign its strong digest)
      --stage PERCENT       publish the release to PERCENT (1 to 99) of the
                            installations only; the others, and builds that
                            know no stages, keep the release each channel has
                            now (which must be there). Publish again with
                            another PERCENT to widen it, without --stage to
                            make a release everyone's (this one: complete
                            the stage; the one before: halt it). Written as
                            objects alone; download/ is left as it is
  -q, --quiet               print only errors
  -h, --help                show this help and exit
      --version             show the version and exit

Exit status: 0 published, 1 the release cannot be published as it is,
2 wrong usage.
)";

// What parse makes of a publish command line. Paths stay as the text that was given; main converts
// those of the key and the updater when it opens them.
struct Options {
    std::string release;
    std::string output;
    std::string secret_key;
    // Empty when --serial was not given; 0 is a serial one may ask for, so it cannot stand for
    // "none".
    std::optional<std::uint64_t> serial;
    std::int64_t expires_in_days = 30;
    // Set by --serial and --expires-in. The values alone would not tell: "--expires-in 30" equals
    // the default, yet without --sign it must be refused.
    bool signing_options = false;
    bool chunks = false;
    bool objects = false;
    // Empty for a release that goes to everyone.
    std::optional<unsigned> stage;
    std::string updater;
    std::vector<std::string> channels;
    // A set, so a name given both with --additional and in a list file counts once.
    std::set<std::string> additional;
    // 0 stands for "not given" until parse puts the number of cores here; --jobs itself refuses 0.
    unsigned jobs = 0;
    bool quiet = false;
    PublishMode mode = PublishMode::copy;
};

// Ends the process with status 2. The calls all come while arguments are being checked, before a
// key, a tree or a manifest is touched. Being noreturn, it lets callers go on as if the check had
// passed.
[[noreturn]] void usage_error(const std::string& message)
{
    std::fprintf(stderr, "tessel-publish: %s\nTry 'tessel-publish --help'.\n", message.c_str());
    std::exit(2);
}

// Adds to the names already there, so --additional and several lists can be mixed in any order.
void read_additional_list(const std::string& path, std::set<std::string>& names)
{
    std::ifstream in(path);
    if (!in)
        usage_error("cannot read " + path);
    for (std::string line; std::getline(in, line);) {
        // getline takes off the '\n' alone. A list with Windows line ends, read on another system,
        // would otherwise give names that end in '\r'.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            names.insert(line);
    }
}

// Reads the arguments from left to right, options and paths in any order, and checks what depends
// on several of them after the loop. It returns only for a usable command line; help, version and
// errors exit from inside.
Options parse(int argc, char** argv)
{
    Options options;
    std::vector<std::string> positional;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        // Takes the next argument as the option's value and moves k past it, so the loop does not
        // read it again. It is taken even when it begins with '-': in "--sign --chunks" the secret
        // file is "--chunks". The form "--jobs=4" is not known.
        const auto value = [&]() -> std::string {
            if (k + 1 >= argc)
                usage_error(arg + " needs a value");
            return argv[++k];
        };
        if (arg == "-h" || arg == "--help") {
            // Acts at once: an error in an earlier argument is reported instead, and later
            // arguments are not looked at.
            std::fputs(usage, stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::puts("tessel-publish " TESSEL_VERSION);
            std::exit(0);
        } else if (arg == "-c" || arg == "--channel") {
            const std::string channel = value();
            // The name becomes one folder level in OUTPUT. A letter or digit must come first and
            // no slash is allowed, so "win10" and "beta-2.1" pass, while "..", "a/b" and an empty
            // name do not.
            if (!std::regex_match(channel, std::regex("[A-Za-z0-9][A-Za-z0-9._-]*")))
                usage_error("a channel is a name like win10, not '" + channel + "'");
            options.channels.push_back(channel);
        } else if (arg == "-a" || arg == "--additional") {
            options.additional.insert(value());
        } else if (arg == "--additional-list") {
            read_additional_list(value(), options.additional);
        } else if (arg == "-j" || arg == "--jobs") {
            const std::string jobs = value();
            // The pattern is checked before stoul because stoul alone is lenient: it reads "4x" as
            // 4 and wraps "-1" to a huge number. Four digits also keep the conversion from
            // overflowing.
            if (!std::regex_match(jobs, std::regex("[1-9][0-9]{0,3}")))
                usage_error("--jobs takes a whole number from 1 to 9999");
            options.jobs = static_cast<unsigned>(std::stoul(jobs));
        } else if (arg == "-l" || arg == "--link") {
            options.mode = PublishMode::hard_link;
        } else if (arg == "--sign") {
            options.secret_key = value();
        } else if (arg == "--serial") {
            const std::string serial = value();
            // Eighteen digits are at most 999999999999999999, which fits 64 bits, so stoull cannot
            // throw. Leading zeros are allowed and read as decimal.
            if (!std::regex_match(serial, std::regex("[0-9]{1,18}")))
                usage_error("--serial takes a whole number");
            options.serial = std::stoull(serial);
            options.signing_options = true;
        } else if (arg == "--expires-in") {
            const std::string days = value();
            if (!std::regex_match(days, std::regex("[1-9][0-9]{0,4}")))
                usage_error("--expires-in takes a number of days from 1 to 99999");
            options.expires_in_days = std::stoll(days);
            options.signing_options = true;
        } else if (arg == "--chunks") {
            options.chunks = true;
        } else if (arg == "--objects") {
            options.objects = true;
        } else if (arg == "--stage") {
            const std::string percent = value();
            // One or two digits without a leading zero, so 1 to 99; 0 and 100 are refused, as a
            // stage is a part of the installations.
            if (!std::regex_match(percent, std::regex("[1-9][0-9]?")))
                usage_error("--stage takes a share in percent from 1 to 99 (without --stage a release is everyone's)");
            options.stage = static_cast<unsigned>(std::stoul(percent));
        } else if (arg == "--updater") {
            options.updater = value();
        } else if (arg == "-q" || arg == "--quiet") {
            // A single "-" is too short for the next test and counts as a path.
            options.quiet = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            usage_error("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2)
        usage_error("expected RELEASE and OUTPUT");
    // Checked after the loop, since --sign may come after the options that need it.
    if (options.signing_options && options.secret_key.empty())
        usage_error("--serial and --expires-in need --sign");
    options.release = positional[0];
    options.output = positional[1];
    // The default applies only when no channel was named: "-c win10" publishes win10 alone, not
    // win7 as well.
    if (options.channels.empty())
        options.channels = {"win10", "win7"};
    // hardware_concurrency may return 0 when the number of cores is unknown; max makes that one
    // thread.
    if (options.jobs == 0)
        options.jobs = std::max(1u, std::thread::hardware_concurrency());
    return options;
}

// The real time, whatever SOURCE_DATE_EPOCH says: a CI job building an
// older commit sets it to that commit's time, and an expiry or a serial
// taken from it would be refused by every client (already expired, or
// below a serial they accepted).
std::int64_t now_seconds()
{
    // system_clock counts from 1970, which gives a time other machines can compare. steady_clock
    // would not do, as its zero point is arbitrary.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Prints the public key alone on standard output, so that a script can capture it; errors go to
// standard error with status 1.
int keygen(int argc, char** argv)
{
    // Three arguments: the program, "keygen" and the file. keygen takes no options.
    if (argc != 3)
        usage_error("keygen takes one SECRET_FILE");
    try {
        const SigningKey key = SigningKey::generate(std::filesystem::u8path(argv[2]));
        std::printf("%s\n", key.public_key_base64().c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tessel-publish: %s\n", error.what());
        return 1;
    }
}

// "--keep N": N from 1 up.
unsigned keep_count(const std::string& text)
{
    // 0 is refused, so at least one publish of each channel is always kept.
    if (!std::regex_match(text, std::regex("[1-9][0-9]{0,3}")))
        usage_error("--keep takes a number of publishes from 1 to 9999");
    return static_cast<unsigned>(std::stoul(text));
}

// prune and status: `--keep N`, `--dry-run` (prune only) and OUTPUT.
int tree_command(const std::string& command, int argc, char** argv)
{
    // Left empty when not given, because the two commands differ: status falls back to 3, prune
    // insists on a number.
    std::optional<unsigned> keep;
    bool dry_run = false;
    std::vector<std::string> positional;
    // Starts at 2, as argv[1] is the command itself.
    for (int k = 2; k < argc; ++k) {
        const std::string arg = argv[k];
        // As the last argument, --keep has no number and falls through to the usage error below.
        // So does --dry-run with status.
        if (arg == "--keep" && k + 1 < argc)
            keep = keep_count(argv[++k]);
        else if (arg == "--dry-run" && command == "prune")
            dry_run = true;
        else if (arg.size() > 1 && arg[0] == '-')
            usage_error(command + ": unknown option " + arg);
        else
            positional.push_back(arg);
    }
    if (positional.size() != 1)
        usage_error(command + " takes one OUTPUT");
    // prune removes files, so it has no default. The two uses of *keep below rely on this check.
    if (command == "prune" && !keep)
        usage_error("prune needs --keep N: the publishes of each channel whose files stay");
    const fs::path output = fs::u8path(positional.front());
    try {
        if (command == "status") {
            // The text that tree_status returns lives until fputs is done, so its c_str() may be
            // passed on directly.
            std::fputs(tree_status(output, keep.value_or(3)).c_str(), stdout);
            return 0;
        }
        // Computed once, for the listing, the totals and the removal alike, so a dry run lists
        // what the same call without --dry-run would hand to prune_tree.
        const auto prunable = prunable_files(output, *keep);
        std::uintmax_t bytes = 0;
        for (const auto& file : prunable) {
            bytes += file.size;
            // One file per line, the path and its size in bytes with a tab between, for scripts to
            // split.
            if (dry_run)
                std::printf("%s\t%ju\n", file.path.c_str(), static_cast<std::uintmax_t>(file.size));
        }
        // Comes before the summary, so "removed" is not printed when the removal throws.
        if (!dry_run)
            prune_tree(output, *keep, prunable);
        std::printf("%s %zu files, %ju bytes\n", dry_run ? "would remove" : "removed", prunable.size(),
                    static_cast<std::uintmax_t>(bytes));
        return 0;
    } catch (const ReleaseError& error) {
        // The error's text starts on a line of its own and gets no newline after it, unlike in the
        // handler below.
        std::fprintf(stderr, "tessel-publish: %s: not done:\n%s", command.c_str(), error.what());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tessel-publish: %s\n", error.what());
        return 1;
    }
}

}  // namespace

// Chooses the command by the first argument alone. A release folder named "prune" must therefore
// be given as "./prune", and after an option such as -q the word is taken for a path.
int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "keygen")
        return keygen(argc, argv);
    if (argc > 1 && (std::string(argv[1]) == "prune" || std::string(argv[1]) == "status"))
        return tree_command(argv[1], argc, argv);
    // Outside the try block: parse reports wrong usage itself and exits with 2, while failures
    // from here on give 1.
    const Options options = parse(argc, argv);
    try {
        // Both are declared here, not in the block below, because the publish options hold a
        // pointer to signing, which in turn points into key. They must live until publish_tree
        // returns.
        std::optional<SigningKey> key;
        ManifestSigning signing;
        if (!options.secret_key.empty()) {
            key.emplace(SigningKey::load(std::filesystem::u8path(options.secret_key)));
            signing.key = &*key;
            // Passed on empty when no --serial was given, which leaves the choice of a serial to
            // the publish.
            signing.serial = options.serial;
            // The clock is read once, so that the expiry is counted from the very time the publish
            // works with.
            signing.now = now_seconds();
            // 86400 seconds a day: the default of 30 days adds 2592000. The product is 64 bits
            // wide, as 99999 days are over 8.6 thousand million seconds, too many for 32.
            signing.expires = signing.now + options.expires_in_days * 86400;
        }
        // Read before anything is written, so a release that the scan refuses leaves OUTPUT as it
        // was.
        const auto files = scan_release(options.release, options.additional);
        // A note, not an error: a file named "maps/a.dat" is still published. It goes to standard
        // error, apart from the summary.
        for (const auto& file : files)
            if (!options.quiet && file.name.find('/') != std::string::npos)
                std::fprintf(stderr,
                             "tessel-publish: note: %s%s is in a subfolder; the updater creates only files/ and "
                             "plugins/, so clients must already have the subfolder\n",
                             file.folder.c_str(), file.name.c_str());
        PublishOptions publishing;
        publishing.jobs = options.jobs;
        publishing.mode = options.mode;
        // Null means unsigned manifests. The test is on key, as signing exists either way.
        publishing.signing = key ? &signing : nullptr;
        publishing.chunk_indexes = options.chunks;
        publishing.objects = options.objects;
        publishing.stage = options.stage;
        // Read before publish_tree too, so an updater build that cannot be read stops the publish
        // before it starts.
        if (!options.updater.empty())
            publishing.updater = read_updater_build(std::filesystem::u8path(options.updater));
        const PublishReport report = publish_tree(files, options.output, options.channels, publishing);
        if (!options.quiet) {
            // The counts are those of the one release, so each channel's line shows the same
            // numbers.
            for (const auto& channel : options.channels)
                std::printf("%s: %zu launcher, %zu plugins, %zu additional files, %ju bytes\n", channel.c_str(),
                            report.launcher_files, report.plugin_files, report.additional_files,
                            static_cast<std::uintmax_t>(report.bytes));
            if (options.stage)
                std::printf("published to %s for %u %% of the installations; the others keep the release before\n",
                            options.output.c_str(), *options.stage);
            else
                std::printf("published to %s\n", options.output.c_str());
        }
        return 0;
    } catch (const ReleaseError& error) {
        // Status 1, as for other failures, but with its own heading, since the text that follows
        // tells what is wrong with the release.
        std::fprintf(stderr, "tessel-publish: the release cannot be published:\n%s", error.what());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tessel-publish: %s\n", error.what());
        return 1;
    }
}
