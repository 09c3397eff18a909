#include "archive/entrydata.h"

#include "archive/archivefile.h"
#include "archive/ziparchive.h"
#include "archive/zipformat.h"

#include <optional>

#ifdef KESTRUNE_QT_ZLIB
#include <QtZlib/zlib.h>
#else
#include <zlib.h>
#endif

using namespace zip;

zip::Buffers::Buffers(const std::vector<Entry>& entries)
{
    for (const Entry& entry : entries) {
        m_inputSize = qMax(m_inputSize, qMin(entry.compressedSize, kChunk));
        m_outputSize = qMax(m_outputSize, qMin(entry.listed.size, kChunk));
    }
}

Outcome zip::seekData(ArchiveFile& archive, const Entry& entry)
{
    const bool encrypted = (entry.flags & kFlagEncrypted) != 0;
    if (encrypted || (entry.method != kMethodStored && entry.method != kMethodDeflated))
        return damaged(entry);
    char raw[LocalFileHeader::kSize];
    const Result<qint64> read = archive.readAt(entry.localOffset, raw, LocalFileHeader::kSize);
    if (!read)
        return read.failure().at(entry.path);
    if (*read != LocalFileHeader::kSize)
        return damaged(entry);
    const LocalFileHeader local = LocalFileHeader::parse(raw);
    if (local.signature != kLocalHeaderSignature)
        return damaged(entry);
    const qint64 dataStart = entry.localOffset + LocalFileHeader::kSize + local.nameLength + local.extraLength;
    if (dataStart + entry.compressedSize > entry.limit)
        return damaged(entry);
    if (const Outcome went = archive.seek(dataStart); !went)
        return went.failure().at(entry.path);
    return Outcome::success();
}

Outcome zip::writeFile(ArchiveFile& archive, const Entry& entry, platform::HeldFile& out, Buffers& buffers)
{
    qint64 written = 0;
    quint32 crc = 0;
    std::optional<Failure> writeFailure;
    auto put = [&](const char* data, qint64 size) {
        if (size > entry.listed.size - written)
            return false;
        // Straight to the system, unbuffered, so that a write it refuses (a full disk) fails at once, with its reason.
        if (const Outcome wrote = out.write(data, size); !wrote) {
            writeFailure = wrote.failure().at(entry.path);
            return false;
        }
        crc = zipCrc32(data, size, crc);
        written += size;
        return true;
    };
    auto fail = [&]() { return writeFailure ? Outcome(*writeFailure) : Outcome(damaged(entry)); };

    char* input = buffers.input();
    qint64 remaining = entry.compressedSize;
    bool complete = true;
    // Some writers mark an empty file as deflated without giving it any deflated data.
    if (entry.method == kMethodStored || (entry.compressedSize == 0 && entry.listed.size == 0)) {
        while (remaining > 0) {
            const Result<qint64> read = archive.read(input, qMin(remaining, buffers.inputSize()));
            if (!read)
                return read.failure().at(entry.path);
            if (*read == 0 || !put(input, *read))
                return fail();
            remaining -= *read;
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
            const Result<qint64> read = archive.read(input, qMin(remaining, buffers.inputSize()));
            if (!read) {
                inflateEnd(&stream);
                return read.failure().at(entry.path);
            }
            if (*read == 0)
                break;
            remaining -= *read;
            stream.next_in = reinterpret_cast<Bytef*>(input);
            stream.avail_in = uInt(*read);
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
    return Outcome::success();
}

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
