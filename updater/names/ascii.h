#pragma once
// Letters of the ASCII range without case, as protocols and Windows' names
// of schemes, headers and hosts compare them.

#include <cctype>
#include <string>

inline std::string ascii_lowercase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
