#include "resources/payload.h"

#include <QtGui/private/qzipreader_p.h>

QString payloadArchivePath()
{
    return QStringLiteral(":/File/Install.zip");
}

bool extractArchive(const QString& archivePath, const QString& destination, ArchiveListing* listing)
{
    QZipReader reader(archivePath, QIODevice::ReadOnly);
    if (listing) {
        listing->clear();
        const QVector<QZipReader::FileInfo> entries = reader.fileInfoList();
        for (const QZipReader::FileInfo& entry : entries) {
            ArchiveEntry& listed = (*listing)[entry.filePath];
            listed.isFolder = entry.isDir;
            listed.size = entry.size;
            listed.crc = entry.crc;
        }
    }
    return reader.extractAll(destination);
}
