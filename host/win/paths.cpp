#include "host/platform.h"
#include "host/win/winfiles.h"

#include <QDir>
#include <QFile>

#include <cstring>

#include <shlobj.h>

namespace platform {

using win::nativePath;

std::wstring win::nativePath(const QString& path)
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

Outcome checkPathLength(const QString& path)
{
    // The longest a UNICODE_STRING holds.
    constexpr std::size_t kLongestPath = 32767;
    if (nativePath(path).size() > kLongestPath)
        return Failure::system(path, ERROR_FILENAME_EXCED_RANGE);
    return Outcome::success();
}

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

QString listingPath(QString path)
{
    return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

Outcome copyFile(const QString& source, const QString& target)
{
    // Windows' own CopyFile: no replacing, attributes kept.
    if (!CopyFileW(nativePath(source).c_str(), nativePath(target).c_str(), TRUE))
        return win::lastFailure(target);
    return Outcome::success();
}

Outcome makeFolder(const QString& path)
{
    const std::wstring native = nativePath(path);
    if (CreateDirectoryW(native.c_str(), nullptr))
        return Outcome::success();
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES
        && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return Outcome::success();
    return Failure::system(path, error);
}

bool isHiddenName(const QString&)
{
    return false;
}

} // namespace platform
