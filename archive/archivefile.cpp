#include "archive/archivefile.h"

#include "host/platform.h"

#include <limits>

// Each error is taken from the system right where Qt reports the call failed, before anything else can replace it.

Outcome zip::ArchiveFile::open()
{
    if (!m_file.open(QIODevice::ReadOnly))
        return Failure::system(QString(), platform::lastSystemError());
    return Outcome::success();
}

Outcome zip::ArchiveFile::seek(qint64 offset)
{
    if (!m_file.seek(offset))
        return Failure::system(QString(), platform::lastSystemError());
    return Outcome::success();
}

// QFile gives fewer bytes than asked for where the file ends, and also where a read fails after some bytes came (the
// failure shows at the next read): the reading goes on until the end (0) or a failure (-1).
Result<qint64> zip::ArchiveFile::read(char* data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const qint64 got = m_file.read(data + done, size - done);
        if (got < 0)
            return Failure::system(QString(), platform::lastSystemError());
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

Result<qint64> zip::ArchiveFile::readAt(qint64 offset, char* data, qint64 size)
{
    if (const Outcome went = seek(offset); !went)
        return went.failure();
    return read(data, size);
}

Result<QByteArray> zip::ArchiveFile::readAt(qint64 offset, qint64 size)
{
    QByteArray bytes(int(qMin<qint64>(size, std::numeric_limits<int>::max())), Qt::Uninitialized);
    const Result<qint64> got = readAt(offset, bytes.data(), bytes.size());
    if (!got)
        return got.failure();
    bytes.resize(int(*got));
    return bytes;
}
