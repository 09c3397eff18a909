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

// Whether an entry path ("/" separators) has a part the platform hides. Such entries are not part of what is
// installed: extraction skips them and the installed tree must not have them.
bool hasHiddenPart(const QString& path);

// Extracts every entry of the zip archive at archivePath below destination, except hidden ones (which are
// never installed). Each file is checked against its directory entry while it is written: never more than
// its declared size, and exactly that size and CRC-32 in the end. No file replaces an existing one.
// False when the archive cannot be read or an entry cannot be made (unsafe name, unknown method,
// encryption, damage, a write that fails); entries after a failure are missing, and failedEntry names the
// entry (empty when the archive itself could not be read). When listing is given, it receives the
// archive's central directory, which says what the extracted files must be.
bool extractArchive(const QString& archivePath, const QString& destination, ArchiveListing* listing = nullptr,
                    QString* failedEntry = nullptr);
