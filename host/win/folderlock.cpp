#include "host/platform.h"
#include "host/win/winfiles.h"

#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <vector>

namespace platform {

using namespace win;

namespace {

    bool isProcessUser(PSID sid)
    {
        HANDLE token = nullptr;
        if (!sid || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return false;
        const OwnedHandle ownedToken = owned(token);
        std::vector<LONGLONG> buffer(128);
        DWORD size = 0;
        return GetTokenInformation(token, TokenUser, buffer.data(), DWORD(buffer.size() * sizeof(LONGLONG)), &size)
            && EqualSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, sid);
    }

    // Ours only when all of it is as an elevated run makes it: a file (no folder, no link) owned by Administrators
    // or the system, with exactly the rights the installer gives it, and no other name (a hard link elsewhere would
    // let whoever made it reach it by that name).
    bool isOwnLockFile(HANDLE file)
    {
        FILE_ATTRIBUTE_TAG_INFO tag = {};
        FILE_STANDARD_INFO standard = {};
        LocalDescriptor found;
        return GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof(tag))
            && !(tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
            && GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof(standard))
            && standard.NumberOfLinks == 1
            && GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                               nullptr, nullptr, nullptr, &found.descriptor)
            == ERROR_SUCCESS
            && isLockFileDescriptor(found.descriptor);
    }

    // Whether the file at name, which someone holds without sharing, is likely held by another installer: a file
    // owned by Administrators or the system, or by this process's user (Wine reports that user as the owner of every
    // file). It only chooses the notice: such a file is never taken for ours. Opened for its owner alone, which no
    // sharing mode can refuse.
    bool isHeldByInstaller(HANDLE folder, const QString& name)
    {
        OwnedHandle file;
        if (!NT_SUCCESS(openRelative(folder, name, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                     FILE_NON_DIRECTORY_FILE, file)))
            return false;
        PSID owner = nullptr;
        LocalDescriptor found;
        return GetSecurityInfo(native(file), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                               nullptr, &found.descriptor)
            == ERROR_SUCCESS
            && (isTrustedOwner(owner) || isProcessUser(owner));
    }

} // namespace

// Opened relative to the held folder with no sharing at all, so nobody else can open the file for reading, writing
// or deleting while it is held; the system closes the handle when the process dies. The file stays between runs:
// deleted on close, it could be held "delete pending" by anyone with a handle for its attributes alone, and every
// later run would fail to make it. Only administrators and the system may open it at all, so no other user can
// hold it. Unlike a named mutex in the global namespace, which any user may create first, only those who may
// write the folder can make it. One that someone else made (its owner keeps the right to change its rights), or
// anything else at its name, is never taken for ours: it is set aside whole and the file made anew, owned by
// Administrators, in the same call that returns the handle.
Outcome FolderLock::tryLock(const HeldFolder& folder)
{
    release();
    const QString name = QLatin1String(kLockFile);
    const QString path = folder.pathOf(name);
    if (!folder.isOpen())
        return Failure::system(folder.path(), ERROR_INVALID_HANDLE);
    const HANDLE at = reinterpret_cast<HANDLE>(folder.handle());
    LocalDescriptor descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kLockFileSddl, SDDL_REVISION_1, &descriptor.descriptor,
                                                              nullptr))
        return lastFailure(path);
    constexpr ACCESS_MASK kAccess = GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL;
    // Each look is a moment: what stood at the name may change in between. The last reason is kept for the notice.
    std::optional<Failure> changed;
    // Made anew, ours: nothing when the name was taken in between (by another run, or planted again), whose refusal
    // is then kept as the reason.
    auto make = [&]() -> std::optional<Outcome> {
        OwnedHandle made;
        const NTSTATUS result = openRelative(at, name, kAccess, 0, FILE_CREATE, FILE_NON_DIRECTORY_FILE, made,
                                             descriptor.descriptor, FILE_ATTRIBUTE_HIDDEN);
        if (result == kStatusObjectNameCollision) {
            changed = ntFailure(path, result);
            return std::nullopt;
        }
        if (!NT_SUCCESS(result))
            return Outcome(ntFailure(path, result));
        m_handle = std::move(made);
        return Outcome::success();
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        const HeldFolder::Entry found = folder.entry(name);
        OwnedHandle file;
        if (found == HeldFolder::Entry::Nothing) {
            if (std::optional<Outcome> made = make())
                return *made;
            continue;
        }
        // A link is never opened (Wine would open its target), only set aside.
        if (found != HeldFolder::Entry::Link) {
            const NTSTATUS result = openRelative(at, name, kAccess, 0, FILE_OPEN, FILE_NON_DIRECTORY_FILE, file);
            if (NT_SUCCESS(result)) {
                if (isOwnLockFile(native(file))) {
                    m_handle = std::move(file);
                    return Outcome::success();
                }
                file.reset();
            } else if (result == kStatusSharingViolation && isHeldByInstaller(at, name)) {
                // Set aside if it can be; else another run holds it, and the notice says so.
                const Outcome setAside = folder.setAside(name, setAsideName());
                if (setAside) {
                    changed = ntFailure(path, result);
                    continue;
                }
                setAside.ignore("another run holds the lock: that, not the refusal, is what the notice says");
                return Failure::own(path, Failure::Reason::LockHeld);
            } else if (isMissing(result)) {
                changed = ntFailure(path, result);
                continue;
            }
        }
        // Not ours. One its maker holds open without sharing deletion stays, and stops the lock.
        if (const Outcome setAside = folder.setAside(name, setAsideName()); !setAside)
            return setAside;
        if (std::optional<Outcome> made = make())
            return *made;
    }
    return *changed;
}

Outcome FolderLock::tryLock(const QString& folder)
{
    const Result<HeldFolder> held = HeldFolder::openPath(folder);
    return held ? tryLock(*held) : Outcome(held.failure());
}

// With POSIX semantics the name goes at once, whoever else holds the file open; a system that cannot do that
// (before Windows 10 1607, or a file system without it) keeps the file, since a classic deletion could leave it
// "delete pending" for as long as any user holds it open for its attributes, and every later run would then fail
// to make it. A folder the file stays in is not empty: the caller's removal of it then fails, harmlessly.
void FolderLock::release(Release how)
{
    if (!m_handle.isOpen())
        return;
    if (how == Release::RemoveFile) {
        // Not in every SDK's headers: the information class and its flags as Windows defines them.
        constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
        constexpr DWORD kDelete = 0x1;
        constexpr DWORD kPosixSemantics = 0x2;
        DWORD flags = kDelete | kPosixSemantics;
        // The name goes when this handle closes, whoever else holds the file. Where the system refuses POSIX
        // semantics (before Windows 10 1607, FAT) the file stays; the classic delete is never asked for.
        SetFileInformationByHandle(native(m_handle), kFileDispositionInfoEx, &flags, sizeof(flags));
    }
    m_handle.reset();
}

} // namespace platform
