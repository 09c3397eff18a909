#include "host/platform.h"
#include "host/win/winfiles.h"

#include <QFileInfo>

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <utility>

namespace platform {

using namespace win;

namespace {

    using NtCreateFileFunction = decltype(&NtCreateFile);
    // Not in every SDK's headers: declared here as ntdll exports it.
    using NtSetInformationFileFunction = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
    constexpr ULONG kFileRenameInformation = 10;

    // ntdll is in every process from its start and never taken from anywhere else, so looking it up loads
    // nothing.
    template<typename Function> Function ntdll(const char* name)
    {
        return reinterpret_cast<Function>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
    }

    HANDLE handleOf(std::intptr_t handle)
    {
        return reinterpret_cast<HANDLE>(handle);
    }

    bool isHeldFolderHandle(HANDLE handle)
    {
        FILE_ATTRIBUTE_TAG_INFO tag = {};
        return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof(tag))
            && (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    }

    // The volume and file index of the entry open at handle: which file system object it is.
    bool identify(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info)
    {
        return GetFileInformationByHandle(handle, info);
    }

    bool sameFile(const BY_HANDLE_FILE_INFORMATION& one, const BY_HANDLE_FILE_INFORMATION& other)
    {
        return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber && one.nFileIndexHigh == other.nFileIndexHigh
            && one.nFileIndexLow == other.nFileIndexLow;
    }

    // Lets go of held and opens name in parent for deleting (still without sharing that), when it is a folder and no
    // link, and the one held; INVALID_HANDLE_VALUE, with the reason in failure, otherwise. held is closed either way.
    HANDLE reopenForDeleting(HANDLE parent, const QString& name, HeldFolder& held, Failure* failure)
    {
        const QString path = held.path();
        BY_HANDLE_FILE_INFORMATION before = {};
        const bool known = held.isOpen() && identify(reinterpret_cast<HANDLE>(held.handle()), &before);
        held.close();
        if (!known) {
            *failure = Failure::own(path, Failure::Reason::FolderChanged);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE entry = INVALID_HANDLE_VALUE;
        const NTSTATUS opened = openRelative(parent, name, DELETE | FILE_READ_ATTRIBUTES, kHeldFolderShare, FILE_OPEN,
                                             FILE_DIRECTORY_FILE, &entry);
        if (!NT_SUCCESS(opened)) {
            *failure = ntFailure(path, opened);
            return INVALID_HANDLE_VALUE;
        }
        BY_HANDLE_FILE_INFORMATION after = {};
        if (!isHeldFolderHandle(entry) || !identify(entry, &after) || !sameFile(before, after)) {
            CloseHandle(entry);
            *failure = Failure::own(path, Failure::Reason::FolderChanged);
            return INVALID_HANDLE_VALUE;
        }
        return entry;
    }

    using RtlNtStatusToDosErrorFunction = ULONG(NTAPI*)(NTSTATUS);

} // namespace

NTSTATUS win::openRelative(HANDLE parent, const QString& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                           ULONG options, HANDLE* entry, PSECURITY_DESCRIPTOR descriptor, ULONG attributes)
{
    *entry = INVALID_HANDLE_VALUE;
    static const auto create = ntdll<NtCreateFileFunction>("NtCreateFile");
    const std::wstring native = name.toStdWString();
    // A single name: anything that would lead out of the folder is refused.
    if (!create || native.empty() || native.size() * sizeof(wchar_t) > 0xfffe || name == QLatin1String(".")
        || name == QLatin1String("..") || name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char('/')))
        return kStatusObjectNameNotFound;
    UNICODE_STRING unicodeName;
    unicodeName.Buffer = const_cast<PWSTR>(native.c_str());
    unicodeName.Length = USHORT(native.size() * sizeof(wchar_t));
    unicodeName.MaximumLength = unicodeName.Length;
    OBJECT_ATTRIBUTES object = {};
    object.Length = sizeof(object);
    object.RootDirectory = parent;
    object.ObjectName = &unicodeName;
    object.Attributes = OBJ_CASE_INSENSITIVE;
    object.SecurityDescriptor = descriptor;
    IO_STATUS_BLOCK status = {};
    HANDLE handle = nullptr;
    const NTSTATUS result = create(
        &handle, access | SYNCHRONIZE, &object, &status, nullptr, attributes, share, disposition,
        options | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (NT_SUCCESS(result))
        *entry = handle;
    return result;
}

DWORD win::win32Code(NTSTATUS status)
{
    static const auto convert = ntdll<RtlNtStatusToDosErrorFunction>("RtlNtStatusToDosError");
    return convert ? DWORD(convert(status)) : DWORD(ERROR_GEN_FAILURE);
}

NTSTATUS win::renameHandle(HANDLE entry, HANDLE target, const QString& newName)
{
    static const auto setInformation = ntdll<NtSetInformationFileFunction>("NtSetInformationFile");
    const std::wstring native = newName.toStdWString();
    if (!setInformation || native.empty() || newName.contains(QLatin1Char('\\')) || newName.contains(QLatin1Char('/')))
        return kStatusObjectNameNotFound;
    // The name follows the structure in the same allocation.
    std::vector<LONGLONG> buffer((sizeof(FILE_RENAME_INFO) + native.size() * sizeof(wchar_t)) / sizeof(LONGLONG) + 1);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = target;
    rename->FileNameLength = DWORD(native.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, native.data(), native.size() * sizeof(wchar_t));
    IO_STATUS_BLOCK status = {};
    return setInformation(entry, &status, rename, ULONG(buffer.size() * sizeof(LONGLONG)), kFileRenameInformation);
}

void raiseOpenFileLimit() {}

void HeldFolder::close()
{
    if (m_handle != kNone)
        CloseHandle(handleOf(m_handle));
    m_handle = kNone;
}

HeldFolder HeldFolder::openPath(const QString& path)
{
    // Asked of the path as well: Wine opens what a symbolic link leads to even with FILE_FLAG_OPEN_REPARSE_POINT.
    if (isLink(path))
        return HeldFolder(Failure::own(path, Failure::Reason::LinkInPlace));
    HANDLE handle = CreateFileW(nativePath(path).c_str(), kHeldFolderAccess | SYNCHRONIZE, kHeldFolderShare, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return HeldFolder(lastFailure(path));
    if (!isHeldFolderHandle(handle)) {
        CloseHandle(handle);
        return HeldFolder(Failure::own(path, Failure::Reason::NotAFolder));
    }
    return HeldFolder(reinterpret_cast<std::intptr_t>(handle), path);
}

// The listing marks links that a relative open would follow under Wine; the open itself tells the rest.
HeldFolder::Entry HeldFolder::entry(const QString& name) const
{
    ListedEntry listed;
    const bool isListed = findListed(handleOf(m_handle), name, &listed);
    if (isListed && (listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return Entry::Link;
    HANDLE entry = INVALID_HANDLE_VALUE;
    const NTSTATUS result = openRelative(handleOf(m_handle), name, FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, &entry);
    if (!NT_SUCCESS(result))
        return isMissing(result) && !isListed ? Entry::Nothing : Entry::Other;
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    Entry found = Entry::Other;
    if (GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof(tag))) {
        if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            found = Entry::Link;
        else if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            found = Entry::Folder;
    }
    CloseHandle(entry);
    return found;
}

HeldFolder HeldFolder::open(const QString& name, Sharing sharing) const
{
    if (!isOpen())
        return HeldFolder(Failure::system(pathOf(name), ERROR_INVALID_HANDLE));
    switch (entry(name)) {
    case Entry::Folder:
        break;
    case Entry::Nothing:
        return HeldFolder(Failure::system(pathOf(name), ERROR_FILE_NOT_FOUND));
    case Entry::Link:
        return HeldFolder(Failure::own(pathOf(name), Failure::Reason::LinkInPlace));
    case Entry::Other:
        return HeldFolder(Failure::own(pathOf(name), Failure::Reason::NotAFolder));
    }
    const ULONG share = sharing == Sharing::KeepInPlace ? kHeldFolderShare : kHeldFolderShare | FILE_SHARE_DELETE;
    HANDLE handle = INVALID_HANDLE_VALUE;
    const NTSTATUS opened
        = openRelative(handleOf(m_handle), name, kHeldFolderAccess, share, FILE_OPEN, FILE_DIRECTORY_FILE, &handle);
    if (!NT_SUCCESS(opened))
        return HeldFolder(ntFailure(pathOf(name), opened));
    if (!isHeldFolderHandle(handle)) {
        CloseHandle(handle);
        return HeldFolder(Failure::own(pathOf(name), Failure::Reason::FolderChanged));
    }
    return HeldFolder(reinterpret_cast<std::intptr_t>(handle), pathOf(name));
}

Outcome HeldFolder::list(QStringList* names) const
{
    std::vector<ListedEntry> entries;
    if (!isOpen())
        return Failure::system(m_path, ERROR_INVALID_HANDLE);
    if (!listHeldFolder(handleOf(m_handle), &entries))
        return lastFailure(m_path);
    for (const ListedEntry& entry : entries)
        names->append(entry.name);
    return {};
}

Outcome HeldFolder::makeFolder(const QString& name) const
{
    HANDLE handle = INVALID_HANDLE_VALUE;
    const NTSTATUS made = openRelative(handleOf(m_handle), name, FILE_LIST_DIRECTORY, kHeldFolderShare, FILE_CREATE,
                                       FILE_DIRECTORY_FILE, &handle);
    if (!NT_SUCCESS(made))
        return ntFailure(pathOf(name), made);
    CloseHandle(handle);
    return {};
}

// Made with its descriptor in one step, so that it never exists with weaker rights, and held by the handle that
// made it: only made, never taken over.
HeldFolder HeldFolder::makeProtectedFolder(const QString& name) const
{
    LocalDescriptor descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedFolderSddl, SDDL_REVISION_1,
                                                              &descriptor.descriptor, nullptr))
        return HeldFolder(lastFailure(pathOf(name)));
    HANDLE handle = INVALID_HANDLE_VALUE;
    const NTSTATUS made = openRelative(handleOf(m_handle), name, kHeldFolderAccess, kHeldFolderShare, FILE_CREATE,
                                       FILE_DIRECTORY_FILE, &handle, descriptor.descriptor);
    if (!NT_SUCCESS(made))
        return HeldFolder(ntFailure(pathOf(name), made));
    return HeldFolder(reinterpret_cast<std::intptr_t>(handle), pathOf(name));
}

bool HeldFolder::isProtected() const
{
    LocalDescriptor descriptor;
    return isOpen()
        && GetSecurityInfo(handleOf(m_handle), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, nullptr, nullptr, &descriptor.descriptor)
        == ERROR_SUCCESS
        && isProtectedDescriptor(descriptor.descriptor);
}

bool HeldFolder::holds(const QString& name, const HeldFolder& other) const
{
    if (!isOpen() || !other.isOpen())
        return false;
    HANDLE entry = INVALID_HANDLE_VALUE;
    if (!NT_SUCCESS(openRelative(handleOf(m_handle), name, FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, &entry)))
        return false;
    BY_HANDLE_FILE_INFORMATION named = {};
    BY_HANDLE_FILE_INFORMATION held = {};
    const bool same = identify(entry, &named) && identify(handleOf(other.m_handle), &held)
        && named.dwVolumeSerialNumber == held.dwVolumeSerialNumber && named.nFileIndexHigh == held.nFileIndexHigh
        && named.nFileIndexLow == held.nFileIndexLow;
    CloseHandle(entry);
    return same;
}

// The entry is opened by its name relative to this folder and renamed through that handle, with the target
// folder's handle as the root of its new name.
Outcome HeldFolder::rename(const QString& name, const HeldFolder& target, const QString& newName) const
{
    if (!isOpen() || !target.isOpen())
        return Failure::system(pathOf(name), ERROR_INVALID_HANDLE);
    HANDLE entry = INVALID_HANDLE_VALUE;
    const NTSTATUS opened = openRelative(handleOf(m_handle), name, DELETE | FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, &entry);
    if (!NT_SUCCESS(opened))
        return ntFailure(pathOf(name), opened);
    const NTSTATUS renamed = renameHandle(entry, handleOf(target.m_handle), newName);
    CloseHandle(entry);
    if (!NT_SUCCESS(renamed))
        return ntFailure(pathOf(name), renamed);
    return {};
}

namespace {

    // Whether the handle is on a reparse point itself, not on what one leads to.
    bool isReparsePoint(HANDLE handle)
    {
        FILE_ATTRIBUTE_TAG_INFO tag = {};
        return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof(tag))
            && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    }

    // Opens the link name of parent itself, for deleting or renaming it. Only a handle seen to be on the reparse
    // point is kept: Wine opens what a host's symbolic link leads to.
    Failure openLink(HANDLE parent, const QString& name, const QString& path, HANDLE* link)
    {
        const NTSTATUS opened
            = openRelative(parent, name, DELETE | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, link);
        if (!NT_SUCCESS(opened))
            return ntFailure(path, opened);
        FILE_ATTRIBUTE_TAG_INFO tag = {};
        Failure failure;
        if (!GetFileInformationByHandleEx(*link, FileAttributeTagInfo, &tag, sizeof(tag)))
            failure = lastFailure(path);
        else if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            failure = Failure::own(path, Failure::Reason::LinkInPlace);
        if (failure.isFailure()) {
            CloseHandle(*link);
            *link = INVALID_HANDLE_VALUE;
        }
        return failure;
    }

} // namespace

Outcome HeldFolder::moveLink(const QString& name, const HeldFolder& target, const QString& newName) const
{
    if (!isOpen() || !target.isOpen())
        return Failure::system(pathOf(name), ERROR_INVALID_HANDLE);
    if (entry(name) != Entry::Link)
        return Failure::own(pathOf(name), Failure::Reason::FolderChanged);
    HANDLE link = INVALID_HANDLE_VALUE;
    if (Failure failure = openLink(handleOf(m_handle), name, pathOf(name), &link); failure.isFailure())
        return failure;
    const NTSTATUS renamed = renameHandle(link, handleOf(target.m_handle), newName);
    CloseHandle(link);
    if (!NT_SUCCESS(renamed))
        return ntFailure(pathOf(name), renamed);
    return {};
}

// Opened for deleting, which the right to delete children of this folder grants whatever the entry's own rights
// say; its attributes too where they may be read (the right to list this folder gives that).
Outcome HeldFolder::setAside(const QString& name, const QString& newName) const
{
    if (!isOpen())
        return Failure::system(pathOf(name), ERROR_INVALID_HANDLE);
    // Wine opens what a host's symbolic link leads to: such a link is told by the query of its name.
    if (entry(name) == Entry::Link)
        return removeLink(name);
    HANDLE entry = INVALID_HANDLE_VALUE;
    NTSTATUS result = openRelative(handleOf(m_handle), name, DELETE | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, &entry);
    bool attributesKnown = true;
    if (result == kStatusAccessDenied) {
        attributesKnown = false;
        result = openRelative(handleOf(m_handle), name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              FILE_OPEN, 0, &entry);
    }
    if (!NT_SUCCESS(result))
        return ntFailure(pathOf(name), result);
    // A link swapped in since it was looked at goes as a link.
    Failure failure;
    if (attributesKnown && isReparsePoint(entry)) {
        if (!deleteByHandle(entry))
            failure = lastFailure(pathOf(name));
    } else if (const NTSTATUS renamed = renameHandle(entry, handleOf(m_handle), newName); !NT_SUCCESS(renamed)) {
        failure = ntFailure(pathOf(name), renamed);
    }
    CloseHandle(entry);
    return failure;
}

Outcome HeldFolder::renameHeld(const QString& name, HeldFolder& held, const QString& newName) const
{
    Failure failure;
    HANDLE entry = reopenForDeleting(handleOf(m_handle), name, held, &failure);
    if (entry == INVALID_HANDLE_VALUE)
        return failure.at(pathOf(name));
    BY_HANDLE_FILE_INFORMATION before = {};
    if (!identify(entry, &before)) {
        failure = lastFailure(pathOf(name));
        CloseHandle(entry);
        return failure;
    }
    const NTSTATUS renamed = renameHandle(entry, handleOf(m_handle), newName);
    CloseHandle(entry);
    if (!NT_SUCCESS(renamed))
        return ntFailure(pathOf(name), renamed);
    held = open(newName);
    if (!held.isOpen())
        return held.failure();
    BY_HANDLE_FILE_INFORMATION after = {};
    if (!identify(handleOf(held.m_handle), &after) || !sameFile(before, after)) {
        held.close();
        return Failure::own(pathOf(newName), Failure::Reason::FolderChanged);
    }
    return {};
}

Outcome HeldFolder::removeLink(const QString& name) const
{
    if (entry(name) != Entry::Link)
        return Failure::own(pathOf(name), Failure::Reason::FolderChanged);
    HANDLE link = INVALID_HANDLE_VALUE;
    if (Failure failure = openLink(handleOf(m_handle), name, pathOf(name), &link); failure.isFailure())
        return failure;
    Failure failure;
    if (!deleteByHandle(link))
        failure = lastFailure(pathOf(name));
    CloseHandle(link);
    return failure;
}

// Deleted through a handle that is checked to be on the folder held, so that it is that folder which goes.
Outcome HeldFolder::removeEmpty(const QString& name, HeldFolder& held) const
{
    Failure failure;
    HANDLE entry = reopenForDeleting(handleOf(m_handle), name, held, &failure);
    if (entry == INVALID_HANDLE_VALUE)
        return failure.at(pathOf(name));
    if (!deleteByHandle(entry))
        failure = lastFailure(pathOf(name));
    CloseHandle(entry);
    return failure;
}

Outcome HeldFolder::remove(const QString& name) const
{
    if (!isOpen())
        return Failure::system(pathOf(name), ERROR_INVALID_HANDLE);
    ListedEntry listed;
    if (!findListed(handleOf(m_handle), name, &listed))
        return {};
    return removeListed(handleOf(m_handle), listed, pathOf(name));
}

} // namespace platform
