/*
 * Exchanges a program file by renames and clears away the copies this leaves. When a single
 * replacing rename is refused, swap_program() moves the old build to a name from aside_name(),
 * moves the new one in, and moves the old one back if that fails. remove_aside_copies() knows such
 * copies by their name alone, so aside_name() and is_aside_name() must keep to one pattern.
 */
#include "program_swap.h"

#include <cctype>
#include <filesystem>
#include <random>

#include "local_path.h"
#include "os.h"

namespace {

constexpr std::string_view aside_suffix = ".old";
constexpr std::size_t aside_digits = 16;

// For `own` "a.exe" the length must be 5 + 1 + 16 + 4 = 26; testing it first keeps the indexing
// below in range.
bool is_aside_name(const std::string& name, const std::string& own)
{
    if (name.size() != own.size() + 1 + aside_digits + aside_suffix.size() || name.compare(0, own.size(), own) != 0 ||
        name[own.size()] != '.' || name.compare(name.size() - aside_suffix.size(), aside_suffix.size(), aside_suffix))
        return false;
    for (std::size_t i = own.size() + 1; i < own.size() + 1 + aside_digits; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

}  // namespace

ProgramSwap swap_program(const std::string& fresh, const std::string& own)
{
    ProgramSwap swap;
    if (replace_file(fresh, own)) {
        swap.way = ProgramSwap::Way::one_step;
        return swap;
    }
    swap.aside = aside_name(own);
    if (!rename_file(own, swap.aside))
        return swap;
    const auto emptied = std::chrono::steady_clock::now();
    const bool placed = rename_file(fresh, own);
    // The old build is moved back only if the new one did not get in; when both renames fail, the
    // result is `lost`.
    const bool back = placed || rename_file(swap.aside, own);
    swap.empty_for = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - emptied);
    swap.way = placed ? ProgramSwap::Way::two_renames : back ? ProgramSwap::Way::failed : ProgramSwap::Way::lost;
    return swap;
}

std::string aside_name(const std::string& own)
{
    // Not a counter: two installations' runs, or a run that ended before
    // it removed its copy, must not meet on one name.
    std::random_device entropy;
    std::mt19937_64 random((std::uint64_t{entropy()} << 32) ^ entropy() ^
                           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    static const char hex[] = "0123456789abcdef";
    std::uint64_t value = random();
    std::string name = own + '.';
    // Sixteen digits of four bits use up the 64-bit value, lowest first: one ending in 0x2f gives
    // "f2...".
    for (std::size_t i = 0; i < aside_digits; ++i, value >>= 4)
        name += hex[value & 0xf];
    return name + std::string(aside_suffix);
}

std::size_t remove_aside_copies(const std::string& own) noexcept
{
    std::size_t removed = 0;
    try {
        std::error_code error;
        // Bare file names are compared, so `own` must carry no folder. If the folder cannot be
        // opened, the loop runs zero times.
        for (const auto& entry : std::filesystem::directory_iterator(".", error)) {
            const std::string name = from_path(entry.path().filename());
            if (!is_aside_name(name, own))
                continue;
            std::error_code gone;
            // Windows refuses to delete a copy that is still running; it stays and is not counted.
            if (std::filesystem::remove(entry.path(), gone))
                ++removed;
        }
    } catch (const std::exception&) {
        // A folder that cannot be listed keeps its copies for a later start.
    }
    return removed;
}
