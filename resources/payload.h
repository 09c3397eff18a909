#pragma once

#include <QMap>
#include <QString>

// Resource path of the built-in extension archive.
QString payloadArchivePath();

// One entry of an archive's central directory.
struct ArchiveEntry
{
    bool isFolder = false;
    qint64 size = 0;
    quint32 crc = 0;
};

// Entries by their path inside the archive ("/" separators, no trailing "/").
using ArchiveListing = QMap<QString, ArchiveEntry>;

// Extracts every entry of the zip archive at archivePath below destination. False when the archive cannot
// be read or an entry cannot be written; entries after a failure are missing. When listing is given, it
// receives the archive's central directory, which says what the extracted files must be.
bool extractArchive(const QString& archivePath, const QString& destination, ArchiveListing* listing = nullptr);
