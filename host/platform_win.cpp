#include "host/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cstdint>
#include <cstring>
#include <memory>

#include <windows.h>

#include <sddl.h>
#include <shlobj.h>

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

    bool removeEmptyFolder(const QString& path)
    {
        const std::wstring native = nativePath(path);
        if (RemoveDirectoryW(native.c_str()))
            return true;
        // Windows refuses read-only folders; a folder's attribute, unlike a file's, is its own.
        const DWORD attributes = GetFileAttributesW(native.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)
            && (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            && SetFileAttributesW(native.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY))
            && RemoveDirectoryW(native.c_str());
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

    // Opening the token of another account's process may need the debug privilege, which an elevated
    // administrator holds but has not enabled. It is enabled on a copy of our token for this thread alone, and
    // dropped with it.
    HANDLE openTokenWithDebugPrivilege(HANDLE process)
    {
        if (!ImpersonateSelf(SecurityImpersonation))
            return nullptr;
        HANDLE token = nullptr;
        HANDLE thread = nullptr;
        TOKEN_PRIVILEGES privilege = {};
        privilege.PrivilegeCount = 1;
        privilege.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES, TRUE, &thread)
            && LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &privilege.Privileges[0].Luid)
            && AdjustTokenPrivileges(thread, FALSE, &privilege, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS
            && !OpenProcessToken(process, TOKEN_QUERY, &token))
            token = nullptr;
        if (thread)
            CloseHandle(thread);
        RevertToSelf();
        return token;
    }

    QString processUser(DWORD processId)
    {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
        if (!process)
            return QString();
        HANDLE token = nullptr;
        if (!OpenProcessToken(process, TOKEN_QUERY, &token))
            token = GetLastError() == ERROR_ACCESS_DENIED ? openTokenWithDebugPrivilege(process) : nullptr;
        CloseHandle(process);
        if (!token)
            return QString();
        const QString user = tokenUser(token);
        CloseHandle(token);
        return user;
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

bool removeTree(const QString& path)
{
    if (isLink(path))
        return removeLink(path);
    const QFileInfo info(path);
    if (!info.exists())
        return true;
    if (!info.isDir())
        return removeFile(path);
    const QStringList names
        = QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    bool emptied = true;
    for (const QString& name : names)
        emptied = removeTree(QStringLiteral("%1/%2").arg(path, name)) && emptied;
    return emptied && removeEmptyFolder(path);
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

void FolderLock::release(Release how)
{
    if (m_handle == kNone)
        return;
    HANDLE file = reinterpret_cast<HANDLE>(m_handle);
    if (how == Release::RemoveFile) {
        FILE_DISPOSITION_INFO disposition = {};
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition));
    }
    CloseHandle(file);
    m_handle = kNone;
}

} // namespace platform
