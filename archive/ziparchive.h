#pragma once

// The installer's zip archive support: reading an archive's central directory, extracting it, and checking
// an extracted tree against the directory.
//
// The reader is ours rather than Qt's private QZipReader: QZipReader looks every entry up by name with a
// linear search (quadratic on archives of thousands of entries) and holds each entry's whole contents in
// memory. This one streams every file through fixed buffers and checks it while writing it.
//
// What it promises:
// - Only plain single-disk zip archives are read: the file begins with a local file header and ends with the
//   end-of-central-directory record, whose comment (if any) runs exactly to the file's end and holds no other
//   end record, and the directory ends where the end record begins (nothing, not a second directory, lies
//   between them). Zip64 records (ahead of the end record or in the comment), encrypted entries and methods
//   other than stored and deflated are refused as damage, not skipped.
// - Nothing the archive declares decides how much is read or held: the directory must lie inside the file,
//   each entry's data must lie between its own header and the next one (entries never share data), and no
//   file grows past the size its directory entry declares. What the reader holds grows with the directory's
//   bytes, by a small factor however many parts the names have; an archive that needs more memory than there
//   is fails as a damaged one does.
// - Entry names are taken as the writer meant them: leading dots and separators are dropped, as Qt's own zip
//   reader does (".eslintrc" is extracted as "eslintrc", "../a" and "./a" as "a"), and so are empty and "."
//   parts ("a//b" is "a/b"); "\" counts as a separator under Windows. A name ending in "/" is a folder
//   whatever its attributes say. The listing holds these names. A name with a ".." part further in, a drive,
//   or a part that Windows would store otherwise or take for a device (a trailing dot or space, "NUL",
//   "COM1.txt", "LPT¹", one of <>:"|?*\ or a control character, NUL included) is refused on every platform,
//   and so is a second entry on a name, or on one that Windows takes for the same: equal when each UTF-16
//   unit is uppercased one to one, as NTFS compares, also in a parent ("a/g" after "A/"). The listing keeps
//   the first. A file entry whose name is only dots and separators ("...") makes the archive unreadable.
//   Nothing is ever written outside the destination, and no file replaces one that exists.
// - Hidden entries (hasHiddenPart) are not part of what is installed: extraction skips them and the tree
//   check expects them absent. The payload's packer refuses them in the first place.

#include "host/failure.h"
#include "host/platform.h"

#include <QMap>
#include <QString>

// One entry of an archive's central directory.
struct ArchiveEntry
{
    bool isFolder = false;
    qint64 size = 0;
    quint32 crc = 0;
};

// Entries by their path inside the archive ("/" separators, no trailing "/").
using ArchiveListing = QMap<QString, ArchiveEntry>;

// Whether an entry path ("/" separators) has a part the platform hides.
bool hasHiddenPart(const QString& path);

// Extracts every entry of the zip archive at archivePath below destination, except hidden ones: folders
// first (each with its missing parents), then files, both in directory order. Each file is checked against
// its directory entry while it is written: never more than its declared size, and exactly that size and
// CRC-32 in the end. Fails when the archive cannot be read or an entry cannot be made: the system's reason for
// an archive that cannot be opened or read or a folder or file that cannot be written, a damaged archive for an
// unsafe name, an unknown method, encryption or damage. Entries after a failure are missing; the failure's path is
// the entry (empty when the archive could not be opened or its directory not read: then nothing was written).
// When listing is given, it receives the archive's central directory, which says what the extracted files must be.
// Everything is made relative to destination held open, by single names: a folder or file is only ever made
// where nothing stands (never replacing, never through a link), and a folder is only entered when this extraction
// made it.
Outcome extractArchive(const QString& archivePath, const platform::HeldFolder& destination,
                       ArchiveListing* listing = nullptr);
// The same into the folder at destination, opened by its path (refused when it is a link); when it cannot be
// opened, nothing is written and the failure's path is empty.
Outcome extractArchive(const QString& archivePath, const QString& destination, ArchiveListing* listing = nullptr);

// Whether the tree below folder holds exactly what the archive holds below archiveFolder (by the rule of
// what is extracted: hidden entries are left out), each file with the archive's size and CRC-32, and no link
// in it. Where the tree differs, the failure is AlteredFile, and its path the first offending path relative to
// folder (empty when the difference has no path of its own). Where a file or folder could not be opened, listed
// or read (another program holding it), it is the system's reason, with the full path.
// The tree is read through folder held open, one name at a time relative to a held folder, and never through a
// link.
Outcome matchesArchive(const platform::HeldFolder& folder, const ArchiveListing& listing, const QString& archiveFolder);
// The same for the folder at path, opened by its path (a link there does not match).
Outcome matchesArchive(const QString& folder, const ArchiveListing& listing, const QString& archiveFolder);

// CRC-32 as zip archives use it; pass the previous result as crc to continue over more data.
quint32 zipCrc32(const char* data, qint64 size, quint32 crc = 0);
inline quint32 zipCrc32(const QByteArray& data, quint32 crc = 0)
{
    return zipCrc32(data.constData(), data.size(), crc);
}
