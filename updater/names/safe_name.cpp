#include "names/safe_name.h"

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
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    std::string upper(base.size(), ' ');
    std::transform(base.begin(), base.end(), upper.begin(), to_upper);

    static constexpr std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (std::find(plain.begin(), plain.end(), upper) != plain.end())
        return true;
    const bool port = upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0;
    if (port && upper.size() == 4 && upper[3] >= '1' && upper[3] <= '9')
        return true;
    // COM¹ to COM³ and LPT¹ to LPT³ (superscript digits, in UTF-8) are
    // devices too.
    static constexpr std::array<std::string_view, 3> superscripts = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
    return port && upper.size() == 5 &&
           std::find(superscripts.begin(), superscripts.end(), upper.substr(3)) != superscripts.end();
}

// Windows also names a file by a short 8.3 form ("LAUNCH~1.EXE") that can
// stand for another, longer name in the same folder.
bool is_short_name(std::string_view component)
{
    const auto dot = component.find('.');
    const std::string_view base = component.substr(0, dot);
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : component.substr(dot + 1);
    const auto tilde = base.rfind('~');
    if (tilde == std::string_view::npos || tilde + 1 == base.size() || base.size() > 8 || extension.size() > 3 ||
        extension.find('.') != std::string_view::npos)
        return false;
    return std::all_of(base.begin() + static_cast<std::ptrdiff_t>(tilde) + 1, base.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Windows drops the dots and spaces that end a name: "x.dll." is "x.dll".
bool has_trailing_dot_or_space(std::string_view component)
{
    return !component.empty() && (component.back() == '.' || component.back() == ' ');
}

bool is_safe_component(std::string_view component)
{
    return !component.empty() && component != "." && component != ".." && !is_device_name(component) &&
           !has_trailing_dot_or_space(component) && !is_short_name(component);
}

bool ends_with_ignoring_case(std::string_view name, std::string_view suffix)
{
    return name.size() >= suffix.size() &&
           std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return to_upper(a) == to_upper(b); });
}

}  // namespace

bool is_safe_name(std::string_view name)
{
    if (name.empty() || is_separator(name.front()))
        return false;
    if (name.find('\0') != std::string_view::npos || name.find(':') != std::string_view::npos)
        return false;
    // Any case: on Windows "x.TESSEL-PARTIAL" is a download's own file.
    if (ends_with_ignoring_case(name, partial_suffix) || ends_with_ignoring_case(name, resume_suffix))
        return false;

    std::size_t start = 0;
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
        non_ascii = byte >= 0x80;
        if (c != '.' && c != ' ')
            kept = key.size();
    }
    key.resize(kept);
    return key;
}
