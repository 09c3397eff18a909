#include "host/hostsettings.h"

#include "host/platform.h"

#include <QSettings>

QString csxsKeyPath(int version)
{
    return QStringLiteral("HKEY_CURRENT_USER\\Software\\Adobe\\CSXS.%1").arg(qlonglong(version));
}

void enableHostDebugMode()
{
    for (int version = kFirstCsxsVersion; version <= kLastCsxsVersion; ++version) {
        const QString keyPath = csxsKeyPath(version);
        // A QVariant from 8-bit text holds a QString, so the registry gets REG_SZ, not a DWORD.
        writeHostSetting(keyPath, QStringLiteral("LogLevel"), QVariant("1"));
        writeHostSetting(keyPath, QStringLiteral("PlayerDebugMode"), QVariant("1"));
    }
}

void writeHostSetting(QString keyPath, QString name, QVariant value)
{
    // One settings object per value; destroying it completes the write.
    std::unique_ptr<QSettings> settings = platform::openHostSettings(keyPath);
    settings->setValue(name, value);
}
