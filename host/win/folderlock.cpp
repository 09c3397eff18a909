#include "host/platform.h"
#include "host/win/winfiles.h"

#include <aclapi.h>
#include <sddl.h>

namespace platform {

using namespace win;

// Opened relative to the held folder with no sharing at all, so nobody else can open the file for reading, writing
// or deleting while it is held; the system closes the handle when the process dies. The file stays between runs:
// deleted on close, it could be held "delete pending" by anyone with a handle for its attributes alone, and every
// later run would fail to make it. Only administrators and the system may open it at all, so no other user can
// hold it. Unlike a named mutex in the global namespace, which any user may create first, only those who may
// write the folder can make it; and one that someone else made (its owner keeps the right to change its rights)
// is never taken for ours: its owner is read through the handle that holds it.
Outcome FolderLock::tryLock(const HeldFolder& folder, bool* busy)
{
    release();
    if (busy)
        *busy = false;
    const QString name = QLatin1String(kLockFile);
    const QString path = folder.pathOf(name);
    if (!folder.isOpen())
        return folder.failure().isFailure() ? folder.failure() : Failure::system(folder.path(), ERROR_INVALID_HANDLE);
    // Not ours (only those who may write the folder can have put it there); and Wine would open its target.
    if (folder.entry(name) == HeldFolder::Entry::Link)
        return Failure::own(path, Failure::Reason::ForeignLock);
    LocalDescriptor descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;BA)(A;;FA;;;SY)", SDDL_REVISION_1,
                                                              &descriptor.descriptor, nullptr))
        return lastFailure(path);
    HANDLE file = INVALID_HANDLE_VALUE;
    const NTSTATUS result = openRelative(reinterpret_cast<HANDLE>(folder.handle()), name,
                                         GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL, 0, FILE_OPEN_IF,
                                         FILE_NON_DIRECTORY_FILE, &file, descriptor.descriptor, FILE_ATTRIBUTE_HIDDEN);
    if (!NT_SUCCESS(result)) {
        if (busy)
            *busy = result == kStatusSharingViolation;
        return ntFailure(path, result);
    }
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    PSID owner = nullptr;
    LocalDescriptor found;
    const bool ours = GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof(tag))
        && !(tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        && GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                           &found.descriptor)
            == ERROR_SUCCESS
        && isTrustedOwner(owner);
    if (!ours) {
        CloseHandle(file);
        return Failure::own(path, Failure::Reason::ForeignLock);
    }
    m_handle = reinterpret_cast<std::intptr_t>(file);
    return {};
}

Outcome FolderLock::tryLock(const QString& folder, bool* busy)
{
    return tryLock(HeldFolder::openPath(folder), busy);
}

// With POSIX semantics the name goes at once, whoever else holds the file open; a system that cannot do that
// (before Windows 10 1607, or a file system without it) keeps the file, since a classic deletion could leave it
// "delete pending" for as long as any user holds it open for its attributes, and every later run would then fail
// to make it. A folder the file stays in is not empty: the caller's removal of it then fails, harmlessly.
void FolderLock::release(Release how)
{
    if (m_handle == kNone)
        return;
    HANDLE file = reinterpret_cast<HANDLE>(m_handle);
    if (how == Release::RemoveFile) {
        // Not in every SDK's headers: the information class and its flags as Windows defines them.
        constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
        constexpr DWORD kDelete = 0x1;
        constexpr DWORD kPosixSemantics = 0x2;
        DWORD flags = kDelete | kPosixSemantics;
        // The name goes when this handle closes, whoever else holds the file. Where the system refuses POSIX
        // semantics (before Windows 10 1607, FAT) the file stays; the classic delete is never asked for.
        SetFileInformationByHandle(file, kFileDispositionInfoEx, &flags, sizeof(flags));
    }
    CloseHandle(file);
    m_handle = kNone;
}

} // namespace platform
