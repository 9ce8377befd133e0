/*
 * Turns SDDL text into access lists for objects and files, and asks Windows who owns an object or
 * how a process runs. The constructor parses the text once into a descriptor that attributes() and
 * apply_to() share until the destructor frees it. The free functions keep no state and answer
 * false when a system call fails, so their callers cannot tell "no" from "unknown".
 */
#include "platform/windows_security.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>

namespace {

// D:P is a list closed to inherited entries; each A;;GA entry grants all access, to BA
// (Administrators) and SY (SYSTEM).
constexpr wchar_t administrators_only[] = L"D:P(A;;GA;;;BA)(A;;GA;;;SY)";
constexpr wchar_t owned_by_administrators_only[] = L"O:BAD:P(A;;GA;;;BA)(A;;GA;;;SY)";

struct HandleClose {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleClose>;

struct LocalFreeing {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreeing>;

}  // namespace

AdministratorsOnly::AdministratorsOnly(bool owned_by_them)
{
    // On failure attributes() gives null, which Windows' create functions take as default
    // security, so a caller has to check for it first.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            owned_by_them ? owned_by_administrators_only : administrators_only, SDDL_REVISION_1, &descriptor_, nullptr))
        descriptor_ = nullptr;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

AdministratorsOnly::~AdministratorsOnly()
{
    if (descriptor_)
        LocalFree(descriptor_);
}

bool AdministratorsOnly::apply_to(HANDLE file) const
{
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    // A descriptor without a list must stop here: a null list set on the file would grant everyone
    // full access.
    if (!descriptor_ || !GetSecurityDescriptorDacl(descriptor_, &present, &list, &defaulted) || !present)
        return false;
    return SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, list, nullptr) == ERROR_SUCCESS;
}

bool owned_by_administrators(HANDLE object)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    // `owner` points into this descriptor, so it may be freed only after the SID checks.
    const LocalMemory held(descriptor);
    return owner && (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid));
}

bool runs_elevated(DWORD process_id)
{
    const OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
    HANDLE token = nullptr;
    if (!process || !OpenProcessToken(process.get(), TOKEN_QUERY, &token))
        return false;
    const OwnedHandle held(token);
    TOKEN_ELEVATION elevation{};
    DWORD length = 0;
    return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length) &&
           elevation.TokenIsElevated != 0;
}

bool take_access_from_folder(const std::wstring& path)
{
    // An empty list that is not protected: the system fills it with what
    // the folder passes on.
    ACL empty{};
    if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION))
        return false;
    // Without the unprotected flag nothing would be inherited, and a list with no entries denies
    // everyone.
    return SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 &empty, nullptr) == ERROR_SUCCESS;
}
