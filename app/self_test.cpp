#include "self_test.h"

// libcurl's headers bring winsock2.h, which must come before windows.h.
#include "build_settings.h"
#include "curl_handles.h"
#include "transfer_options.h"

#include <windows.h>

#include <exception>
#include <string>

bool self_test_requested()
{
    // The program's own name first, quoted or not; shell32's parser would
    // be one more DLL for one comparison.
    std::wstring line = GetCommandLineW();
    std::size_t rest = 0;
    if (!line.empty() && line[0] == L'"') {
        rest = line.find(L'"', 1);
        rest = rest == std::wstring::npos ? line.size() : rest + 1;
    } else {
        rest = line.find(L' ');
        rest = rest == std::wstring::npos ? line.size() : rest;
    }
    const std::wstring arguments = line.substr(rest);
    const auto first = arguments.find_first_not_of(L" \t");
    const auto last = arguments.find_last_not_of(L" \t");
    return first != std::wstring::npos && arguments.substr(first, last - first + 1) == L"--self-test";
}

bool self_test_passes()
{
    try {
        const UpdateServer server = build_update_server();
        const CurlGlobal curl;
        if (!curl)
            return false;
        const EasyHandle easy(curl_easy_init());
        return easy && set_transfer_options(easy.get(), server);
    } catch (const std::exception&) {
        return false;
    }
}
