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

    void (*g_setAsideHook)(const QString&) = nullptr;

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

    HANDLE handleOf(const HeldFolder& folder)
    {
        return reinterpret_cast<HANDLE>(folder.handle());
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
    // link, and the one held. held is closed either way.
    Result<OwnedHandle> reopenForDeleting(HANDLE parent, const QString& name, HeldFolder& held)
    {
        const QString path = held.path();
        BY_HANDLE_FILE_INFORMATION before = {};
        const bool known = held.isOpen() && identify(handleOf(held), &before);
        held.close();
        if (!known)
            return Failure::own(path, Failure::Reason::FolderChanged);
        OwnedHandle entry;
        const NTSTATUS opened = openRelative(parent, name, DELETE | FILE_READ_ATTRIBUTES, kHeldFolderShare, FILE_OPEN,
                                             FILE_DIRECTORY_FILE, entry);
        if (!NT_SUCCESS(opened))
            return ntFailure(path, opened);
        BY_HANDLE_FILE_INFORMATION after = {};
        if (!isHeldFolderHandle(native(entry)) || !identify(native(entry), &after) || !sameFile(before, after))
            return Failure::own(path, Failure::Reason::FolderChanged);
        return entry;
    }

    using RtlNtStatusToDosErrorFunction = ULONG(NTAPI*)(NTSTATUS);

} // namespace

NTSTATUS win::openRelative(HANDLE parent, const QString& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                           ULONG options, OwnedHandle& entry, PSECURITY_DESCRIPTOR descriptor, ULONG attributes)
{
    entry.reset();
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
        entry = owned(handle);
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

Result<HeldFolder> HeldFolder::openPath(const QString& path)
{
    // Asked of the path as well: Wine opens what a symbolic link leads to even with FILE_FLAG_OPEN_REPARSE_POINT.
    if (isLink(path))
        return Failure::own(path, Failure::Reason::LinkInPlace);
    OwnedHandle folder
        = owned(CreateFileW(nativePath(path).c_str(), kHeldFolderAccess | SYNCHRONIZE, kHeldFolderShare, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder.isOpen())
        return lastFailure(path);
    if (!isHeldFolderHandle(native(folder)))
        return Failure::own(path, Failure::Reason::NotAFolder);
    return HeldFolder(std::move(folder), path);
}

// The listing marks links that a relative open would follow under Wine; the open itself tells the rest. What
// cannot be told is Other.
HeldFolder::Entry HeldFolder::entry(const QString& name) const
{
    const Result<std::optional<ListedEntry>> listed = findListed(handleOf(*this), name, pathOf(name));
    if (!listed)
        return Entry::Other;
    if (*listed && ((*listed)->attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return Entry::Link;
    OwnedHandle entry;
    const NTSTATUS result = openRelative(handleOf(*this), name, FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, entry);
    if (!NT_SUCCESS(result))
        return isMissing(result) && !*listed ? Entry::Nothing : Entry::Other;
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!GetFileInformationByHandleEx(native(entry), FileAttributeTagInfo, &tag, sizeof(tag)))
        return Entry::Other;
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Entry::Link;
    return (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Entry::Folder : Entry::Other;
}

Result<HeldFolder> HeldFolder::open(const QString& name, Sharing sharing) const
{
    if (!isOpen())
        return Failure::system(pathOf(name), ERROR_INVALID_HANDLE);
    switch (entry(name)) {
    case Entry::Folder:
        break;
    case Entry::Nothing:
        return Failure::system(pathOf(name), ERROR_FILE_NOT_FOUND);
    case Entry::Link:
        return Failure::own(pathOf(name), Failure::Reason::LinkInPlace);
    case Entry::Other:
        return Failure::own(pathOf(name), Failure::Reason::NotAFolder);
    }
    const ULONG share = sharing == Sharing::KeepInPlace ? kHeldFolderShare : kHeldFolderShare | FILE_SHARE_DELETE;
    OwnedHandle folder;
    const NTSTATUS opened
        = openRelative(handleOf(*this), name, kHeldFolderAccess, share, FILE_OPEN, FILE_DIRECTORY_FILE, folder);
    if (!NT_SUCCESS(opened))
        return ntFailure(pathOf(name), opened);
    if (!isHeldFolderHandle(native(folder)))
        return Failure::own(pathOf(name), Failure::Reason::FolderChanged);
    return HeldFolder(std::move(folder), pathOf(name));
}

Result<QStringList> HeldFolder::list() const
{
    if (!isOpen())
        return Failure::system(m_path, ERROR_INVALID_HANDLE);
    const Result<std::vector<ListedEntry>> entries = listHeldFolder(handleOf(*this), m_path);
    if (!entries)
        return entries.failure();
    QStringList names;
    names.reserve(int(entries->size()));
    for (const ListedEntry& entry : *entries)
        names.append(entry.name);
    return names;
}

// Under Windows what is installed inherits the rights of the installer's own folders.
Outcome HeldFolder::makeFolder(const QString& name, Rights) const
{
    OwnedHandle made;
    const NTSTATUS result = openRelative(handleOf(*this), name, FILE_LIST_DIRECTORY, kHeldFolderShare, FILE_CREATE,
                                         FILE_DIRECTORY_FILE, made);
    if (!NT_SUCCESS(result))
        return ntFailure(pathOf(name), result);
    return Outcome::success();
}

Result<HeldFolder> HeldFolder::makeFolderHeld(const QString& name, Rights rights, Sharing sharing) const
{
    if (const Outcome made = makeFolder(name, rights); !made)
        return made.failure();
    return open(name, sharing);
}

// Made with its descriptor in one step, so that it never exists with weaker rights, and held by the handle that
// made it: only made, never taken over.
Result<HeldFolder> HeldFolder::makeProtectedFolder(const QString& name) const
{
    LocalDescriptor descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedFolderSddl, SDDL_REVISION_1,
                                                              &descriptor.descriptor, nullptr))
        return lastFailure(pathOf(name));
    OwnedHandle folder;
    const NTSTATUS made = openRelative(handleOf(*this), name, kHeldFolderAccess, kHeldFolderShare, FILE_CREATE,
                                       FILE_DIRECTORY_FILE, folder, descriptor.descriptor);
    if (!NT_SUCCESS(made))
        return ntFailure(pathOf(name), made);
    return HeldFolder(std::move(folder), pathOf(name));
}

bool HeldFolder::isProtected() const
{
    LocalDescriptor descriptor;
    return isOpen()
        && GetSecurityInfo(handleOf(*this), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, nullptr, nullptr, &descriptor.descriptor)
        == ERROR_SUCCESS
        && isProtectedDescriptor(descriptor.descriptor);
}

bool HeldFolder::holds(const QString& name, const HeldFolder& other) const
{
    if (!isOpen() || !other.isOpen())
        return false;
    OwnedHandle entry;
    if (!NT_SUCCESS(openRelative(handleOf(*this), name, FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, entry)))
        return false;
    BY_HANDLE_FILE_INFORMATION named = {};
    BY_HANDLE_FILE_INFORMATION held = {};
    return identify(native(entry), &named) && identify(handleOf(other), &held) && sameFile(named, held);
}

// The entry is opened by its name relative to this folder and renamed through that handle, with the target
// folder's handle as the root of its new name.
Outcome HeldFolder::rename(const QString& name, const HeldFolder& target, const QString& newName) const
{
    if (!isOpen() || !target.isOpen())
        return Failure::system(pathOf(name), ERROR_INVALID_HANDLE);
    OwnedHandle entry;
    const NTSTATUS opened = openRelative(handleOf(*this), name, DELETE | FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, entry);
    if (!NT_SUCCESS(opened))
        return ntFailure(pathOf(name), opened);
    if (const NTSTATUS renamed = renameHandle(native(entry), handleOf(target), newName); !NT_SUCCESS(renamed))
        return ntFailure(pathOf(name), renamed);
    return Outcome::success();
}

namespace {

    // Whether the handle is on a reparse point itself, not on what one leads to.
    Result<bool> isReparsePoint(HANDLE handle, const QString& path)
    {
        FILE_ATTRIBUTE_TAG_INFO tag = {};
        if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof(tag)))
            return lastFailure(path);
        return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    }

    // Opens the link name of parent itself, for deleting or renaming it. Only a handle seen to be on the reparse
    // point is kept: Wine opens what a host's symbolic link leads to.
    Result<OwnedHandle> openLink(HANDLE parent, const QString& name, const QString& path)
    {
        OwnedHandle link;
        const NTSTATUS opened
            = openRelative(parent, name, DELETE | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, link);
        if (!NT_SUCCESS(opened))
            return ntFailure(path, opened);
        const Result<bool> reparse = isReparsePoint(native(link), path);
        if (!reparse)
            return reparse.failure();
        if (!*reparse)
            return Failure::own(path, Failure::Reason::LinkInPlace);
        return link;
    }

} // namespace

Outcome HeldFolder::moveLink(const QString& name, const HeldFolder& target, const QString& newName) const
{
    if (!isOpen() || !target.isOpen())
        return Failure::system(pathOf(name), ERROR_INVALID_HANDLE);
    if (entry(name) != Entry::Link)
        return Failure::own(pathOf(name), Failure::Reason::FolderChanged);
    const Result<OwnedHandle> link = openLink(handleOf(*this), name, pathOf(name));
    if (!link)
        return link.failure();
    if (const NTSTATUS renamed = renameHandle(native(*link), handleOf(target), newName); !NT_SUCCESS(renamed))
        return ntFailure(pathOf(name), renamed);
    return Outcome::success();
}

// Opened for deleting, which the right to delete children of this folder grants whatever the entry's own rights
// say; its attributes too where they may be read (the right to list this folder gives that).
Outcome HeldFolder::setAside(const QString& name, const QString& newName) const
{
    const Outcome setAside = [&]() -> Outcome {
        if (!isOpen())
            return Failure::system(pathOf(name), ERROR_INVALID_HANDLE);
        // Wine opens what a host's symbolic link leads to: such a link is told by the query of its name.
        if (entry(name) == Entry::Link)
            return removeLink(name);
        OwnedHandle entry;
        NTSTATUS result = openRelative(handleOf(*this), name, DELETE | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, entry);
        bool attributesKnown = true;
        if (result == kStatusAccessDenied) {
            attributesKnown = false;
            result = openRelative(handleOf(*this), name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  FILE_OPEN, 0, entry);
        }
        if (!NT_SUCCESS(result))
            return ntFailure(pathOf(name), result);
        // A link swapped in since it was looked at goes as a link.
        if (attributesKnown) {
            const Result<bool> reparse = isReparsePoint(native(entry), pathOf(name));
            if (!reparse)
                return reparse.failure();
            if (*reparse)
                return deleteByHandle(native(entry), pathOf(name));
        }
        if (const NTSTATUS renamed = renameHandle(native(entry), handleOf(*this), newName); !NT_SUCCESS(renamed))
            return ntFailure(pathOf(name), renamed);
        return Outcome::success();
    }();
    if (setAside && g_setAsideHook)
        g_setAsideHook(pathOf(name));
    return setAside;
}

void setSetAsideHook(void (*hook)(const QString& path))
{
    g_setAsideHook = hook;
}

Outcome HeldFolder::removeLink(const QString& name) const
{
    if (entry(name) != Entry::Link)
        return Failure::own(pathOf(name), Failure::Reason::FolderChanged);
    const Result<OwnedHandle> link = openLink(handleOf(*this), name, pathOf(name));
    if (!link)
        return link.failure();
    return deleteByHandle(native(*link), pathOf(name));
}

// Deleted through a handle that is checked to be on the folder held, so that it is that folder which goes.
Outcome HeldFolder::removeEmpty(const QString& name, HeldFolder& held) const
{
    const Result<OwnedHandle> entry = reopenForDeleting(handleOf(*this), name, held);
    if (!entry)
        return entry.failure().at(pathOf(name));
    return deleteByHandle(native(*entry), pathOf(name));
}

// Only "not there" is nothing to remove: a name that cannot be looked up for another reason may still stand.
Outcome HeldFolder::remove(const QString& name) const
{
    if (!isOpen())
        return Failure::system(pathOf(name), ERROR_INVALID_HANDLE);
    const Result<std::optional<ListedEntry>> listed = findListed(handleOf(*this), name, pathOf(name));
    if (!listed)
        return listed.failure();
    if (!*listed)
        return Outcome::success();
    return removeListed(handleOf(*this), **listed, pathOf(name));
}

} // namespace platform
