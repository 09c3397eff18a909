#include "host/platform.h"
#include "host/win/winfiles.h"

#include <cstring>
#include <vector>

#include <aclapi.h>
#include <sddl.h>

namespace platform {

using namespace win;

// The rights Program Files has by default, protected from inheritance and inherited by everything below:
// Administrators and SYSTEM full control, Users and all application packages read and execute. The application
// packages' SID is written out, since older systems do not know its alias. Owned by Administrators, whatever owner
// the process's token would give.
const wchar_t win::kProtectedFolderSddl[]
    = L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;S-1-15-2-1)";

// Only an administrator can make Administrators or the system the owner; anyone else, the administrator's own
// account in an unelevated process included, can only own what he makes himself. So the process's user is not
// trusted: an administrator's unelevated programs run as that user, and could otherwise plant what the elevated
// installer trusts.
bool win::isTrustedOwner(PSID owner)
{
    return owner && IsValidSid(owner)
        && (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid));
}

namespace {

    // The DACL exactly as ours: protected, and the same entries in the same order.
    bool hasProtectedDacl(PSECURITY_DESCRIPTOR descriptor)
    {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        if (!GetSecurityDescriptorControl(descriptor, &control, &revision) || !(control & SE_DACL_PROTECTED)
            || !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || !dacl)
            return false;
        LocalDescriptor wanted;
        BOOL wantedPresent = FALSE;
        PACL wantedDacl = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedFolderSddl, SDDL_REVISION_1,
                                                                  &wanted.descriptor, nullptr)
            || !GetSecurityDescriptorDacl(wanted.descriptor, &wantedPresent, &wantedDacl, &defaulted) || !wantedDacl
            || dacl->AceCount != wantedDacl->AceCount)
            return false;
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            void* wantedAce = nullptr;
            if (!GetAce(dacl, i, &ace) || !GetAce(wantedDacl, i, &wantedAce))
                return false;
            const WORD size = static_cast<ACE_HEADER*>(ace)->AceSize;
            if (size != static_cast<ACE_HEADER*>(wantedAce)->AceSize || std::memcmp(ace, wantedAce, size) != 0)
                return false;
        }
        return true;
    }

} // namespace

bool win::isProtectedDescriptor(PSECURITY_DESCRIPTOR descriptor)
{
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    return GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && isTrustedOwner(owner)
        && hasProtectedDacl(descriptor);
}

namespace {

    enum class Found { Nothing, ProtectedFolder, OtherFolder, Other };

    // Looked at through a handle on the entry itself, so a link is never followed.
    Found inspect(const QString& path)
    {
        HANDLE entry = CreateFileW(nativePath(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (entry == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) && !isLink(path) ? Found::Nothing
                                                                                                     : Found::Other;
        }
        FILE_ATTRIBUTE_TAG_INFO tag = {};
        Found found = Found::Other;
        if (GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof(tag))
            && (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            && !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            LocalDescriptor descriptor;
            const bool ours
                = GetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, nullptr, nullptr, &descriptor.descriptor)
                    == ERROR_SUCCESS
                && isProtectedDescriptor(descriptor.descriptor);
            found = ours ? Found::ProtectedFolder : Found::OtherFolder;
        }
        CloseHandle(entry);
        return found;
    }

} // namespace

bool keepsFolderWithDescriptor(const QString& sddl)
{
    LocalDescriptor descriptor;
    return ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<const wchar_t*>(sddl.utf16()),
                                                                SDDL_REVISION_1, &descriptor.descriptor, nullptr)
        && isProtectedDescriptor(descriptor.descriptor);
}

// Made with its descriptor in one step, so that it never exists with weaker rights; and only made, never taken
// over: if anything stands at the name by then, it fails.
Outcome makeProtectedFolder(const QString& path)
{
    switch (inspect(path)) {
    case Found::ProtectedFolder:
        return {};
    case Found::Other:
        return Failure::own(path, isLink(path) ? Failure::Reason::LinkInPlace : Failure::Reason::NotAFolder);
    case Found::OtherFolder:
        if (const Outcome removed = removeTree(path); !removed)
            return removed;
        break;
    case Found::Nothing:
        break;
    }
    LocalDescriptor descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedFolderSddl, SDDL_REVISION_1,
                                                              &descriptor.descriptor, nullptr))
        return lastFailure(path);
    SECURITY_ATTRIBUTES security = {sizeof(security), descriptor.descriptor, FALSE};
    if (!CreateDirectoryW(nativePath(path).c_str(), &security))
        return lastFailure(path);
    return {};
}

} // namespace platform
