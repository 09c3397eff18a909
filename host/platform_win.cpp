#include "host/platform.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSettings>

#include <cstdio>

#include <windows.h>

#include <shlobj.h>

namespace platform {

namespace {

    std::wstring nativePath(const QString& path)
    {
        return QDir::toNativeSeparators(path).toStdWString();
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
    std::snprintf(buf, size, "%s\\Adobe\\CEP\\extensions", common);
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

bool removeLink(const QString& path)
{
    const std::wstring native = nativePath(path);
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(native.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    // A folder link (junction or folder symbolic link) goes with RemoveDirectory, which removes the link and
    // leaves its target alone; a file link with DeleteFile.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(native.c_str()) : DeleteFileW(native.c_str());
}

std::unique_ptr<QSettings> openHostSettings(const QString& keyPath)
{
    return std::make_unique<QSettings>(keyPath, QSettings::NativeFormat);
}

FolderLock::~FolderLock()
{
    release();
}

// A named mutex in the global namespace, so that installers in other sessions see it too. Its name is
// derived from the folder; the system marks it abandoned when its owner dies, and the next owner takes it.
// A mutex belongs to a thread: take and release it on the same one.
bool FolderLock::tryLock(const QString& folder)
{
    release();
    const QByteArray key
        = QCryptographicHash::hash(QDir::toNativeSeparators(QDir::cleanPath(folder)).toLower().toUtf8(),
                                   QCryptographicHash::Sha1)
              .toHex();
    const std::wstring name = L"Global\\Kestrune.Extensions." + QString::fromLatin1(key).toStdWString();
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!mutex)
        return false;
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return false;
    }
    m_handle = reinterpret_cast<std::intptr_t>(mutex);
    return true;
}

void FolderLock::release()
{
    if (m_handle == kNone)
        return;
    HANDLE mutex = reinterpret_cast<HANDLE>(m_handle);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    m_handle = kNone;
}

} // namespace platform
