#include "host/platform.h"

#include <QSettings>
#include <QStandardPaths>

#include <unistd.h>

namespace platform {

bool keepsFolderWithDescriptor(const QString&)
{
    return false;
}

bool keepsLockFileWithDescriptor(const QString&)
{
    return false;
}

// The desktop's user is the one running the installer.
SettingsUsers settingsUsers()
{
    const QString user = QString::number(::getuid());
    return SettingsUsers{true, user, user, user};
}

// "HKEY_CURRENT_USER\Software\Adobe\CSXS.3" becomes <config folder>/Software/Adobe/CSXS.3.ini: the root key
// is the user's config folder ($XDG_CONFIG_HOME, else ~/.config), and each further key a sub-folder.
std::unique_ptr<QSettings> openHostSettings(const QString& keyPath)
{
    QStringList parts = keyPath.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    if (!parts.isEmpty() && parts.first() == QLatin1String("HKEY_CURRENT_USER"))
        parts.removeFirst();
    QString file = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    for (const QString& part : parts)
        file += QLatin1Char('/') + part;
    file += QLatin1String(".ini");
    return std::make_unique<QSettings>(file, QSettings::IniFormat);
}

} // namespace platform
