#include "archive/zipdirectory.h"

#include "archive/archivefile.h"
#include "archive/entrynames.h"
#include "archive/zipformat.h"

#include <QByteArray>

#include <algorithm>

using namespace zip;

namespace {

// Whether data holds the signature of a Zip64 end record or end record locator.
bool holdsZip64Signature(const QByteArray& data)
{
    return data.contains(signatureBytes(kZip64EndSignature)) || data.contains(signatureBytes(kZip64LocatorSignature));
}

// Gives every entry its limit: the next local header in file order, or the directory for the last one. Two
// entries at one offset, or a header that does not fit before the next, make the archive damaged.
bool assignLimits(std::vector<Entry>& entries, qint64 directoryStart)
{
    std::vector<Entry*> byOffset;
    byOffset.reserve(entries.size());
    for (Entry& entry : entries)
        byOffset.push_back(&entry);
    std::sort(byOffset.begin(), byOffset.end(),
              [](const Entry* a, const Entry* b) { return a->localOffset < b->localOffset; });
    for (size_t i = 0; i < byOffset.size(); ++i) {
        Entry& entry = *byOffset[i];
        entry.limit = i + 1 < byOffset.size() ? byOffset[i + 1]->localOffset : directoryStart;
        if (entry.localOffset + LocalFileHeader::kSize + entry.compressedSize > entry.limit)
            return false;
    }
    return true;
}

} // namespace

Result<std::vector<Entry>> zip::readDirectory(ArchiveFile& archive)
{
    const qint64 size = archive.size();
    if (size < EndOfCentralDirectory::kSize)
        return damagedArchive();
    char first[kSignatureSize];
    const Result<qint64> firstRead = archive.readAt(0, first, kSignatureSize);
    if (!firstRead)
        return firstRead.failure();
    if (*firstRead != kSignatureSize || readU32(first) != kLocalHeaderSignature)
        return damagedArchive();
    const qint64 tailSize = qMin<qint64>(size, EndOfCentralDirectory::kSize + kMaxCommentSize);
    const Result<QByteArray> tailRead = archive.readAt(size - tailSize, tailSize);
    if (!tailRead)
        return tailRead.failure();
    const QByteArray& tail = *tailRead;
    // The end record is the last one in the file, its comment runs exactly to the file's end, and no earlier
    // one's does. Readers that take the last record and readers that take the one whose comment fits then
    // read the same archive; an end record inside a comment could otherwise give each of them another one.
    const QByteArray endSignature = signatureBytes(kEndSignature);
    const auto commentRunsToEnd = [&tail](int at) {
        const EndOfCentralDirectory record = EndOfCentralDirectory::parse(tail.constData() + at);
        return at + EndOfCentralDirectory::kSize + record.commentLength == tail.size();
    };
    const int end = tail.lastIndexOf(endSignature);
    if (end < 0 || end > tail.size() - EndOfCentralDirectory::kSize || !commentRunsToEnd(end))
        return damagedArchive();
    for (int at = end; at > 0;) {
        at = tail.lastIndexOf(endSignature, at - 1);
        if (at >= 0 && commentRunsToEnd(at))
            return damagedArchive();
    }
    const EndOfCentralDirectory record = EndOfCentralDirectory::parse(tail.constData() + end);
    const int count = record.entryCount;
    const qint64 directorySize = record.directorySize;
    const qint64 directoryStart = record.directoryOffset;
    const bool singleDisk = record.thisDisk == 0 && record.directoryDisk == 0 && record.entriesOnThisDisk == count;
    if (!singleDisk || count == kZip64Count || directorySize == kZip64Value || directoryStart == kZip64Value)
        return damagedArchive();
    // The directory must lie inside the file and end where the end record begins: what is read never
    // depends on what the archive declares, and readers that find the directory back from the end record's
    // place (Python's zipfile) read the same one as readers that take its declared offset. Anything between
    // the two, a Zip64 record or a second directory, would give each of them another archive.
    const qint64 endOffset = size - tailSize + end;
    if (directoryStart + directorySize != endOffset)
        return damagedArchive();
    // Readers that know Zip64 take its records over the end record's values, when they find a locator just
    // ahead of the end record (even inside the directory's last entry). No Zip64 record may stand there or
    // in the comment.
    if (endOffset >= kZip64LocatorSize) {
        char locator[kSignatureSize];
        const Result<qint64> locatorRead = archive.readAt(endOffset - kZip64LocatorSize, locator, kSignatureSize);
        if (!locatorRead)
            return locatorRead.failure();
        if (*locatorRead != kSignatureSize || readU32(locator) == kZip64LocatorSignature)
            return damagedArchive();
    }
    if (holdsZip64Signature(tail.mid(end + EndOfCentralDirectory::kSize)))
        return damagedArchive();
    const Result<QByteArray> directoryRead = archive.readAt(directoryStart, directorySize);
    if (!directoryRead)
        return directoryRead.failure();
    const QByteArray& directory = *directoryRead;
    if (directory.size() != directorySize)
        return damagedArchive();

    std::vector<Entry> entries;
    entries.reserve(size_t(qMin<qint64>(count, directorySize / CentralFileHeader::kSize)));
    int at = 0;
    for (int i = 0; i < count; ++i) {
        if (at + CentralFileHeader::kSize > directory.size())
            return damagedArchive();
        const char* raw = directory.constData() + at;
        const CentralFileHeader header = CentralFileHeader::parse(raw);
        if (header.signature != kCentralHeaderSignature
            || at + CentralFileHeader::kSize + header.nameLength > directory.size())
            return damagedArchive();
        Entry entry;
        entry.flags = header.flags;
        entry.method = header.method;
        entry.listed.crc = header.crc;
        if (header.compressedSize == kZip64Value || header.uncompressedSize == kZip64Value
            || header.localHeaderOffset == kZip64Value)
            return damagedArchive();
        entry.compressedSize = header.compressedSize;
        entry.listed.size = header.uncompressedSize;
        entry.localOffset = header.localHeaderOffset;
        const QString name
            = storedName(raw + CentralFileHeader::kSize, header.nameLength, (header.flags & kFlagUtf8Name) != 0);
        entry.path = entryPath(name);
        const quint32 attributes = header.externalAttributes;
        const int host = header.versionMadeBy >> 8;
        // A name ending in "/" is a folder whatever the attributes say (some writers give folders of their own
        // making no type bits). Otherwise Unix hosts keep the file type in the upper half of the attributes,
        // MS-DOS hosts the folder bit.
        entry.listed.isFolder = name.endsWith(QLatin1Char('/'))
            || (host == kHostUnix ? ((attributes >> 16) & kUnixTypeMask) == kUnixTypeFolder
                                  : (attributes & kDosFolderAttribute) != 0);
        // A file whose name is nothing but dots and separators has no name to be written under, nor to be
        // reported by: the archive is refused before anything is written.
        if (!entry.listed.isFolder && entry.path.isEmpty())
            return damagedArchive();
        entries.push_back(std::move(entry));
        at += CentralFileHeader::kSize + header.nameLength + header.extraLength + header.commentLength;
    }
    // A count that does not cover the whole directory would leave entries out unnoticed.
    if (at != directory.size() || !assignLimits(entries, directoryStart))
        return damagedArchive();
    return entries;
}
