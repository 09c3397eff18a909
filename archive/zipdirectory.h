#pragma once

// The central directory as the reader takes it: an entry per directory record, in directory order, with its
// name made an entry path and its data's bounds in the file.

#include "archive/ziparchive.h"

#include "host/failure.h"

#include <QString>

#include <vector>

class QFile;

namespace zip {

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

// Reads the central directory. An archive that does not begin with a local file header or has no end
// record has no entries; one whose directory does not add up is damaged. Either way: false.
bool readDirectory(QFile& archive, std::vector<Entry>& entries);

} // namespace zip
