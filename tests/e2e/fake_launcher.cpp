// Stands in for the client's launcher in the end-to-end tests: records the
// directory it was started in and its command line, in launched.txt there.

#include <windows.h>

#include <cstdio>

int main()
{
    char directory[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, directory);
    std::FILE* out = std::fopen("launched.txt", "w");
    if (!out)
        return 1;
    std::fprintf(out, "%s\n%s\n", directory, GetCommandLineA());
    std::fclose(out);
    return 0;
}
