#pragma once

// What the Windows files of the platform layer share: paths for the Win32 calls, opens relative to a held
// folder through ntdll, folder listings read through a handle, and the installer's own access rights.

#include "host/failure.h"
#include "host/platform.h"

#include <QString>

#include <windows.h>

#include <winternl.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace win {

    // With the "\\?\" prefix, so that paths past MAX_PATH (a folder deep inside an extension, moved into the
    // staging area) are not refused: a refused look-up would make a junction look like an ordinary folder.
    std::wstring nativePath(const QString& path);

    constexpr NTSTATUS kStatusObjectNameNotFound = NTSTATUS(0xC0000034L);
    constexpr NTSTATUS kStatusObjectPathNotFound = NTSTATUS(0xC000003AL);
    constexpr NTSTATUS kStatusNoSuchFile = NTSTATUS(0xC000000FL);
    constexpr NTSTATUS kStatusAccessDenied = NTSTATUS(0xC0000022L);
    constexpr NTSTATUS kStatusSharingViolation = NTSTATUS(0xC0000043L);
    constexpr NTSTATUS kStatusDeletePending = NTSTATUS(0xC0000056L);
    constexpr NTSTATUS kStatusObjectNameCollision = NTSTATUS(0xC0000035L);

    constexpr NTSTATUS kStatusNoMoreFiles = NTSTATUS(0x80000006L);
    constexpr NTSTATUS kStatusObjectNameInvalid = NTSTATUS(0xC0000033L);

    inline HANDLE native(const OwnedHandle& handle)
    {
        return reinterpret_cast<HANDLE>(handle.get());
    }
    // Owns handle; null and INVALID_HANDLE_VALUE both count as none.
    inline OwnedHandle owned(HANDLE handle)
    {
        return OwnedHandle(handle ? reinterpret_cast<OwnedHandle::Native>(handle) : OwnedHandle::kNone);
    }

    // The Win32 code of an NTSTATUS, as the system converts it (RtlNtStatusToDosError).
    DWORD win32Code(NTSTATUS status);
    inline Failure ntFailure(const QString& path, NTSTATUS status)
    {
        return Failure::system(path, win32Code(status));
    }
    // The error the failed call before it left; read first thing after that call.
    inline Failure lastFailure(const QString& path)
    {
        return Failure::system(path, GetLastError());
    }

    inline bool isMissing(NTSTATUS status)
    {
        return status == kStatusObjectNameNotFound || status == kStatusObjectPathNotFound || status == kStatusNoSuchFile
            || status == kStatusDeletePending;
    }

    // Opens (or with FILE_CREATE / FILE_OPEN_IF makes) the entry called name inside the folder held open at
    // parent, looked up from that handle and never through a path; a reparse point is opened itself, never
    // followed (Wine follows a host's symbolic link even so: see findListed). descriptor, when given, is the new
    // entry's security descriptor.
    NTSTATUS openRelative(HANDLE parent, const QString& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                          ULONG options, OwnedHandle& entry, PSECURITY_DESCRIPTOR descriptor = nullptr,
                          ULONG attributes = 0);

    // Renames the entry open at entry to newName in the folder held open at target, never replacing anything.
    NTSTATUS renameHandle(HANDLE entry, HANDLE target, const QString& newName);

    // Deletes the entry open at entry (opened with DELETE) when the handle closes; the system's reason when it
    // refuses.
    Outcome deleteByHandle(HANDLE entry, const QString& path);

    // Access for a held folder: listed, looked at and its rights read. Not for deleting: Wine's folder listing
    // (FindFirstFile) does not share deleting, so a handle with that access would hide the folder's entries
    // from every listing by path. What renames or deletes a held folder reopens it for that, and checks that it
    // is the same folder.
    constexpr ACCESS_MASK kHeldFolderAccess = READ_CONTROL | FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
    // Shared for reading and writing but not for deleting: while the handle is open, nobody can rename or delete
    // the folder, so nobody can put a link in its place. Its children can still go, which is what emptying it needs.
    constexpr ULONG kHeldFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

    struct ListedEntry
    {
        QString name;
        DWORD attributes;
        LONGLONG fileId;
    };

    // The entries in the folder open at folder, read through the handle, so that they are those of the folder
    // held and not of whatever the path may name by now. path names the folder in the failure.
    Result<std::vector<ListedEntry>> listHeldFolder(HANDLE folder, const QString& path);

    // The listing's record of name, as the file system matches names; nothing when the folder holds no such name.
    // Wine shows a host's symbolic link to a folder as a reparse point only there: a relative open of its name
    // opens what it leads to. path names the entry in the failure.
    Result<std::optional<ListedEntry>> findListed(HANDLE folder, const QString& name, const QString& path);

    // Removes the listed entry from the folder held open at parent, as removeTree does; path names it for the
    // test hook and the failure.
    Outcome removeListed(HANDLE parent, const ListedEntry& listed, const QString& path);

    // Empties the folder held open at held and deletes it through that handle.
    Outcome emptyAndDeleteHeldFolder(HANDLE held, const QString& path, DWORD attributes);

    // The rights Program Files has by default, protected from inheritance and inherited by everything below.
    extern const wchar_t kProtectedFolderSddl[];

    // Whether a descriptor has a trusted owner (Administrators or SYSTEM) and exactly the installer's protected
    // DACL.
    bool isProtectedDescriptor(PSECURITY_DESCRIPTOR descriptor);
    // The lock file's rights, which the installer gives it when it makes it.
    extern const wchar_t kLockFileSddl[];
    // Whether a descriptor has a trusted owner and exactly the lock file's DACL.
    bool isLockFileDescriptor(PSECURITY_DESCRIPTOR descriptor);
    bool isTrustedOwner(PSID owner);

    struct LocalDescriptor
    {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ~LocalDescriptor() { LocalFree(descriptor); }
    };

} // namespace win
} // namespace platform
