#include "self_update/program_swap.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>

#include "names/ascii.h"
#include "names/local_path.h"
#include "names/safe_name.h"
#include "platform/os.h"

namespace {

constexpr std::size_t run_digits = 16;
constexpr const char* fetched_suffix = ".new";

// What follows OWN.XXXXXXXXXXXXXXXX in `name`; none when it is no run name
// of `own`. The exe's name is compared without the case of its ASCII
// letters: a start typed as "Tessel-Updater.exe" names its copies so, and
// a later start from Explorer must still find them.
std::optional<std::string> run_name_suffix(const std::string& name, const std::string& own)
{
    const std::size_t digits_end = own.size() + 1 + run_digits;
    if (name.size() < digits_end || ascii_lowercase(name.substr(0, own.size())) != ascii_lowercase(own) ||
        name[own.size()] != '.')
        return std::nullopt;
    for (std::size_t i = own.size() + 1; i < digits_end; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(name[i])))
            return std::nullopt;
    }
    return name.substr(digits_end);
}

}  // namespace

std::string run_name(const std::string& own, const std::string& suffix)
{
    // Not a counter: two installations' runs, or a run that ended before
    // it removed its file, must not meet on one name.
    std::random_device entropy;
    std::mt19937_64 random((std::uint64_t{entropy()} << 32) ^ entropy() ^
                           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    static const char hex[] = "0123456789abcdef";
    std::uint64_t value = random();
    std::string name = own + '.';
    for (std::size_t i = 0; i < run_digits; ++i, value >>= 4)
        name += hex[value & 0xf];
    return name + suffix;
}

std::optional<std::string> place_of(const std::string& fetched)
{
    const std::size_t tail = 1 + run_digits + std::char_traits<char>::length(fetched_suffix);
    if (fetched.size() <= tail)
        return std::nullopt;
    const std::string own = fetched.substr(0, fetched.size() - tail);
    if (run_name_suffix(fetched, own) != std::string(fetched_suffix))
        return std::nullopt;
    return own;
}

RunLeftovers remove_run_leftovers(const std::string& own, const std::string& kept) noexcept
{
    const std::string fetched = fetched_suffix;
    RunLeftovers left;
    try {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(".", error)) {
            std::string name;
            std::optional<std::string> suffix;
            try {
                name = from_path(entry.path().filename());
                suffix = run_name_suffix(name, own);
            } catch (const std::system_error&) {
                continue;  // a name we cannot read is none of ours
            }
            const bool old_build = suffix == ".old";
            if (!old_build && suffix != fetched && suffix != fetched + std::string(partial_suffix) &&
                suffix != fetched + std::string(resume_suffix) && suffix != ".prev")
                continue;
            std::error_code gone;
            const bool removed = name != kept && std::filesystem::remove(entry.path(), gone);
            if (removed && old_build)
                ++left.old_removed;
            if (!removed && suffix == fetched && held_against_renaming(name))
                ++left.taking_place;
        }
    } catch (const std::exception&) {
        // A folder that cannot be listed keeps its files for a later start.
    }
    return left;
}
