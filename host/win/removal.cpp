#include "host/platform.h"
#include "host/win/winfiles.h"

#include <QFileInfo>

namespace platform {

using namespace win;

namespace {

    void (*g_removeTreeHook)(const QString&) = nullptr;

    // A read-only file is made writable first, unless other hard links share its attribute. Every step reports the
    // system's reason of the call that failed.
    Outcome removeFile(const QString& path)
    {
        const std::wstring native = nativePath(path);
        if (DeleteFileW(native.c_str()))
            return Outcome::success();
        const Failure refused = lastFailure(path);
        const DWORD attributes = GetFileAttributesW(native.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)
            || (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
            return refused;
        const OwnedHandle file = owned(CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file.isOpen())
            return lastFailure(path);
        BY_HANDLE_FILE_INFORMATION info = {};
        if (!GetFileInformationByHandle(win::native(file), &info))
            return lastFailure(path);
        // Other hard links share the attribute: clearing it would change them too.
        if (info.nNumberOfLinks != 1)
            return refused;
        if (!SetFileAttributesW(native.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY))
            || !DeleteFileW(native.c_str()))
            return lastFailure(path);
        return Outcome::success();
    }

    // Deletes the held, emptied folder through its handle: no path is looked up again. Windows refuses to
    // delete a read-only folder; a folder's attribute, unlike a file's, is its own.
    Outcome deleteHeldFolder(HANDLE folder, DWORD attributes, const QString& path)
    {
        if (attributes & FILE_ATTRIBUTE_READONLY) {
            FILE_BASIC_INFO basic = {};
            basic.FileAttributes = attributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
            if (!SetFileInformationByHandle(folder, FileBasicInfo, &basic, sizeof(basic)))
                return lastFailure(path);
        }
        return deleteByHandle(folder, path);
    }

    // A read-only file is made writable through its handle, unless other hard links share its attribute.
    Outcome deleteFileByHandle(HANDLE file, DWORD attributes, const QString& path)
    {
        const Outcome deleted = deleteByHandle(file, path);
        if (deleted || !(attributes & FILE_ATTRIBUTE_READONLY))
            return deleted;
        FILE_STANDARD_INFO standard = {};
        if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof(standard)))
            return lastFailure(path);
        if (standard.NumberOfLinks != 1)
            return deleted;
        FILE_BASIC_INFO basic = {};
        // Zero would mean "leave the attributes as they are".
        basic.FileAttributes = (attributes & ~DWORD(FILE_ATTRIBUTE_READONLY))
            ? attributes & ~DWORD(FILE_ATTRIBUTE_READONLY)
            : DWORD(FILE_ATTRIBUTE_NORMAL);
        if (!SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic)))
            return lastFailure(path);
        return deleteByHandle(file, path);
    }

    // Whether the entry open at entry is still the one listed. Some file systems list no file IDs (0) or none
    // that fit (-1); there only the name is known.
    bool isListedEntry(HANDLE entry, const ListedEntry& listed)
    {
        if (listed.fileId == 0 || listed.fileId == -1)
            return true;
        BY_HANDLE_FILE_INFORMATION info = {};
        return GetFileInformationByHandle(entry, &info)
            && ((LONGLONG(info.nFileIndexHigh) << 32) | LONGLONG(info.nFileIndexLow)) == listed.fileId;
    }

    // A folder being emptied: its handle (owned unless it is the top one, which the caller holds), what it held
    // when listed, and how far removal has gone through that.
    struct Level
    {
        HANDLE handle;
        OwnedHandle owner; // closed for the top folder, which the caller holds
        DWORD attributes;
        QString name; // in its parent; the first one's is not needed
        std::vector<ListedEntry> entries;
        std::size_t next = 0;
        bool emptied = true;
    };

    // The path of the folder on top of the stack, whose first folder is at top; made for the hook and failures
    // alone, since a path kept per level would take memory by the square of a deep tree's depth.
    QString pathOf(const QString& top, const std::vector<Level>& stack)
    {
        QString path = top;
        for (std::size_t i = 1; i < stack.size(); ++i)
            path += QLatin1Char('/') + stack[i].name;
        return path;
    }

    // Lists the folder held at held and puts it on the stack. A folder that cannot be listed cannot be emptied:
    // then nothing is put on the stack, and the failure says why.
    Outcome enter(HANDLE held, OwnedHandle owner, DWORD attributes, const QString& name, const QString& path,
                  const QString& top, std::vector<Level>* stack)
    {
        Result<std::vector<ListedEntry>> entries = listHeldFolder(held, path);
        if (!entries)
            return entries.failure();
        stack->push_back(Level{held, std::move(owner), attributes, name, std::move(*entries), 0, true});
        if (g_removeTreeHook)
            g_removeTreeHook(pathOf(top, *stack));
        return Outcome::success();
    }

    enum class Step { Removed, Failed, Entered };

    // Removes the listed entry from the folder held open at parent, or, for a folder to be emptied first, puts
    // it on the stack (holding it open) instead. When it fails, keep gets why.
    template<typename Keep>
    Step removeOrEnter(HANDLE parent, const ListedEntry& listed, const QString& top, std::vector<Level>* stack,
                       Keep keep)
    {
        // Made only when needed: made for every entry, it would cost by the square of a deep tree's depth.
        auto path = [&] { return stack->empty() ? top : pathOf(top, *stack) + QLatin1Char('/') + listed.name; };
        OwnedHandle entry;
        // Opened as a held folder. Failing that (another program keeps it to itself, or its rights do not give
        // all of that), opened for deleting alone, as a file can still go so; a folder is then not emptied.
        NTSTATUS result = openRelative(parent, listed.name,
                                       DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                       kHeldFolderShare, FILE_OPEN, 0, entry);
        const NTSTATUS heldResult = result;
        if (result == kStatusSharingViolation || result == kStatusAccessDenied)
            result = openRelative(parent, listed.name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, entry);
        if (isMissing(result))
            return Step::Removed;
        if (!NT_SUCCESS(result)) {
            keep(ntFailure(path(), result));
            return Step::Failed;
        }
        FILE_ATTRIBUTE_TAG_INFO tag = {};
        if (!GetFileInformationByHandleEx(native(entry), FileAttributeTagInfo, &tag, sizeof(tag))) {
            keep(lastFailure(path())); // nothing is known of it, so nothing is done
            return Step::Failed;
        }
        if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // The link itself, never what it leads to.
            const Outcome deleted = deleteByHandle(native(entry), path());
            if (deleted)
                return Step::Removed;
            keep(deleted.failure());
            return Step::Failed;
        }
        if ((listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !isListedEntry(native(entry), listed)) {
            // Listed as a link, or since replaced, and opened as no link: Wine opens what a host's symbolic link
            // leads to even so. It stays, and so does its target.
            keep(Failure::own(path(), Failure::Reason::FolderChanged));
            return Step::Failed;
        }
        if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            const Outcome deleted = deleteFileByHandle(native(entry), tag.FileAttributes, path());
            if (deleted)
                return Step::Removed;
            keep(deleted.failure());
            return Step::Failed;
        }
        if (!NT_SUCCESS(heldResult)) {
            // Another program keeps the folder to itself: the reason its open gave.
            keep(ntFailure(path(), heldResult));
            return Step::Failed;
        }
        const HANDLE held = native(entry);
        if (const Outcome entered = enter(held, std::move(entry), tag.FileAttributes, listed.name, path(), top, stack);
            !entered) {
            keep(entered.failure());
            return Step::Failed;
        }
        return Step::Entered;
    }

    // Empties and deletes the folders on the stack, the last first, until the first is done; its result, with the
    // first failure's reason (the walk goes on past what cannot go). Every level that stays records a failure, so
    // that nothing left can pass for success.
    Outcome walk(const QString& top, std::vector<Level>* stack)
    {
        std::optional<Failure> first;
        auto keep = [&first](Failure failure) {
            if (!first)
                first = std::move(failure);
        };
        for (;;) {
            const std::size_t at = stack->size() - 1;
            Level& level = (*stack)[at];
            if (level.next < level.entries.size()) {
                const ListedEntry entry = level.entries[level.next++];
                if (removeOrEnter(level.handle, entry, top, stack, keep) == Step::Failed)
                    (*stack)[at].emptied = false;
                continue;
            }
            bool deleted = false;
            if (level.emptied) {
                const Outcome removed = deleteHeldFolder(level.handle, level.attributes, pathOf(top, *stack));
                deleted = bool(removed);
                if (!removed)
                    keep(removed.failure());
            }
            stack->pop_back();
            if (stack->empty())
                return deleted ? Outcome::success() : Outcome(*first);
            stack->back().emptied = deleted && stack->back().emptied;
        }
    }

} // namespace

Outcome win::deleteByHandle(HANDLE entry, const QString& path)
{
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof(disposition)))
        return lastFailure(path);
    return Outcome::success();
}

// Through a new handle on the same folder for each listing: Wine keeps what a handle listed first, and a listing
// started again through it shows nothing made since.
Result<std::vector<ListedEntry>> win::listHeldFolder(HANDLE held, const QString& path)
{
    const OwnedHandle folder
        = owned(ReOpenFile(held, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_BACKUP_SEMANTICS));
    if (!folder.isOpen())
        return lastFailure(path);
    std::vector<ListedEntry> entries;
    std::vector<LONGLONG> buffer(8192); // 64 KiB, aligned for the records
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;; kind = FileIdBothDirectoryInfo) {
        if (!GetFileInformationByHandleEx(native(folder), kind, buffer.data(),
                                          DWORD(buffer.size() * sizeof(LONGLONG)))) {
            if (GetLastError() == ERROR_NO_MORE_FILES)
                return entries;
            return lastFailure(path);
        }
        const char* record = reinterpret_cast<const char*>(buffer.data());
        for (;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(record);
            const QString name = QString::fromWCharArray(info->FileName, int(info->FileNameLength / sizeof(WCHAR)));
            if (name != QLatin1String(".") && name != QLatin1String(".."))
                entries.push_back({name, DWORD(info->FileAttributes), info->FileId.QuadPart});
            if (info->NextEntryOffset == 0)
                break;
            record += info->NextEntryOffset;
        }
    }
}

// Asked of the file system for the one name, through a new handle on the folder (a handle keeps the first name
// it was asked for): the file system looks the name up as it does for an open, so a folder of many entries is not
// read whole for each question.
Result<std::optional<ListedEntry>> win::findListed(HANDLE folder, const QString& name, const QString& path)
{
    using NtQueryDirectoryFileFunction = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                                          ULONG, BOOLEAN, PUNICODE_STRING, BOOLEAN);
    constexpr ULONG kFileIdBothDirectoryInformation = 37;
    static const auto query = reinterpret_cast<NtQueryDirectoryFileFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryDirectoryFile")));
    if (!query)
        return Failure::system(path, ERROR_PROC_NOT_FOUND);
    const std::wstring native = name.toStdWString();
    // No entry has a wildcard or separator in its name (and a wildcard would match other names).
    if (native.empty() || native.size() * sizeof(wchar_t) > 0xfffe
        || native.find_first_of(L"*?<>\"/\\") != std::wstring::npos)
        return std::optional<ListedEntry>();
    const OwnedHandle listing
        = owned(ReOpenFile(folder, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_BACKUP_SEMANTICS));
    if (!listing.isOpen())
        return lastFailure(path);
    UNICODE_STRING mask;
    mask.Buffer = const_cast<PWSTR>(native.c_str());
    mask.Length = USHORT(native.size() * sizeof(wchar_t));
    mask.MaximumLength = mask.Length;
    // One record: its fixed part and a name of at most 32767 units.
    std::vector<LONGLONG> buffer((sizeof(FILE_ID_BOTH_DIR_INFO) + 0x10000) / sizeof(LONGLONG) + 1);
    IO_STATUS_BLOCK status = {};
    const NTSTATUS result
        = query(win::native(listing), nullptr, nullptr, nullptr, &status, buffer.data(),
                ULONG(buffer.size() * sizeof(LONGLONG)), kFileIdBothDirectoryInformation, TRUE, &mask, TRUE);
    if (result == kStatusNoMoreFiles || result == kStatusObjectNameInvalid || isMissing(result))
        return std::optional<ListedEntry>();
    if (!NT_SUCCESS(result))
        return ntFailure(path, result);
    const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data());
    const QString listed = QString::fromWCharArray(info->FileName, int(info->FileNameLength / sizeof(WCHAR)));
    if (!sameNtfsName(listed, name))
        return std::optional<ListedEntry>();
    return std::optional<ListedEntry>(ListedEntry{listed, DWORD(info->FileAttributes), info->FileId.QuadPart});
}

// Each child is opened from the held folder's handle by its name alone, and deleted through its own handle.
// The walk keeps its own stack of held folders rather than recursing, so that a tree thousands of levels deep
// cannot exhaust the thread's stack.
Outcome win::emptyAndDeleteHeldFolder(HANDLE held, const QString& path, DWORD attributes)
{
    std::vector<Level> stack;
    if (const Outcome entered = enter(held, OwnedHandle(), attributes, QString(), path, path, &stack); !entered)
        return entered;
    return walk(path, &stack);
}

Outcome win::removeListed(HANDLE parent, const ListedEntry& listed, const QString& path)
{
    std::vector<Level> stack;
    std::optional<Failure> failure;
    switch (removeOrEnter(parent, listed, path, &stack, [&failure](Failure why) { failure = std::move(why); })) {
    case Step::Removed:
        return Outcome::success();
    case Step::Failed:
        return *failure;
    case Step::Entered:
        break;
    }
    return walk(path, &stack);
}

// Qt 5 reports symbolic links but not junctions as links; the attribute covers every kind of reparse point.
bool isLink(const QString& path)
{
    const DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Deleted through a handle on the reparse point itself, and only once that handle is seen to be one: Wine opens
// what a Unix symbolic link leads to even then (and RemoveDirectory would remove an empty target), so there
// the link stays and its target is left alone.
Outcome removeLink(const QString& path)
{
    const std::wstring native = nativePath(path);
    {
        const OwnedHandle link = owned(CreateFileW(
            native.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!link.isOpen())
            return lastFailure(path);
        FILE_ATTRIBUTE_TAG_INFO tag = {};
        if (!GetFileInformationByHandleEx(win::native(link), FileAttributeTagInfo, &tag, sizeof(tag)))
            return lastFailure(path);
        if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return Failure::own(path, Failure::Reason::LinkInPlace);
        if (const Outcome deleted = deleteByHandle(win::native(link), path); !deleted)
            return deleted;
    }
    // Wine deletes what a host's symbolic link leads to rather than the link: then the link is still there.
    if (GetFileAttributesW(native.c_str()) != INVALID_FILE_ATTRIBUTES)
        return Failure::own(path, Failure::Reason::LinkInPlace);
    return Outcome::success();
}

void setRemoveTreeHook(void (*hook)(const QString& folder))
{
    g_removeTreeHook = hook;
}

// A folder is held open without FILE_SHARE_DELETE from before it is looked at until it is deleted, and is
// entered only when the handle shows a folder that is no reparse point. Below it, every entry is opened and
// deleted relative to its held parent, never by path: so what is emptied is that folder, and neither a link
// swapped in for a child nor a mount point made of an emptied folder leads removal elsewhere.
Outcome removeTree(const QString& path)
{
    // Asked of the path first as well: Wine opens what a symbolic link leads to even with
    // FILE_FLAG_OPEN_REPARSE_POINT, and its handle then shows no reparse point.
    if (isLink(path))
        return removeLink(path);
    OwnedHandle held = owned(CreateFileW(
        nativePath(path).c_str(), kHeldFolderAccess | DELETE | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, kHeldFolderShare,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!held.isOpen()) {
        const Failure failure = lastFailure(path);
        if (failure.code == ERROR_FILE_NOT_FOUND || failure.code == ERROR_PATH_NOT_FOUND)
            return Outcome::success();
        // In use by someone who does not share deleting: a file may still go by name (as the system decides),
        // a folder that cannot be held is not emptied.
        const DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return failure;
        return removeFile(path);
    }
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!GetFileInformationByHandleEx(native(held), FileAttributeTagInfo, &tag, sizeof(tag)))
        return lastFailure(path);
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        held.reset();
        return removeLink(path);
    }
    if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        held.reset();
        return removeFile(path);
    }
    return emptyAndDeleteHeldFolder(native(held), path, tag.FileAttributes);
}

} // namespace platform
