#include "host/hostsettings.h"

#include "host/platform.h"

#include <QSettings>

#include <optional>

QString csxsKeyPath(int version, const QString& root)
{
    return QStringLiteral("%1\\Software\\Adobe\\CSXS.%2").arg(root, QString::number(version));
}

Outcome enableHostDebugMode()
{
    return enableHostDebugModeUnder(platform::hostSettingsRoot());
}

Outcome enableHostDebugModeUnder(const QString& root)
{
    if (root.isEmpty())
        return Failure::own(csxsKeyPath(kFirstCsxsVersion, QStringLiteral("HKEY_USERS\\?")),
                            Failure::Reason::UnknownUser);
    std::optional<Failure> failure;
    for (int version = kFirstCsxsVersion; version <= kLastCsxsVersion; ++version) {
        const QString keyPath = csxsKeyPath(version, root);
        // A QVariant from 8-bit text holds a QString, so the registry gets REG_SZ, not a DWORD.
        const bool written = writeHostSetting(keyPath, QStringLiteral("LogLevel"), QVariant("1"))
            & writeHostSetting(keyPath, QStringLiteral("PlayerDebugMode"), QVariant("1"));
        if (!written && !failure)
            failure = Failure::own(keyPath, Failure::Reason::SettingNotWritten);
    }
    return failure ? Outcome(*failure) : Outcome::success();
}

bool writeHostSetting(QString keyPath, QString name, QVariant value)
{
    // One settings object per value, flushed before it goes.
    std::unique_ptr<QSettings> settings = platform::openHostSettings(keyPath);
    settings->setValue(name, value);
    // setValue may only hold the value in memory; sync writes it out, so status is read after it.
    settings->sync();
    return settings->status() == QSettings::NoError;
}
