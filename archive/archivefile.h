#pragma once

// The archive file as the reader reads it: a read or seek that the system refuses fails with the system's reason,
// while where the file ends fewer bytes come, which the reader takes for damage.

#include "host/failure.h"

#include <QByteArray>
#include <QFile>
#include <QString>

namespace zip {

// Failures here have no path: the reader names the entry whose data could not be read, and nothing for the
// archive's directory.
class ArchiveFile
{
public:
    explicit ArchiveFile(const QString& path)
        : m_file(path)
    {
    }

    // Opens it for reading.
    Outcome open();
    // Its size as the system gives it (0 when it cannot say).
    qint64 size() const { return m_file.size(); }
    // Goes to offset, where the next read begins.
    Outcome seek(qint64 offset);
    // Reads size bytes on from where the last read or seek left it: fewer only where the file ends.
    Result<qint64> read(char* data, qint64 size);
    // Reads size bytes from offset: fewer only where the file ends.
    Result<qint64> readAt(qint64 offset, char* data, qint64 size);
    // The same into a byte array as long as what was read; at most what a byte array holds.
    Result<QByteArray> readAt(qint64 offset, qint64 size);

private:
    QFile m_file;
};

} // namespace zip
