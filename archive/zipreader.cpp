#include "archive/ziparchive.h"

#include "archive/entrynames.h"
#include "archive/madefolders.h"
#include "archive/ntfsnames.h"
#include "archive/zipdirectory.h"
#include "archive/zipformat.h"

#include "host/platform.h"

#include <QFile>

#ifdef KESTRUNE_QT_ZLIB
#include <QtZlib/zlib.h>
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace {

using namespace zip;

constexpr qint64 kChunk = 256 * 1024;

// Read and inflate buffers, made once per extraction, as large as its largest entry needs (at most kChunk),
// and never filled ahead: most entries are small.
class Buffers
{
public:
    explicit Buffers(const std::vector<Entry>& entries)
    {
        for (const Entry& entry : entries) {
            m_inputSize = qMax(m_inputSize, qMin(entry.compressedSize, kChunk));
            m_outputSize = qMax(m_outputSize, qMin(entry.listed.size, kChunk));
        }
    }

    char* input() { return buffer(m_input, m_inputSize); }
    qint64 inputSize() const { return m_inputSize; }
    char* output() { return buffer(m_output, m_outputSize); }
    qint64 outputSize() const { return m_outputSize; }

private:
    static char* buffer(std::unique_ptr<char[]>& data, qint64 size)
    {
        if (!data)
            data.reset(new char[size_t(size)]);
        return data.get();
    }

    qint64 m_inputSize = 1;
    qint64 m_outputSize = 1;
    std::unique_ptr<char[]> m_input;
    std::unique_ptr<char[]> m_output;
};

// Goes to an entry's data, once it is seen to be one that can be unpacked (stored or deflated, not encrypted) with a
// local header where the directory says and data that ends before the next entry. Checked before the file is made,
// so that a refused entry leaves nothing behind.
Outcome seekData(QFile& archive, const Entry& entry)
{
    const bool encrypted = (entry.flags & kFlagEncrypted) != 0;
    if (encrypted || (entry.method != kMethodStored && entry.method != kMethodDeflated))
        return damaged(entry);
    char raw[LocalFileHeader::kSize];
    if (!archive.seek(entry.localOffset) || archive.read(raw, LocalFileHeader::kSize) != LocalFileHeader::kSize)
        return damaged(entry);
    const LocalFileHeader local = LocalFileHeader::parse(raw);
    if (local.signature != kLocalHeaderSignature)
        return damaged(entry);
    const qint64 dataStart = entry.localOffset + LocalFileHeader::kSize + local.nameLength + local.extraLength;
    if (dataStart + entry.compressedSize > entry.limit || !archive.seek(dataStart))
        return damaged(entry);
    return {};
}

// Writes one entry's contents from where seekData left the archive, streaming, and checks them against the
// directory as they are written: the declared size (never more is written) and the CRC-32. Fails when the entry is
// damaged, or with the system's reason when it cannot be written.
Outcome writeFile(QFile& archive, const Entry& entry, platform::HeldFile& out, Buffers& buffers)
{
    qint64 written = 0;
    quint32 crc = 0;
    Failure writeFailure;
    auto put = [&](const char* data, qint64 size) {
        if (size > entry.listed.size - written)
            return false;
        // Straight to the system, unbuffered, so that a write it refuses (a full disk) fails at once, with its reason.
        if (const Outcome wrote = out.write(data, size, entry.path); !wrote) {
            writeFailure = wrote.failure();
            return false;
        }
        crc = zipCrc32(data, size, crc);
        written += size;
        return true;
    };
    auto fail = [&]() { return writeFailure.isFailure() ? Outcome(writeFailure) : Outcome(damaged(entry)); };

    char* input = buffers.input();
    qint64 remaining = entry.compressedSize;
    bool complete = true;
    // Some writers mark an empty file as deflated without giving it any deflated data.
    if (entry.method == kMethodStored || (entry.compressedSize == 0 && entry.listed.size == 0)) {
        while (remaining > 0) {
            const qint64 read = archive.read(input, qMin(remaining, buffers.inputSize()));
            if (read <= 0 || !put(input, read))
                return fail();
            remaining -= read;
        }
    } else {
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            return damaged(entry);
        char* output = buffers.output();
        const uInt outputSize = uInt(buffers.outputSize());
        // Z_BUF_ERROR only says that inflate could not go on with what it was given: when the input chunk and
        // the output buffer run out at the same moment, it wants the next chunk.
        int status = Z_OK;
        while ((status == Z_OK || status == Z_BUF_ERROR) && remaining > 0) {
            const qint64 read = archive.read(input, qMin(remaining, buffers.inputSize()));
            if (read <= 0)
                break;
            remaining -= read;
            stream.next_in = reinterpret_cast<Bytef*>(input);
            stream.avail_in = uInt(read);
            do {
                stream.next_out = reinterpret_cast<Bytef*>(output);
                stream.avail_out = outputSize;
                status = inflate(&stream, Z_NO_FLUSH);
                const qint64 produced = qint64(outputSize) - stream.avail_out;
                if (produced > 0 && !put(output, produced)) {
                    inflateEnd(&stream);
                    return fail();
                }
            } while (status == Z_OK && stream.avail_out == 0);
        }
        inflateEnd(&stream);
        complete = status == Z_STREAM_END;
    }
    if (!complete || written != entry.listed.size || crc != entry.listed.crc)
        return damaged(entry);
    return {};
}

} // namespace

quint32 zipCrc32(const char* data, qint64 size, quint32 crc)
{
    uLong sum = crc;
    // zlib counts in uInt: long data goes in pieces.
    while (size > 0) {
        const uInt piece = uInt(qMin<qint64>(size, 1 << 30));
        sum = crc32(sum, reinterpret_cast<const Bytef*>(data), piece);
        data += piece;
        size -= piece;
    }
    return quint32(sum);
}

Outcome extractArchive(const QString& archivePath, const QString& destination, ArchiveListing* listing)
{
    const platform::HeldFolder held = platform::HeldFolder::openPath(destination);
    if (!held.isOpen()) {
        if (listing)
            listing->clear();
        return held.failure().at(QString());
    }
    return extractArchive(archivePath, held, listing);
}

Outcome extractArchive(const QString& archivePath, const platform::HeldFolder& destination, ArchiveListing* listing)
{
    if (listing)
        listing->clear();
    QFile archive(archivePath);
    std::vector<Entry> entries;
    // The entry being made, once extraction has begun.
    const Entry* current = nullptr;
    // An archive that needs more memory than there is fails as a damaged one does, rather than ending the
    // process: what the reader holds grows with the names' bytes, and a directory may hold gigabytes of them.
    try {
        if (!archive.open(QIODevice::ReadOnly))
            return Failure::system(QString(), platform::lastSystemError());
        if (!readDirectory(archive, entries))
            return Failure::own(QString(), Failure::Reason::DamagedArchive);
        // The listing keeps the first entry of a name, also of one that Windows takes for the same; a later one
        // fails at its turn, before it is written, so that the listing and the disk never disagree.
        markRepeatedNames(entries);
        ArchiveListing ownListing;
        ArchiveListing& names = listing ? *listing : ownListing;
        for (const Entry& entry : entries) {
            if (!entry.repeated && !names.contains(entry.path))
                names.insert(entry.path, entry.listed);
        }

        // Folders first, each with its missing parents; then the files, each into a folder made by then.
        // Extraction stops at the first entry that cannot be made.
        MadeFolders folders(destination);
        const platform::HeldFolder* folder = nullptr;
        for (const Entry& entry : entries) {
            // A folder entry for the archive's root ("./") names the destination itself.
            if (!entry.listed.isFolder || hasHiddenPart(entry.path) || entry.path.isEmpty())
                continue;
            current = &entry;
            if (entry.repeated || !isSafeRelativePath(entry.path))
                return damaged(entry);
            if (const Outcome fits = platform::checkPathLength(destination.pathOf(entry.path)); !fits)
                return fits.failure().at(entry.path);
            const QStringList parts = entry.path.split(QLatin1Char('/'));
            if (const Outcome made = folders.reach(parts, parts.size(), true, &folder); !made)
                return made.failure().at(entry.path);
        }
        Buffers buffers(entries);
        for (const Entry& entry : entries) {
            if (entry.listed.isFolder || hasHiddenPart(entry.path))
                continue;
            current = &entry;
            if (entry.repeated || !isSafeRelativePath(entry.path))
                return damaged(entry);
            if (const Outcome found = seekData(archive, entry); !found)
                return found;
            if (const Outcome fits = platform::checkPathLength(destination.pathOf(entry.path)); !fits)
                return fits.failure().at(entry.path);
            const QStringList parts = entry.path.split(QLatin1Char('/'));
            if (const Outcome reached = folders.reach(parts, parts.size() - 1, false, &folder); !reached)
                return reached.failure().at(entry.path);
            platform::HeldFile out = folder->createFile(parts.last());
            if (!out.isOpen())
                return out.failure().at(entry.path);
            if (const Outcome written = writeFile(archive, entry, out, buffers); !written)
                return written;
        }
        return {};
    } catch (const std::bad_alloc&) {
        // Before the first entry nothing was written, and the listing would be partial.
        if (!current && listing)
            listing->clear();
        return Failure::own(current ? current->path : QString(), Failure::Reason::DamagedArchive);
    }
}
