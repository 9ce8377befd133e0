#include <windows.h>

#include <sddl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "signing_key.h"

namespace {

struct LocalFreeDeleter {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};

// The SID of the user this process runs as, in its text form ("S-1-5-21-...").
std::wstring current_user_sid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        throw std::runtime_error("cannot read this process's user");
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    const bool read = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    wchar_t* text = nullptr;
    if (!read || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        throw std::runtime_error("cannot read this process's user");
    const std::unique_ptr<wchar_t, LocalFreeDeleter> owned(text);
    return text;
}

}  // namespace

void write_private_file(const std::filesystem::path& file, const std::string& content)
{
    // Owned by the user who runs this, with a protected access list that
    // grants that user alone full access: nothing inherited from the
    // folder. Named explicitly: run elevated, "the owner" would otherwise
    // be the Administrators group, and every administrator could read the
    // key. CREATE_NEW never replaces an existing key.
    const std::wstring user = current_user_sid();
    const std::wstring sddl = L"O:" + user + L"D:P(A;;FA;;;" + user + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        throw std::runtime_error("cannot describe owner-only access for " + file.string());
    const std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    const HANDLE handle =
        CreateFileW(file.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot create " + file.string() + " (does it exist already?)");
    DWORD written = 0;
    const bool ok = WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                    written == content.size() && FlushFileBuffers(handle);
    CloseHandle(handle);
    if (!ok) {
        DeleteFileW(file.c_str());
        throw std::runtime_error("cannot write " + file.string());
    }
}
