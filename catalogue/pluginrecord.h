#pragma once

#include <QByteArray>

#include <utility>

// One installable package. The three strings are bytes in the system's local 8-bit code page.
struct PluginRecord
{
    PluginRecord(QByteArray name, QByteArray package, bool install, bool uninstall, QByteArray folders)
        : displayName(std::move(name))
        , packageFolder(std::move(package))
        , installSelected(install)
        , uninstallSelected(uninstall)
        , installedFolders(std::move(folders))
    {
    }

    QByteArray displayName;
    QByteArray packageFolder;
    bool installSelected;
    bool uninstallSelected;
    // Folder names below the extensions folder, separated by ';'.
    QByteArray installedFolders;
};
