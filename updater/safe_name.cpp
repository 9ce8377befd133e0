/*
 * Judges file names from the update server and makes keys for comparing them. is_safe_name()
 * applies the rules for the whole name first, then cuts it at either separator and tests each
 * component. same_file_key() stands apart: it checks nothing and only brings different spellings
 * of a name to one form.
 */
#include "safe_name.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace {

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

char to_upper(char c)
{
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Windows opens a device for these names whatever the folder and whatever
// the extension ("nul.txt", "COM1 .dll").
bool is_device_name(std::string_view component)
{
    // Cut at the first dot, then trailing spaces go: "COM1 .dll" becomes "COM1".
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    std::string upper(base.size(), ' ');
    std::transform(base.begin(), base.end(), upper.begin(), to_upper);

    static constexpr std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (std::find(plain.begin(), plain.end(), upper) != plain.end())
        return true;
    // The length test keeps "COM10" and "COMMON" usable; only digits 1 to 9 count.
    return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
           upper[3] >= '1' && upper[3] <= '9';
}

bool is_safe_component(std::string_view component)
{
    return !component.empty() && component != "." && component != ".." && !is_device_name(component);
}

}  // namespace

bool is_safe_name(std::string_view name)
{
    if (name.empty() || is_separator(name.front()))
        return false;
    if (name.find('\0') != std::string_view::npos || name.find(':') != std::string_view::npos)
        return false;
    if (is_download_leftover(name))
        return false;

    std::size_t start = 0;
    // The bound includes name.size() on purpose: after "a/" start is 2, the length, and the empty
    // last component is still seen and rejected.
    while (start <= name.size()) {
        const auto end = std::find_if(name.begin() + static_cast<std::ptrdiff_t>(start), name.end(), is_separator);
        const auto stop = static_cast<std::size_t>(end - name.begin());
        if (!is_safe_component(name.substr(start, stop - start)))
            return false;
        start = stop + 1;
    }
    return true;
}

std::string same_file_key(std::string_view name)
{
    std::string key;
    std::size_t kept = 0;  // the key's length without the component's trailing dots and spaces
    bool non_ascii = false;
    for (const char c : name) {
        if (is_separator(c)) {
            // Drops the dots and spaces that ended the component: "Dir. /A.TXT" becomes
            // "dir/a.txt", the inner dot staying because letters follow it.
            key.resize(kept);
            key += '/';
            kept = key.size();
            non_ascii = false;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            key += static_cast<char>(std::tolower(byte));
        else if (!non_ascii)
            key += '\x80';
        // A run of non-ASCII bytes leaves a single mark, so names differing only there share a
        // key. Equal keys therefore mean "possibly the same file", not certainly.
        non_ascii = byte >= 0x80;
        if (c != '.' && c != ' ')
            kept = key.size();
    }
    key.resize(kept);
    return key;
}
