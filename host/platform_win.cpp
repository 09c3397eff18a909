#include "host/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cstdio>
#include <cstring>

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
    // ANSI form on purpose: the path stays in the system code page, as every other 8-bit text here.
    // If the shell cannot tell where Common Files is, the folder is unknown: buf stays empty rather than
    // becoming "\Adobe\CEP\extensions" at the root of whatever drive is current.
    char common[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathA(nullptr, common, CSIDL_PROGRAM_FILES_COMMON, FALSE) || common[0] == '\0')
        return;
    if (std::snprintf(buf, size, "%s\\Adobe\\CEP\\extensions", common) >= int(size))
        std::memset(buf, 0, size);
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
