#include "self_test.h"

// libcurl's headers bring winsock2.h, which must come before windows.h.
#include "build_settings.h"
#include "procedure/self_test_check.h"
#include "self_update/self_test_exchange.h"
#include "self_update/swap_steps.h"

#include <windows.h>

#include <cstring>
#include <exception>
#include <string>

#include "platform/windows_module.h"
#include "platform/windows_text.h"
#include "window.h"

std::vector<std::wstring> command_arguments()
{
    // The program's own name first, quoted or not; shell32's parser would
    // be one more DLL for words that never hold a space.
    const std::wstring line = GetCommandLineW();
    std::size_t at = 0;
    if (!line.empty() && line[0] == L'"') {
        at = line.find(L'"', 1);
        at = at == std::wstring::npos ? line.size() : at + 1;
    } else {
        at = line.find_first_of(L" \t");
        at = at == std::wstring::npos ? line.size() : at;
    }
    std::vector<std::wstring> words;
    while ((at = line.find_first_not_of(L" \t", at)) != std::wstring::npos) {
        const std::size_t end = line.find_first_of(L" \t", at);
        words.push_back(line.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at));
        at = end == std::wstring::npos ? line.size() : end;
    }
    return words;
}

namespace {

// Standard input to its end: the question is a few lines.
std::string read_question()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    std::string text;
    char chunk[512];
    DWORD read = 0;
    while (input && input != INVALID_HANDLE_VALUE && text.size() < 4096 &&
           ReadFile(input, chunk, sizeof chunk, &read, nullptr) && read > 0)
        text.append(chunk, read);
    return text;
}

void write_out(const std::string& text)
{
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    if (output && output != INVALID_HANDLE_VALUE)
        WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The file version this exe's own version resource gives ("0.2.0.0"), read
// from the resource itself: the one the publisher's tool read when it
// offered this build. Empty when there is none.
std::string own_version_resource()
{
    const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));  // RT_VERSION
    const HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
    const auto* bytes = loaded ? static_cast<const unsigned char*>(LockResource(loaded)) : nullptr;
    const DWORD size = found ? SizeofResource(nullptr, found) : 0;
    // VS_FIXEDFILEINFO follows the "VS_VERSION_INFO" key, aligned to 4
    // bytes; its signature finds it without parsing the blocks.
    for (DWORD at = 0; bytes && at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
        VS_FIXEDFILEINFO info;
        std::memcpy(&info, bytes + at, sizeof info);
        if (info.dwSignature == 0xFEEF04BD)
            return std::to_string(HIWORD(info.dwFileVersionMS)) + "." + std::to_string(LOWORD(info.dwFileVersionMS)) +
                   "." + std::to_string(HIWORD(info.dwFileVersionLS)) + "." +
                   std::to_string(LOWORD(info.dwFileVersionLS));
    }
    return {};
}

// The splash window as a start makes it, but hidden, and one frame drawn
// the way this machine draws it; what drew it. Throws what the window's
// set-up throws. A crash here ends the self-test without its answer, which
// counts against the build.
std::string draw_one_hidden_frame()
{
    swap_step_reached(SwapStep::self_test_window);
    AppWindow window(275, 275, false);
    window.renderer->render_frame();
    const bool gdi = window.renderer->drawing_with_gdi();
    window.renderer->shut_down();
    return gdi ? "GDI" : "Direct3D";
}

}  // namespace

unsigned self_test()
{
    try {
        const auto request = read_question();
        const auto question = read_request(request);
        if (!question)
            return 2;  // not asked by a build of this program: nothing to answer
        SelfTestAnswer answer;
        try {
            // Its own file by its whole path: it is started from its folder,
            // but a test may start it from anywhere.
            const OwnProgram own{narrow(running_exe_path().c_str()), own_version_resource()};
            answer = answer_self_test(*question, build_update_server(), system_os(), own);
        } catch (const std::exception& error) {
            answer.nonce = question->nonce;
            answer.detail = std::string("its settings do not load: ") + error.what();
        }
        if (answer.verdict == SelfTestVerdict::passed) {
            try {
                answer.detail += "; window: one frame drawn hidden with " + draw_one_hidden_frame();
            } catch (const std::exception& error) {
                answer.verdict = SelfTestVerdict::broken;
                answer.detail += std::string("; window: ") + error.what();
            }
        }
        write_out(write_answer(answer));
        return answer.verdict == SelfTestVerdict::passed ? 0 : 1;
    } catch (const std::exception&) {
        return 1;
    }
}
