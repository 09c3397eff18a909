#include "resources/payload.h"

#include "host/platform.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#ifdef KESTRUNE_QT_ZLIB
#include <QtZlib/zlib.h>
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <vector>

namespace {

constexpr quint32 kLocalHeader = 0x04034b50;
constexpr quint32 kCentralHeader = 0x02014b50;
constexpr quint32 kEndOfDirectory = 0x06054b50;
constexpr qint64 kChunk = 256 * 1024;

struct Entry
{
    QString path;
    ArchiveEntry listed;
    quint16 flags = 0;
    quint16 method = 0;
    qint64 compressedSize = 0;
    qint64 localOffset = 0;
};

quint16 u16(const char* at)
{
    return qFromLittleEndian<quint16>(at);
}

quint32 u32(const char* at)
{
    return qFromLittleEndian<quint32>(at);
}

// Entry names as the archive's writer meant them: "/" between parts, no leading or trailing separator.
QString entryPath(const QByteArray& raw, bool utf8)
{
    QString path = QDir::fromNativeSeparators(utf8 ? QString::fromUtf8(raw) : QString::fromLocal8Bit(raw));
    int start = 0;
    while (start < path.size() && (path.at(start) == QLatin1Char('.') || path.at(start) == QLatin1Char('/')))
        ++start;
    int end = path.size();
    while (end > start && path.at(end - 1) == QLatin1Char('/'))
        --end;
    return path.mid(start, end - start);
}

// Reads the central directory. An archive that does not begin with a local file header or has no end
// record has no entries.
bool readDirectory(QFile& archive, std::vector<Entry>& entries)
{
    const qint64 size = archive.size();
    if (size < 22 || archive.read(4) != QByteArray("PK\x03\x04", 4))
        return false;
    const qint64 tailSize = qMin<qint64>(size, 22 + 0xFFFF);
    archive.seek(size - tailSize);
    const QByteArray tail = archive.read(tailSize);
    int end = -1;
    for (int at = tail.size() - 22; at >= 0; --at) {
        if (u32(tail.constData() + at) == kEndOfDirectory) {
            end = at;
            break;
        }
    }
    if (end < 0)
        return false;
    const int count = u16(tail.constData() + end + 10);
    const qint64 directorySize = u32(tail.constData() + end + 12);
    const qint64 directoryStart = u32(tail.constData() + end + 16);
    // The directory must lie inside the file: what is read never depends on what the archive declares.
    if (directoryStart + directorySize > size - tailSize + end || !archive.seek(directoryStart))
        return false;
    const QByteArray directory = archive.read(directorySize);
    if (directory.size() != directorySize)
        return false;

    entries.reserve(size_t(count));
    int at = 0;
    for (int i = 0; i < count; ++i) {
        if (at + 46 > directory.size() || u32(directory.constData() + at) != kCentralHeader)
            return false;
        const char* header = directory.constData() + at;
        const int nameLength = u16(header + 28);
        const int extraLength = u16(header + 30);
        const int commentLength = u16(header + 32);
        if (at + 46 + nameLength > directory.size())
            return false;
        Entry entry;
        entry.flags = u16(header + 8);
        entry.method = u16(header + 10);
        entry.listed.crc = u32(header + 16);
        entry.compressedSize = u32(header + 20);
        entry.listed.size = u32(header + 24);
        entry.localOffset = u32(header + 42);
        const QByteArray name(header + 46, nameLength);
        entry.path = entryPath(name, entry.flags & 0x0800);
        const quint32 attributes = u32(header + 38);
        const int host = u16(header + 4) >> 8;
        // Unix hosts keep the file type in the upper half of the attributes, MS-DOS hosts the folder bit.
        entry.listed.isFolder
            = host == 3 ? ((attributes >> 16) & 0170000) == 0040000 : (attributes & 0x10) || name.endsWith('/');
        entries.push_back(entry);
        at += 46 + nameLength + extraLength + commentLength;
    }
    return true;
}

// Reused for every entry of one extraction.
struct Buffers
{
    std::vector<char> input = std::vector<char>(size_t(kChunk));
    std::vector<char> output = std::vector<char>(size_t(kChunk));
};

// Writes one entry's contents, streaming, and checks them against the directory as they are written: the
// declared size (never more is written) and the CRC-32. False when the entry cannot be unpacked (another
// method, encryption), is damaged, or cannot be written.
bool writeFile(QFile& archive, const Entry& entry, const QString& target, Buffers& buffers)
{
    const bool encrypted = entry.flags & 0x0001;
    if (encrypted || (entry.method != 0 && entry.method != 8))
        return false;
    char local[30];
    if (!archive.seek(entry.localOffset) || archive.read(local, 30) != 30 || u32(local) != kLocalHeader)
        return false;
    if (!archive.seek(entry.localOffset + 30 + u16(local + 26) + u16(local + 28)))
        return false;
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;

    qint64 written = 0;
    uLong crc = crc32(0, nullptr, 0);
    auto put = [&](const char* data, qint64 size) {
        if (size > entry.listed.size - written || out.write(data, size) != size)
            return false;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), uInt(size));
        written += size;
        return true;
    };

    std::vector<char>& input = buffers.input;
    qint64 remaining = entry.compressedSize;
    bool complete = true;
    if (entry.method == 0) {
        while (remaining > 0) {
            const qint64 read = archive.read(input.data(), qMin<qint64>(remaining, qint64(input.size())));
            if (read <= 0 || !put(input.data(), read))
                return false;
            remaining -= read;
        }
    } else {
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            return false;
        std::vector<char>& output = buffers.output;
        // Z_BUF_ERROR only says that inflate could not go on with what it was given: when the input chunk and
        // the output buffer run out at the same moment, it wants the next chunk.
        int status = Z_OK;
        while ((status == Z_OK || status == Z_BUF_ERROR) && remaining > 0) {
            const qint64 read = archive.read(input.data(), qMin<qint64>(remaining, qint64(input.size())));
            if (read <= 0)
                break;
            remaining -= read;
            stream.next_in = reinterpret_cast<Bytef*>(input.data());
            stream.avail_in = uInt(read);
            do {
                stream.next_out = reinterpret_cast<Bytef*>(output.data());
                stream.avail_out = uInt(output.size());
                status = inflate(&stream, Z_NO_FLUSH);
                const qint64 produced = qint64(output.size()) - stream.avail_out;
                if (produced > 0 && !put(output.data(), produced)) {
                    inflateEnd(&stream);
                    return false;
                }
            } while (status == Z_OK && stream.avail_out == 0);
        }
        inflateEnd(&stream);
        complete = status == Z_STREAM_END;
    }
    return complete && written == entry.listed.size && quint32(crc) == entry.listed.crc && out.flush();
}

bool isSafeRelativePath(const QString& path)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    return !path.isEmpty() && !QDir::isAbsolutePath(path) && !parts.contains(QStringLiteral(".."))
        && !path.contains(QLatin1Char(':'));
}

} // namespace

bool hasHiddenPart(const QString& path)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    return std::any_of(parts.cbegin(), parts.cend(), platform::isHiddenName);
}

QString payloadArchivePath()
{
    return QStringLiteral(":/File/Install.zip");
}

bool extractArchive(const QString& archivePath, const QString& destination, ArchiveListing* listing,
                    QString* failedEntry)
{
    if (listing)
        listing->clear();
    if (failedEntry)
        failedEntry->clear();
    QFile archive(archivePath);
    std::vector<Entry> entries;
    if (!archive.open(QIODevice::ReadOnly) || !readDirectory(archive, entries))
        return false;
    if (listing) {
        for (const Entry& entry : entries)
            listing->insert(entry.path, entry.listed);
    }
    auto fail = [failedEntry](const Entry& entry) {
        if (failedEntry)
            *failedEntry = entry.path;
        return false;
    };

    // Folders first, each with its missing parents; then the files, each into a folder that must exist by
    // then. Extraction stops at the first entry that cannot be made.
    const QDir base(destination);
    Buffers buffers;
    for (const Entry& entry : entries) {
        if (!entry.listed.isFolder || hasHiddenPart(entry.path))
            continue;
        if (!isSafeRelativePath(entry.path) || !base.mkpath(entry.path))
            return fail(entry);
    }
    for (const Entry& entry : entries) {
        if (entry.listed.isFolder || hasHiddenPart(entry.path))
            continue;
        if (!isSafeRelativePath(entry.path) || !writeFile(archive, entry, base.filePath(entry.path), buffers))
            return fail(entry);
    }
    return true;
}
