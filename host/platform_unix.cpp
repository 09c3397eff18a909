#include "host/platform.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

#include <cstdio>

namespace platform {

// The user's data folder ($XDG_DATA_HOME, else ~/.local/share) plays the Common Files folder.
void writeExtensionsFolderPath(char* buf, std::size_t size)
{
    const QByteArray common = QFile::encodeName(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    std::snprintf(buf, size, "%s/Adobe/CEP/extensions", common.constData());
}

QString listingPath(QString path)
{
    return path;
}

bool isHiddenName(const QString& name)
{
    return name.startsWith(QLatin1Char('.'));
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
