#include "host/platform.h"

#include <QFile>
#include <QSettings>

#include <cstdio>

#include <windows.h>

#include <shlobj.h>

namespace platform {

void writeExtensionsFolderPath(char* buf, std::size_t size)
{
    // ANSI form on purpose: the path stays in the system code page, as every other 8-bit text here.
    // If the shell fails, the zero-filled buffer gives an empty folder part.
    char common[MAX_PATH] = {};
    SHGetSpecialFolderPathA(nullptr, common, CSIDL_PROGRAM_FILES_COMMON, FALSE);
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

std::unique_ptr<QSettings> openHostSettings(const QString& keyPath)
{
    return std::make_unique<QSettings>(keyPath, QSettings::NativeFormat);
}

} // namespace platform
