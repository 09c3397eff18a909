#pragma once

#include <QString>

// Resource path of the built-in extension archive.
QString payloadArchivePath();

// Extracts every entry of the zip archive at archivePath below destination. False when the archive cannot
// be read or an entry cannot be written; entries after a failure are missing.
bool extractArchive(const QString& archivePath, const QString& destination);
