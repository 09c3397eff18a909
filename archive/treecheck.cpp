#include "archive/ziparchive.h"

#include "host/platform.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <new>

namespace {

bool fileMatches(const QString& path, const ArchiveEntry& entry, QByteArray& buffer)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != entry.size)
        return false;
    quint32 crc = 0;
    qint64 total = 0;
    for (;;) {
        const qint64 read = file.read(buffer.data(), buffer.size());
        if (read < 0)
            return false;
        if (read == 0)
            break;
        crc = zipCrc32(buffer.constData(), read, crc);
        total += read;
    }
    return total == entry.size && crc == entry.crc;
}

// Whether a listed entry that extraction makes lies below key: then extraction made key as its parent
// even without an entry of its own.
bool isImpliedFolder(const ArchiveListing& listing, const QString& key, int prefixSize)
{
    const QString below = key + QLatin1Char('/');
    for (auto it = listing.lowerBound(below); it != listing.cend() && it.key().startsWith(below); ++it) {
        if (!hasHiddenPart(it.key().mid(prefixSize)))
            return true;
    }
    return false;
}

bool compareTree(const QString& folder, const ArchiveListing& listing, const QString& archiveFolder, QString* mismatch)
{
    auto fail = [mismatch](const QString& relative) {
        if (mismatch)
            *mismatch = relative;
        return false;
    };

    // The entries below archiveFolder are one run of the sorted listing. Looking entries up there, rather
    // than in a map of their own, keeps the check's memory flat however large the archive is.
    const QString prefix = archiveFolder + QLatin1Char('/');
    const auto first = listing.lowerBound(prefix);
    int expected = 0;
    for (auto it = first; it != listing.cend() && it.key().startsWith(prefix); ++it)
        expected += hasHiddenPart(it.key().mid(prefix.size())) ? 0 : 1;

    // Absolute, so that the iterator's paths and the folder's share their beginning whatever form folder has.
    const QDir root(QFileInfo(folder).absoluteFilePath());
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    int seen = 0;
    QDirIterator it(root.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = root.relativeFilePath(info.filePath());
        if (platform::isLink(info.filePath()) || hasHiddenPart(relative))
            return fail(relative);
        const QString key = prefix + relative;
        const auto entry = listing.constFind(key);
        if (entry == listing.cend()) {
            if (!info.isDir() || !isImpliedFolder(listing, key, prefix.size()))
                return fail(relative);
            continue;
        }
        if (info.isDir() != entry->isFolder || (!entry->isFolder && !fileMatches(info.filePath(), *entry, buffer)))
            return fail(relative);
        ++seen;
    }
    if (seen != expected) {
        for (auto entry = first; entry != listing.cend() && entry.key().startsWith(prefix); ++entry) {
            const QString relative = entry.key().mid(prefix.size());
            if (!hasHiddenPart(relative) && !QFileInfo::exists(root.filePath(relative)))
                return fail(relative);
        }
        // Everything is there, but the walk did not reach it all (a folder it could not open, such as one
        // beyond the open-file limit): the first entry it did not see is named. Only on failure is what was
        // seen kept.
        QSet<QString> reached;
        QDirIterator again(root.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                           QDirIterator::Subdirectories);
        while (again.hasNext())
            reached.insert(root.relativeFilePath(again.next()));
        for (auto entry = first; entry != listing.cend() && entry.key().startsWith(prefix); ++entry) {
            const QString relative = entry.key().mid(prefix.size());
            if (!hasHiddenPart(relative) && !reached.contains(relative))
                return fail(relative);
        }
        return fail(QString());
    }
    return true;
}

} // namespace

bool matchesArchive(const QString& folder, const ArchiveListing& listing, const QString& archiveFolder,
                    QString* mismatch)
{
    // A tree too large for the memory left does not match, rather than ending the process.
    try {
        return compareTree(folder, listing, archiveFolder, mismatch);
    } catch (const std::bad_alloc&) {
        if (mismatch)
            mismatch->clear();
        return false;
    }
}
