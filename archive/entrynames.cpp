#include "archive/entrynames.h"

#include "archive/ziparchive.h"

#include "host/platform.h"

#include <QDir>
#include <QStringList>

#include <algorithm>

namespace {

// A name part that every platform the installer runs on stores as it is: Windows drops a trailing dot or
// space (two entries would then meet in one file) and opens a device for a reserved name such as "NUL" or
// "COM1.txt", whatever the extension. A NUL or other control character is refused with the rest.
bool isPortablePart(const QString& part)
{
    static const QString kForbidden = QStringLiteral("<>:\"|?*\\");
    if (part.isEmpty() || part == QLatin1String("..") || part.endsWith(QLatin1Char('.'))
        || part.endsWith(QLatin1Char(' ')))
        return false;
    for (const QChar c : part) {
        if (c.unicode() < 0x20 || kForbidden.contains(c))
            return false;
    }
    const QString device = part.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
    static const QStringList kDevices
        = {QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"), QStringLiteral("NUL")};
    // The numbered devices take the superscript digits one to three as well ("COM¹").
    static const QString kDeviceDigits = QStringLiteral("123456789\u00B9\u00B2\u00B3");
    const bool numbered = device.size() == 4
        && (device.startsWith(QLatin1String("COM")) || device.startsWith(QLatin1String("LPT")))
        && kDeviceDigits.contains(device.at(3));
    return !numbered && !kDevices.contains(device);
}

} // namespace

QString zip::storedName(const char* raw, int size, bool utf8)
{
    return QDir::fromNativeSeparators(utf8 ? QString::fromUtf8(raw, size) : QString::fromLocal8Bit(raw, size));
}

QString zip::entryPath(const QString& name)
{
    int start = 0;
    while (start < name.size() && (name.at(start) == QLatin1Char('.') || name.at(start) == QLatin1Char('/')))
        ++start;
    QStringList parts = name.mid(start).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    parts.removeAll(QStringLiteral("."));
    return parts.join(QLatin1Char('/'));
}

bool zip::isSafeRelativePath(const QString& path)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    return !path.isEmpty() && !QDir::isAbsolutePath(path) && std::all_of(parts.cbegin(), parts.cend(), isPortablePart);
}

bool hasHiddenPart(const QString& path)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    return std::any_of(parts.cbegin(), parts.cend(), platform::isHiddenName);
}
