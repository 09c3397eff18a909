// Windows only, linked with -Wl,--wrap for QStandardPaths::locate (cmake/WindowsExecutable.cmake).
//
// The installer runs as administrator, and on Windows Qt's configuration locations include C:\ProgramData and
// the program's own folder (the Downloads folder) with its data subfolder, where any standard user can create
// files. Qt looks there for QtProject\qtlogging.ini at start-up, the only lookup of these locations in the
// executable; with nothing found, its logging behaves as on a machine without such a file (Qt's own debug
// messages off, the rest on). QT_LOGGING_RULES and QT_LOGGING_CONF still apply: the environment is that of
// the user who started the program.
#include <QStandardPaths>
#include <QString>

using LocateOptions = QStandardPaths::LocateOptions;
using Location = QStandardPaths::StandardLocation;

QString realLocate(Location type, const QString& fileName, LocateOptions options) __asm__(
    "__real__ZN14QStandardPaths6locateENS_16StandardLocationERK7QString6QFlagsINS_12LocateOptionEE");
QString wrappedLocate(Location type, const QString& fileName, LocateOptions options) __asm__(
    "__wrap__ZN14QStandardPaths6locateENS_16StandardLocationERK7QString6QFlagsINS_12LocateOptionEE");

QString wrappedLocate(Location type, const QString& fileName, LocateOptions options)
{
    if (type == QStandardPaths::GenericConfigLocation || type == QStandardPaths::ConfigLocation
        || type == QStandardPaths::AppConfigLocation)
        return QString();
    return realLocate(type, fileName, options);
}
