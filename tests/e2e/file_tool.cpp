// What the end-to-end tests do to files from the Windows side:
//   file_tool hold PATH SECONDS    open PATH sharing nothing, create
//                                  PATH.held once it is open, keep it SECONDS
//   file_tool readonly PATH on|off set or clear the read-only attribute

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::wstring wide(const char* text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, result.data(), size);
    result.resize(static_cast<std::size_t>(size - 1));
    return result;
}

int hold(const char* path, int seconds)
{
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    if (std::FILE* marker = std::fopen((std::string(path) + ".held").c_str(), "w"))
        std::fclose(marker);
    Sleep(static_cast<DWORD>(seconds) * 1000);
    CloseHandle(file);
    return 0;
}

int read_only(const char* path, bool on)
{
    const std::wstring name = wide(path);
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return 1;
    attributes = on ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    return SetFileAttributesW(name.c_str(), attributes) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "hold") == 0)
        return hold(argv[2], std::atoi(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "readonly") == 0)
        return read_only(argv[2], std::strcmp(argv[3], "on") == 0);
    std::fprintf(stderr, "usage: file_tool hold PATH SECONDS | file_tool readonly PATH on|off\n");
    return 2;
}
