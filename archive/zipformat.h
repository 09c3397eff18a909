#pragma once

// The zip format's records as the reader reads them: their signatures, fixed sizes and fields, and the values of
// the fields it acts on. Each record is read field by field from little-endian bytes, whatever the machine's
// byte order and the bytes' alignment.

#include <QByteArray>
#include <QtEndian>

namespace zip {

inline quint16 readU16(const char* at)
{
    return qFromLittleEndian<quint16>(at);
}

inline quint32 readU32(const char* at)
{
    return qFromLittleEndian<quint32>(at);
}

constexpr quint32 kLocalHeaderSignature = 0x04034b50; // "PK\3\4"
constexpr quint32 kCentralHeaderSignature = 0x02014b50; // "PK\1\2"
constexpr quint32 kEndSignature = 0x06054b50; // "PK\5\6"
constexpr quint32 kZip64EndSignature = 0x06064b50; // "PK\6\6"
constexpr quint32 kZip64LocatorSignature = 0x07064b50; // "PK\6\7"
constexpr int kSignatureSize = 4;

// A signature as it stands in the file, to search for.
inline QByteArray signatureBytes(quint32 signature)
{
    QByteArray bytes(kSignatureSize, '\0');
    qToLittleEndian(signature, bytes.data());
    return bytes;
}

constexpr int kZip64LocatorSize = 20;
constexpr int kMaxCommentSize = 0xFFFF;

// Values that only Zip64 archives put in these fields; their real values would be in records we do not read.
constexpr quint16 kZip64Count = 0xFFFF;
constexpr quint32 kZip64Value = 0xFFFFFFFF;

constexpr quint16 kMethodStored = 0;
constexpr quint16 kMethodDeflated = 8;

constexpr quint16 kFlagEncrypted = 0x0001;
constexpr quint16 kFlagUtf8Name = 0x0800;

// The high byte of "version made by": the system whose attributes the entry carries.
constexpr int kHostUnix = 3;
// The file type bits in the upper half of a Unix host's external attributes; the folder bit of an MS-DOS host's.
constexpr quint32 kUnixTypeMask = 0170000;
constexpr quint32 kUnixTypeFolder = 0040000;
constexpr quint32 kDosFolderAttribute = 0x10;

// The fields that a local file header and a central directory header share, in the same order: in the local
// header after its signature, in the central one after "version made by".
struct FileHeaderFields
{
    quint16 versionNeeded = 0;
    quint16 flags = 0;
    quint16 method = 0;
    quint16 modifiedTime = 0;
    quint16 modifiedDate = 0;
    quint32 crc = 0;
    quint32 compressedSize = 0;
    quint32 uncompressedSize = 0;
    quint16 nameLength = 0;
    quint16 extraLength = 0;

protected:
    // Reads the fields from at, where they begin.
    void parseFields(const char* at)
    {
        versionNeeded = readU16(at);
        flags = readU16(at + 2);
        method = readU16(at + 4);
        modifiedTime = readU16(at + 6);
        modifiedDate = readU16(at + 8);
        crc = readU32(at + 10);
        compressedSize = readU32(at + 14);
        uncompressedSize = readU32(at + 18);
        nameLength = readU16(at + 22);
        extraLength = readU16(at + 24);
    }
};

struct LocalFileHeader : FileHeaderFields
{
    static constexpr int kSize = 30;

    quint32 signature = 0;

    // The header at at, which holds kSize bytes; the name and extra field follow it.
    static LocalFileHeader parse(const char* at)
    {
        LocalFileHeader header;
        header.signature = readU32(at);
        header.parseFields(at + 4);
        return header;
    }
};

struct CentralFileHeader : FileHeaderFields
{
    static constexpr int kSize = 46;

    quint32 signature = 0;
    quint16 versionMadeBy = 0;
    quint16 commentLength = 0;
    quint16 startDisk = 0;
    quint16 internalAttributes = 0;
    quint32 externalAttributes = 0;
    quint32 localHeaderOffset = 0;

    // The header at at, which holds kSize bytes; the name, extra field and comment follow it.
    static CentralFileHeader parse(const char* at)
    {
        CentralFileHeader header;
        header.signature = readU32(at);
        header.versionMadeBy = readU16(at + 4);
        header.parseFields(at + 6);
        header.commentLength = readU16(at + 32);
        header.startDisk = readU16(at + 34);
        header.internalAttributes = readU16(at + 36);
        header.externalAttributes = readU32(at + 38);
        header.localHeaderOffset = readU32(at + 42);
        return header;
    }
};

struct EndOfCentralDirectory
{
    static constexpr int kSize = 22;

    quint32 signature = 0;
    quint16 thisDisk = 0;
    quint16 directoryDisk = 0;
    quint16 entriesOnThisDisk = 0;
    quint16 entryCount = 0;
    quint32 directorySize = 0;
    quint32 directoryOffset = 0;
    quint16 commentLength = 0;

    // The record at at, which holds kSize bytes; the comment follows it.
    static EndOfCentralDirectory parse(const char* at)
    {
        EndOfCentralDirectory record;
        record.signature = readU32(at);
        record.thisDisk = readU16(at + 4);
        record.directoryDisk = readU16(at + 6);
        record.entriesOnThisDisk = readU16(at + 8);
        record.entryCount = readU16(at + 10);
        record.directorySize = readU32(at + 12);
        record.directoryOffset = readU32(at + 16);
        record.commentLength = readU16(at + 20);
        return record;
    }
};

} // namespace zip
