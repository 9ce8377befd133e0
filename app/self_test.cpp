#include "self_test.h"

// libcurl's headers bring winsock2.h, which must come before windows.h.
#include "build_settings.h"
#include "procedure/self_test_check.h"
#include "self_update/self_test_exchange.h"

#include <windows.h>

#include <exception>
#include <string>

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
            answer = answer_self_test(*question, build_update_server(), system_os());
        } catch (const std::exception& error) {
            answer.nonce = question->nonce;
            answer.detail = std::string("its settings do not load: ") + error.what();
        }
        write_out(write_answer(answer));
        return answer.verdict == SelfTestVerdict::passed ? 0 : 1;
    } catch (const std::exception&) {
        return 1;
    }
}
