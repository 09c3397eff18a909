#pragma once

#include "resources/payload.h"

#include <QString>
#include <QStringList>

// Puts extension folders into the extensions folder so that no partial, damaged or altered extension is ever
// left under an extension's name. Each folder is first copied into a staging area inside the extensions
// folder (the same volume, one level deeper than the host looks for extensions) and checked against the
// archive's central directory; only then are the old folders moved aside and the staged ones moved in, by
// renames alone. A failure before the swap completes puts the previous installation back.
class StagedInstall
{
public:
    // Reserved names directly inside the extensions folder.
    static const QString kStagingFolder;
    static const QString kPreviousFolder;

    explicit StagedInstall(QString extensionsFolder);
    ~StagedInstall();
    StagedInstall(const StagedInstall&) = delete;
    StagedInstall& operator=(const StagedInstall&) = delete;

    // Cleans up after an install that was interrupted (killed, power cut): a half-made staging area goes, and
    // each folder that was moved aside comes back, unless the new one had already taken its place.
    bool recover(QString* failedPath);

    // Copies source into the staging area as name and checks the copy against the archive's entries below
    // archiveFolder: the same folders and files, each file with the archive's size and CRC-32.
    bool stage(const QString& source, const QString& name, const ArchiveListing& listing, const QString& archiveFolder,
               QString* failedPath);

    // Swaps every staged folder in under its name, replacing the installed one.
    bool commit(QString* failedPath);

private:
    QString path(const QString& name) const;
    QString stagingPath(const QString& name) const;
    QString previousPath(const QString& name) const;
    void rollBack(const QStringList& movedIn, const QStringList& movedAside);
    void removeStagingArea();

    QString m_extensions;
    QStringList m_staged;
};

// CRC-32 as zip archives use it; pass the previous result as crc to continue over more data.
quint32 zipCrc32(const QByteArray& data, quint32 crc = 0);

// Whether the tree below folder holds exactly what the archive holds below archiveFolder (by the rule of
// what is copied: hidden entries are left out), each file with the archive's size and CRC-32. On a mismatch,
// mismatch names the first offending path relative to folder.
bool matchesArchive(const QString& folder, const ArchiveListing& listing, const QString& archiveFolder,
                    QString* mismatch = nullptr);
