#pragma once

// The central directory as the reader takes it: an entry per directory record, in directory order, with its
// name made an entry path and its data's bounds in the file.

#include "archive/ziparchive.h"

#include "host/failure.h"

#include <QString>

#include <vector>

namespace zip {

class ArchiveFile;

struct Entry
{
    QString path;
    ArchiveEntry listed;
    quint16 flags = 0;
    quint16 method = 0;
    qint64 compressedSize = 0;
    qint64 localOffset = 0;
    // Where the next entry's header (or the directory) begins: this entry's data must end before it.
    qint64 limit = 0;
    // Another entry before it has the same name, or one that Windows takes for the same.
    bool repeated = false;
};

// A damaged archive, named by the entry where it shows.
inline Failure damaged(const Entry& entry)
{
    return Failure::own(entry.path, Failure::Reason::DamagedArchive);
}

// A damaged archive where the damage shows in no entry: its directory.
inline Failure damagedArchive()
{
    return Failure::own(QString(), Failure::Reason::DamagedArchive);
}

// Reads the central directory. An archive that does not begin with a local file header or has no end record has no
// entries, and one whose directory does not add up is damaged: either way the failure is a damaged archive, with no
// path. Where the file cannot be read, it is the system's reason.
Result<std::vector<Entry>> readDirectory(ArchiveFile& archive);

} // namespace zip
