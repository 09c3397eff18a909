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

    // The DACL exactly as the one of sddl: protected, and the same entries in the same order.
    bool hasDaclOf(PSECURITY_DESCRIPTOR descriptor, const wchar_t* sddl)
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
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &wanted.descriptor, nullptr)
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

    bool hasTrustedOwner(PSECURITY_DESCRIPTOR descriptor)
    {
        PSID owner = nullptr;
        BOOL defaulted = FALSE;
        return GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && isTrustedOwner(owner);
    }

    bool keepsWithDescriptor(const QString& sddl, bool (*check)(PSECURITY_DESCRIPTOR))
    {
        LocalDescriptor descriptor;
        return ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<const wchar_t*>(sddl.utf16()),
                                                                    SDDL_REVISION_1, &descriptor.descriptor, nullptr)
            && check(descriptor.descriptor);
    }

} // namespace

// The lock file's rights: Administrators and the system alone, nothing inherited.
const wchar_t win::kLockFileSddl[] = L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)";

bool win::isProtectedDescriptor(PSECURITY_DESCRIPTOR descriptor)
{
    return hasTrustedOwner(descriptor) && hasDaclOf(descriptor, kProtectedFolderSddl);
}

bool win::isLockFileDescriptor(PSECURITY_DESCRIPTOR descriptor)
{
    return hasTrustedOwner(descriptor) && hasDaclOf(descriptor, kLockFileSddl);
}

bool keepsFolderWithDescriptor(const QString& sddl)
{
    return keepsWithDescriptor(sddl, isProtectedDescriptor);
}

bool keepsLockFileWithDescriptor(const QString& sddl)
{
    return keepsWithDescriptor(sddl, isLockFileDescriptor);
}

} // namespace platform
