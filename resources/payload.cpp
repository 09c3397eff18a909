#include "resources/payload.h"

#include <QtGui/private/qzipreader_p.h>

QString payloadArchivePath()
{
    return QStringLiteral(":/File/Install.zip");
}

bool extractArchive(const QString& archivePath, const QString& destination)
{
    QZipReader reader(archivePath, QIODevice::ReadOnly);
    return reader.extractAll(destination);
}
