#include "host/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cstdint>
#include <cstring>
#include <memory>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <winternl.h>

#include <vector>

namespace platform {

namespace {

    // With the "\\?\" prefix, so that paths past MAX_PATH (a folder deep inside an extension, moved into the
    // staging area) are not refused: a refused look-up would make a junction look like an ordinary folder.
    std::wstring nativePath(const QString& path)
    {
        QString native = QDir::toNativeSeparators(QDir::cleanPath(path));
        if (native.startsWith(QLatin1String("\\\\?\\")))
            return native.toStdWString();
        if (native.startsWith(QLatin1String("\\\\")))
            native = QLatin1String("\\\\?\\UNC\\") + native.mid(2);
        else if (QDir::isAbsolutePath(path))
            native.prepend(QLatin1String("\\\\?\\"));
        return native.toStdWString();
    }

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

} // namespace

void writeExtensionsFolderPath(char* buf, std::size_t size)
{
    // Asked in UTF-16, so the path is exact whatever the code page; the 8-bit text is made from it here. If the
    // shell cannot tell where Common Files is, the folder is unknown: buf stays empty rather than becoming
    // "\Adobe\CEP\extensions" at the root of whatever drive is current. Not verified here: whether it exists
    // is for the jobs to find out.
    wchar_t common[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES_COMMON | CSIDL_FLAG_DONT_VERIFY, nullptr,
                                SHGFP_TYPE_CURRENT, common))
        || common[0] == L'\0')
        return;
    const QString path = QString::fromWCharArray(common) + QLatin1String("\\Adobe\\CEP\\extensions");
    // Every user of the path reads it back from the code page: a letter the code page lacks would come back as
    // "?" or as a look-alike, and the path would name another folder, or none.
    const QByteArray local = path.toLocal8Bit();
    if (std::size_t(local.size()) >= size || local.contains('\0') || QString::fromLocal8Bit(local) != path)
        return;
    std::memcpy(buf, local.constData(), std::size_t(local.size()));
}

bool isAbsent(const QString& path)
{
    if (GetFileAttributesW(nativePath(path).c_str()) != INVALID_FILE_ATTRIBUTES)
        return false;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

namespace {

    // The SID of the token's user as text, empty when it cannot be read.
    QString tokenUser(HANDLE token)
    {
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        if (size == 0)
            return QString();
        std::unique_ptr<std::uint64_t[]> buffer(new std::uint64_t[size / sizeof(std::uint64_t) + 1]);
        wchar_t* text = nullptr;
        if (!GetTokenInformation(token, TokenUser, buffer.get(), size, &size)
            || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text))
            return QString();
        const QString sid = QString::fromWCharArray(text);
        LocalFree(text);
        return sid;
    }

    // The user of a process, empty when its token cannot be read.
    QString readProcessUser(DWORD processId)
    {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
        if (!process)
            return QString();
        HANDLE token = nullptr;
        const bool opened = OpenProcessToken(process, TOKEN_QUERY, &token);
        CloseHandle(process);
        if (!opened)
            return QString();
        const QString user = tokenUser(token);
        CloseHandle(token);
        return user;
    }

    // Opening another account's process, and its token, may need the debug privilege, which an elevated
    // administrator holds but has not enabled. It is enabled on a copy of our token for this thread alone, and
    // dropped with it.
    QString readProcessUserWithDebugPrivilege(DWORD processId)
    {
        if (!ImpersonateSelf(SecurityImpersonation))
            return QString();
        QString user;
        HANDLE thread = nullptr;
        TOKEN_PRIVILEGES privilege = {};
        privilege.PrivilegeCount = 1;
        privilege.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES, TRUE, &thread)
            && LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &privilege.Privileges[0].Luid)
            && AdjustTokenPrivileges(thread, FALSE, &privilege, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS)
            user = readProcessUser(processId);
        if (thread)
            CloseHandle(thread);
        RevertToSelf();
        return user;
    }

    QString processUser(DWORD processId)
    {
        const QString user = readProcessUser(processId);
        return user.isEmpty() ? readProcessUserWithDebugPrivilege(processId) : user;
    }

} // namespace

// The shell window belongs to the desktop's user: started from that desktop, the installer acts for them.
SettingsUsers settingsUsers()
{
    SettingsUsers users;
    users.ownUser = processUser(GetCurrentProcessId());
    const HWND shell = GetShellWindow();
    users.shellPresent = shell != nullptr;
    DWORD processId = 0;
    if (shell && GetWindowThreadProcessId(shell, &processId) && processId != 0)
        users.shellUser = processUser(processId);
    return users;
}

QString listingPath(QString path)
{
    return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

bool copyFile(const QString& source, const QString& target)
{
    // Qt hands this to Windows' own CopyFile: no replacing, attributes kept.
    return QFile::copy(source, target);
}

bool isHiddenName(const QString&)
{
    return false;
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
bool removeLink(const QString& path)
{
    const std::wstring native = nativePath(path);
    HANDLE link = CreateFileW(native.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (link == INVALID_HANDLE_VALUE)
        return false;
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    const bool deleted = GetFileInformationByHandleEx(link, FileAttributeTagInfo, &tag, sizeof(tag))
        && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        && SetFileInformationByHandle(link, FileDispositionInfo, &disposition, sizeof(disposition));
    CloseHandle(link);
    return deleted && GetFileAttributesW(native.c_str()) == INVALID_FILE_ATTRIBUTES;
}

namespace {

    void (*g_removeTreeHook)(const QString&) = nullptr;

    // Opened on the entry itself (a link is never followed) and shared for reading and writing but not for
    // deleting: while the handle is open, nobody can rename or delete the entry, so nobody can put a link in its
    // place. Its children can still go, which is what emptying it needs.
    HANDLE holdEntry(const QString& path)
    {
        return CreateFileW(nativePath(path).c_str(),
                           DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }

    struct ListedEntry
    {
        QString name;
        DWORD attributes;
        LONGLONG fileId;
    };

    // The entries in the folder open at folder, read through the handle, so that they are those of the folder
    // held and not of whatever the path may name by now. False when the listing fails.
    bool listHeldFolder(HANDLE folder, std::vector<ListedEntry>* entries)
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
        FILE_DISPOSITION_INFO disposition = {};
        disposition.DeleteFile = TRUE;
        return SetFileInformationByHandle(folder, FileDispositionInfo, &disposition, sizeof(disposition));
    }

    using NtOpenFileFunction
        = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, ULONG, ULONG);

    constexpr NTSTATUS kStatusObjectNameNotFound = NTSTATUS(0xC0000034L);
    constexpr NTSTATUS kStatusObjectPathNotFound = NTSTATUS(0xC000003AL);
    constexpr NTSTATUS kStatusAccessDenied = NTSTATUS(0xC0000022L);
    constexpr NTSTATUS kStatusSharingViolation = NTSTATUS(0xC0000043L);
    constexpr NTSTATUS kStatusDeletePending = NTSTATUS(0xC0000056L);

    // ntdll is in every process from its start and never taken from anywhere else, so looking it up loads
    // nothing.
    NtOpenFileFunction ntOpenFile()
    {
        static const auto function = reinterpret_cast<NtOpenFileFunction>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtOpenFile")));
        return function;
    }

    // Opens the entry called name inside the folder held open at parent, looked up from that handle and never
    // through a path: whatever becomes of the folder's path (emptied by its owner and made a mount point, say),
    // the name is looked up in the folder held. A reparse point is opened itself, never followed.
    NTSTATUS openInHeldFolder(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG share, HANDLE* entry)
    {
        *entry = INVALID_HANDLE_VALUE;
        const NtOpenFileFunction open = ntOpenFile();
        if (!open || name.empty() || name.size() * sizeof(wchar_t) > 0xfffe)
            return kStatusObjectNameNotFound;
        UNICODE_STRING unicodeName;
        unicodeName.Buffer = const_cast<PWSTR>(name.c_str());
        unicodeName.Length = USHORT(name.size() * sizeof(wchar_t));
        unicodeName.MaximumLength = unicodeName.Length;
        OBJECT_ATTRIBUTES attributes = {};
        attributes.Length = sizeof(attributes);
        attributes.RootDirectory = parent;
        attributes.ObjectName = &unicodeName;
        attributes.Attributes = OBJ_CASE_INSENSITIVE;
        IO_STATUS_BLOCK status = {};
        HANDLE handle = nullptr;
        const NTSTATUS result
            = open(&handle, access | SYNCHRONIZE, &attributes, &status, share,
                   FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT);
        if (NT_SUCCESS(result))
            *entry = handle;
        return result;
    }

    bool deleteByHandle(HANDLE entry)
    {
        FILE_DISPOSITION_INFO disposition = {};
        disposition.DeleteFile = TRUE;
        return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof(disposition));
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

    bool emptyAndDeleteHeldFolder(HANDLE held, const QString& path, DWORD attributes);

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

    // Removes the listed entry from the folder held open at parent; path names it for the test hook alone.
    bool removeFromHeldFolder(HANDLE parent, const ListedEntry& listed, const QString& path)
    {
        const std::wstring native = listed.name.toStdWString();
        HANDLE entry = INVALID_HANDLE_VALUE;
        // Opened as the top folder is held. Failing that (another program keeps it to itself, or its rights do
        // not give all of that), opened for deleting alone, as a file can still go so; a folder is then not
        // emptied.
        NTSTATUS result = openInHeldFolder(parent, native,
                                           DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, &entry);
        const bool held = NT_SUCCESS(result);
        if (result == kStatusSharingViolation || result == kStatusAccessDenied)
            result = openInHeldFolder(parent, native, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &entry);
        if (result == kStatusObjectNameNotFound || result == kStatusObjectPathNotFound
            || result == kStatusDeletePending)
            return true;
        if (!NT_SUCCESS(result))
            return false;
        FILE_ATTRIBUTE_TAG_INFO tag = {};
        bool removed = false;
        if (!GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof(tag)))
            removed = false; // nothing is known of it, so nothing is done
        else if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            removed = deleteByHandle(entry); // the link itself, never what it leads to
        else if ((listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !isListedEntry(entry, listed))
            // Listed as a link, or since replaced, and opened as no link: Wine opens what a host's symbolic link
            // leads to even so. It stays, and so does its target.
            removed = false;
        else if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            removed = deleteFileByHandle(entry, tag.FileAttributes);
        else
            removed = held && emptyAndDeleteHeldFolder(entry, path, tag.FileAttributes);
        CloseHandle(entry);
        return removed;
    }

    // Each child is opened from the held folder's handle by its name alone, and deleted through its own
    // handle.
    bool emptyAndDeleteHeldFolder(HANDLE held, const QString& path, DWORD attributes)
    {
        std::vector<ListedEntry> entries;
        bool emptied = listHeldFolder(held, &entries);
        if (g_removeTreeHook)
            g_removeTreeHook(path);
        for (const ListedEntry& entry : entries)
            emptied = removeFromHeldFolder(held, entry, QStringLiteral("%1/%2").arg(path, entry.name)) && emptied;
        return emptied && deleteHeldFolder(held, attributes);
    }

} // namespace

void setRemoveTreeHook(void (*hook)(const QString& folder))
{
    g_removeTreeHook = hook;
}

// A folder is held open without FILE_SHARE_DELETE from before it is looked at until it is deleted, and is
// entered only when the handle shows a folder that is no reparse point. Below it, every entry is opened and
// deleted relative to its held parent, never by path: so what is emptied is that folder, and neither a link
// swapped in for a child nor a mount point made of an emptied folder leads removal elsewhere.
bool removeTree(const QString& path)
{
    // Asked of the path first as well: Wine opens what a symbolic link leads to even with
    // FILE_FLAG_OPEN_REPARSE_POINT, and its handle then shows no reparse point.
    if (isLink(path))
        return removeLink(path);
    HANDLE held = holdEntry(path);
    if (held == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return true;
        // In use by someone who does not share deleting: a file may still go by name (as the system decides),
        // a folder that cannot be held is not emptied.
        const DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) && removeFile(path);
    }
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!GetFileInformationByHandleEx(held, FileAttributeTagInfo, &tag, sizeof(tag))) {
        CloseHandle(held);
        return false;
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(held);
        return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? removeLink(path) : removeFile(path);
    }
    const bool deleted = emptyAndDeleteHeldFolder(held, path, tag.FileAttributes);
    CloseHandle(held);
    return deleted;
}

namespace {

    // The rights Program Files has by default, protected from inheritance and inherited by everything below:
    // Administrators and SYSTEM full control, Users and all application packages read and execute. The
    // application packages' SID is written out, since older systems do not know its alias.
    constexpr wchar_t kProtectedFolderSddl[]
        = L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;S-1-15-2-1)";

    struct LocalDescriptor
    {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ~LocalDescriptor() { LocalFree(descriptor); }
    };

    bool isProcessUser(PSID sid)
    {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return false;
        std::vector<LONGLONG> buffer(128);
        DWORD size = 0;
        const bool same
            = GetTokenInformation(token, TokenUser, buffer.data(), DWORD(buffer.size() * sizeof(LONGLONG)), &size)
            && EqualSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, sid);
        CloseHandle(token);
        return same;
    }

    // Only an administrator can make Administrators, the system or the process's own user (an administrator)
    // the owner; a standard user can only own what he makes himself.
    bool isTrustedOwner(PSID owner)
    {
        return owner && IsValidSid(owner)
            && (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid)
                || isProcessUser(owner));
    }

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

    bool isProtectedDescriptor(PSECURITY_DESCRIPTOR descriptor)
    {
        PSID owner = nullptr;
        BOOL defaulted = FALSE;
        return GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && isTrustedOwner(owner)
            && hasProtectedDacl(descriptor);
    }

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
bool makeProtectedFolder(const QString& path)
{
    switch (inspect(path)) {
    case Found::ProtectedFolder:
        return true;
    case Found::Other:
        return false;
    case Found::OtherFolder:
        if (!removeTree(path))
            return false;
        break;
    case Found::Nothing:
        break;
    }
    LocalDescriptor descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedFolderSddl, SDDL_REVISION_1,
                                                              &descriptor.descriptor, nullptr))
        return false;
    SECURITY_ATTRIBUTES security = {sizeof(security), descriptor.descriptor, FALSE};
    return CreateDirectoryW(nativePath(path).c_str(), &security);
}

std::unique_ptr<QSettings> openHostSettings(const QString& keyPath)
{
    return std::make_unique<QSettings>(keyPath, QSettings::NativeFormat);
}

// Opened with no sharing at all, so nobody else can open the file for reading, writing or deleting while it is
// held; the system closes the handle when the process dies. The file stays between runs: deleted on close, it
// could be held "delete pending" by anyone with a handle for its attributes alone, and every later run would
// fail to make it. Only administrators and the system may open it at all, so no other user can hold it.
// Unlike a named mutex in the global namespace, which any user may create first, only those who may write
// the folder can make it.
bool FolderLock::tryLock(const QString& folder, bool* busy)
{
    release();
    if (busy)
        *busy = false;
    const QString path = folder + QLatin1Char('/') + QLatin1String(kLockFile);
    // Not ours (only those who may write the folder can have put it there); and Wine would open its target.
    if (isLink(path))
        return false;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;BA)(A;;FA;;;SY)", SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return false;
    SECURITY_ATTRIBUTES security = {sizeof(security), descriptor, FALSE};
    HANDLE file = CreateFileW(nativePath(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, &security,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) {
        if (busy)
            *busy = error == ERROR_SHARING_VIOLATION;
        return false;
    }
    m_handle = reinterpret_cast<std::intptr_t>(file);
    m_path = path;
    return true;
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
