#include "host/platform.h"
#include "host/win/winfiles.h"

#include <QFileInfo>

namespace platform {

using namespace win;

namespace {

    void (*g_removeTreeHook)(const QString&) = nullptr;

    bool removeFile(const QString& path)
    {
        const std::wstring native = nativePath(path);
        if (DeleteFileW(native.c_str()))
            return true;
        const DWORD attributes = GetFileAttributesW(native.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)
            || (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
            return false;
        HANDLE file
            = CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        BY_HANDLE_FILE_INFORMATION info = {};
        const bool alone = GetFileInformationByHandle(file, &info) && info.nNumberOfLinks == 1;
        CloseHandle(file);
        return alone && SetFileAttributesW(native.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY))
            && DeleteFileW(native.c_str());
    }

    // Deletes the held, emptied folder through its handle: no path is looked up again. Windows refuses to
    // delete a read-only folder; a folder's attribute, unlike a file's, is its own.
    bool deleteHeldFolder(HANDLE folder, DWORD attributes)
    {
        if (attributes & FILE_ATTRIBUTE_READONLY) {
            FILE_BASIC_INFO basic = {};
            basic.FileAttributes = attributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
            if (!SetFileInformationByHandle(folder, FileBasicInfo, &basic, sizeof(basic)))
                return false;
        }
        return deleteByHandle(folder);
    }

    // A read-only file is made writable through its handle, unless other hard links share its attribute.
    bool deleteFileByHandle(HANDLE file, DWORD attributes)
    {
        if (deleteByHandle(file))
            return true;
        if (!(attributes & FILE_ATTRIBUTE_READONLY))
            return false;
        FILE_STANDARD_INFO standard = {};
        if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof(standard))
            || standard.NumberOfLinks != 1)
            return false;
        FILE_BASIC_INFO basic = {};
        // Zero would mean "leave the attributes as they are".
        basic.FileAttributes = (attributes & ~DWORD(FILE_ATTRIBUTE_READONLY))
            ? attributes & ~DWORD(FILE_ATTRIBUTE_READONLY)
            : DWORD(FILE_ATTRIBUTE_NORMAL);
        return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic)) && deleteByHandle(file);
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
        bool owned;
        DWORD attributes;
        QString name; // in its parent; the first one's is not needed
        std::vector<ListedEntry> entries;
        std::size_t next = 0;
        bool emptied = true;
    };

    // The path of the folder on top of the stack, whose first folder is at top; made for the hook alone, since
    // a path kept per level would take memory by the square of a deep tree's depth.
    QString pathOf(const QString& top, const std::vector<Level>& stack)
    {
        QString path = top;
        for (std::size_t i = 1; i < stack.size(); ++i)
            path += QLatin1Char('/') + stack[i].name;
        return path;
    }

    void enter(HANDLE held, bool owned, DWORD attributes, const QString& name, const QString& top,
               std::vector<Level>* stack)
    {
        Level level{held, owned, attributes, name, {}, 0, true};
        level.emptied = listHeldFolder(held, &level.entries);
        stack->push_back(std::move(level));
        if (g_removeTreeHook)
            g_removeTreeHook(pathOf(top, *stack));
    }

    enum class Step { Removed, Failed, Entered };

    // Removes the listed entry from the folder held open at parent, or, for a folder to be emptied first, puts
    // it on the stack (holding it open) instead. When it fails, failure says why, unless it holds a reason already.
    Step removeOrEnter(HANDLE parent, const ListedEntry& listed, const QString& top, std::vector<Level>* stack,
                       Failure* failure)
    {
        auto keep = [&](const Failure& reason) {
            if (!failure->isFailure())
                *failure = reason.at(pathOf(top, *stack) + QLatin1Char('/') + listed.name);
        };
        HANDLE entry = INVALID_HANDLE_VALUE;
        // Opened as a held folder. Failing that (another program keeps it to itself, or its rights do not give
        // all of that), opened for deleting alone, as a file can still go so; a folder is then not emptied.
        NTSTATUS result = openRelative(parent, listed.name,
                                       DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                       kHeldFolderShare, FILE_OPEN, 0, &entry);
        const bool held = NT_SUCCESS(result);
        if (result == kStatusSharingViolation || result == kStatusAccessDenied)
            result = openRelative(parent, listed.name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, &entry);
        if (isMissing(result))
            return Step::Removed;
        if (!NT_SUCCESS(result)) {
            keep(ntFailure(QString(), result));
            return Step::Failed;
        }
        FILE_ATTRIBUTE_TAG_INFO tag = {};
        bool removed = false;
        if (!GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof(tag))) {
            keep(lastFailure(QString())); // nothing is known of it, so nothing is done
        } else if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            removed = deleteByHandle(entry); // the link itself, never what it leads to
            if (!removed)
                keep(lastFailure(QString()));
        } else if ((listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !isListedEntry(entry, listed)) {
            // Listed as a link, or since replaced, and opened as no link: Wine opens what a host's symbolic link
            // leads to even so. It stays, and so does its target.
            keep(Failure::own(QString(), Failure::Reason::FolderChanged));
        } else if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            removed = deleteFileByHandle(entry, tag.FileAttributes);
            if (!removed)
                keep(lastFailure(QString()));
        } else if (held) {
            enter(entry, true, tag.FileAttributes, listed.name, top, stack);
            return Step::Entered;
        } else {
            // Another program keeps the folder to itself: the reason its open gave.
            keep(ntFailure(QString(), kStatusSharingViolation));
        }
        CloseHandle(entry);
        return removed ? Step::Removed : Step::Failed;
    }

} // namespace

bool win::deleteByHandle(HANDLE entry)
{
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof(disposition));
}

// Through a new handle on the same folder for each listing: Wine keeps what a handle listed first, and a listing
// started again through it shows nothing made since.
bool win::listHeldFolder(HANDLE held, std::vector<ListedEntry>* entries)
{
    HANDLE folder = ReOpenFile(held, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_BACKUP_SEMANTICS);
    if (folder == INVALID_HANDLE_VALUE)
        return false;
    const bool listed = listThrough(folder, entries);
    CloseHandle(folder);
    return listed;
}

bool win::listThrough(HANDLE folder, std::vector<ListedEntry>* entries)
{
    std::vector<LONGLONG> buffer(8192); // 64 KiB, aligned for the records
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;; kind = FileIdBothDirectoryInfo) {
        if (!GetFileInformationByHandleEx(folder, kind, buffer.data(), DWORD(buffer.size() * sizeof(LONGLONG))))
            return GetLastError() == ERROR_NO_MORE_FILES;
        const char* record = reinterpret_cast<const char*>(buffer.data());
        for (;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(record);
            const QString name = QString::fromWCharArray(info->FileName, int(info->FileNameLength / sizeof(WCHAR)));
            if (name != QLatin1String(".") && name != QLatin1String(".."))
                entries->push_back({name, DWORD(info->FileAttributes), info->FileId.QuadPart});
            if (info->NextEntryOffset == 0)
                break;
            record += info->NextEntryOffset;
        }
    }
}

// Asked of the file system for the one name, through a new handle on the folder (a handle keeps the first name
// it was asked for): the file system looks the name up as it does for an open, so a folder of many entries is not
// read whole for each question.
bool win::findListed(HANDLE folder, const QString& name, ListedEntry* found)
{
    using NtQueryDirectoryFileFunction = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                                          ULONG, BOOLEAN, PUNICODE_STRING, BOOLEAN);
    constexpr ULONG kFileIdBothDirectoryInformation = 37;
    static const auto query = reinterpret_cast<NtQueryDirectoryFileFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryDirectoryFile")));
    const std::wstring native = name.toStdWString();
    // Wildcards would match other names; no entry has them in its name.
    if (!query || native.empty() || native.size() * sizeof(wchar_t) > 0xfffe
        || native.find_first_of(L"*?<>\"/\\") != std::wstring::npos)
        return false;
    HANDLE listing = ReOpenFile(folder, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_BACKUP_SEMANTICS);
    if (listing == INVALID_HANDLE_VALUE)
        return false;
    UNICODE_STRING mask;
    mask.Buffer = const_cast<PWSTR>(native.c_str());
    mask.Length = USHORT(native.size() * sizeof(wchar_t));
    mask.MaximumLength = mask.Length;
    // One record: its fixed part and a name of at most 32767 units.
    std::vector<LONGLONG> buffer((sizeof(FILE_ID_BOTH_DIR_INFO) + 0x10000) / sizeof(LONGLONG) + 1);
    IO_STATUS_BLOCK status = {};
    const NTSTATUS result
        = query(listing, nullptr, nullptr, nullptr, &status, buffer.data(), ULONG(buffer.size() * sizeof(LONGLONG)),
                kFileIdBothDirectoryInformation, TRUE, &mask, TRUE);
    CloseHandle(listing);
    if (!NT_SUCCESS(result))
        return false;
    const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data());
    const QString listed = QString::fromWCharArray(info->FileName, int(info->FileNameLength / sizeof(WCHAR)));
    if (!sameNtfsName(listed, name))
        return false;
    *found = {listed, DWORD(info->FileAttributes), info->FileId.QuadPart};
    return true;
}

namespace {

    // Empties and deletes the folders on the stack, the last first, until the first is done; its result, with the
    // first failure's reason (the walk goes on past what cannot go).
    Outcome walk(const QString& top, std::vector<Level>* stack, Failure first = Failure())
    {
        for (;;) {
            const std::size_t at = stack->size() - 1;
            Level& level = (*stack)[at];
            if (level.next < level.entries.size()) {
                const ListedEntry entry = level.entries[level.next++];
                const HANDLE handle = level.handle;
                if (removeOrEnter(handle, entry, top, stack, &first) == Step::Failed)
                    (*stack)[at].emptied = false;
                continue;
            }
            const bool deleted = level.emptied && deleteHeldFolder(level.handle, level.attributes);
            // The path only for a failure: made for every level, it would cost by the square of the depth.
            if (!deleted && !first.isFailure() && (level.emptied || at == 0)) {
                const DWORD error = GetLastError();
                first = Failure::system(pathOf(top, *stack), error);
            }
            const Level done = std::move(level);
            stack->pop_back();
            if (done.owned)
                CloseHandle(done.handle);
            if (stack->empty())
                return deleted ? Outcome() : Outcome(first);
            stack->back().emptied = deleted && stack->back().emptied;
        }
    }

} // namespace

// Each child is opened from the held folder's handle by its name alone, and deleted through its own handle.
// The walk keeps its own stack of held folders rather than recursing, so that a tree thousands of levels deep
// cannot exhaust the thread's stack.
Outcome win::emptyAndDeleteHeldFolder(HANDLE held, const QString& path, DWORD attributes)
{
    std::vector<Level> stack;
    enter(held, false, attributes, QString(), path, &stack);
    return walk(path, &stack);
}

Outcome win::removeListed(HANDLE parent, const ListedEntry& listed, const QString& path)
{
    std::vector<Level> stack;
    Failure failure;
    switch (removeOrEnter(parent, listed, path, &stack, &failure)) {
    case Step::Removed:
        return {};
    case Step::Failed:
        return failure.at(path);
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
    HANDLE link = CreateFileW(native.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (link == INVALID_HANDLE_VALUE)
        return lastFailure(path);
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    Failure failure;
    if (!GetFileInformationByHandleEx(link, FileAttributeTagInfo, &tag, sizeof(tag)))
        failure = lastFailure(path);
    else if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        failure = Failure::own(path, Failure::Reason::LinkInPlace);
    else if (!deleteByHandle(link))
        failure = lastFailure(path);
    CloseHandle(link);
    if (failure.isFailure())
        return failure;
    // Wine deletes what a host's symbolic link leads to rather than the link: then the link is still there.
    if (GetFileAttributesW(native.c_str()) != INVALID_FILE_ATTRIBUTES)
        return Failure::own(path, Failure::Reason::LinkInPlace);
    return {};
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
    HANDLE held = CreateFileW(
        nativePath(path).c_str(), kHeldFolderAccess | DELETE | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, kHeldFolderShare,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        const Failure failure = lastFailure(path);
        if (failure.code == ERROR_FILE_NOT_FOUND || failure.code == ERROR_PATH_NOT_FOUND)
            return {};
        // In use by someone who does not share deleting: a file may still go by name (as the system decides),
        // a folder that cannot be held is not emptied.
        const DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return failure;
        return removeFile(path) ? Outcome() : Outcome(lastFailure(path));
    }
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!GetFileInformationByHandleEx(held, FileAttributeTagInfo, &tag, sizeof(tag))) {
        const Failure failure = lastFailure(path);
        CloseHandle(held);
        return failure;
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(held);
        if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return removeLink(path);
        return removeFile(path) ? Outcome() : Outcome(lastFailure(path));
    }
    const Outcome deleted = emptyAndDeleteHeldFolder(held, path, tag.FileAttributes);
    CloseHandle(held);
    return deleted;
}

} // namespace platform
