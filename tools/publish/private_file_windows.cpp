#include <windows.h>

#include <sddl.h>

#include <stdexcept>

#include "signing_key.h"

void write_private_file(const std::filesystem::path& file, const std::string& content)
{
    // A protected access list that grants the file's owner alone full
    // access: nothing is inherited from the folder. CREATE_NEW never
    // replaces an existing key.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        throw std::runtime_error("cannot describe owner-only access for " + file.string());
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    const HANDLE handle =
        CreateFileW(file.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(descriptor);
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
