#include "archive/ziparchive.h"

#include "host/platform.h"

#include <QSet>
#include <QStringList>

#include <new>
#include <utility>
#include <vector>

namespace {

// Whether the file name in folder holds the entry's bytes. Where the system refuses to open or read it, why gets
// the system's reason: the file is then not known to differ, and the reason (another program holding it) is what
// the user needs.
bool fileMatches(const platform::HeldFolder& folder, const QString& name, const ArchiveEntry& entry, QByteArray& buffer,
                 Failure* why)
{
    platform::HeldFile file = folder.openFile(name);
    if (!file.isOpen() && file.failure().reason == Failure::Reason::System)
        *why = file.failure();
    if (!file.isOpen() || file.size() != entry.size)
        return false;
    quint32 crc = 0;
    qint64 total = 0;
    for (;;) {
        const qint64 read = file.read(buffer.data(), buffer.size());
        if (read < 0) {
            *why = Failure::system(folder.pathOf(name), platform::lastSystemError());
            return false;
        }
        if (read == 0)
            break;
        crc = zipCrc32(buffer.constData(), read, crc);
        total += read;
    }
    return total == entry.size && crc == entry.crc;
}

// Walks the tree below root through held folders, depth first, without recursion (a tree may be thousands of
// levels deep): visit gets each entry's path relative to root, the folder that holds it, its name and what it is,
// and returns whether to go on. A folder that cannot be opened or listed is given as Entry::Other. Returns false
// when visit stopped it.
template<typename Visit> bool walkTree(const platform::HeldFolder& root, Visit visit)
{
    // Each level keeps its handle and its own name alone, so that memory grows with the depth, not with its square.
    struct Level
    {
        platform::HeldFolder folder;
        QString name;
        QStringList names;
        int next = 0;
    };
    std::vector<Level> levels;
    QStringList rootNames;
    if (!root.isOpen() || !root.list(&rootNames))
        return visit(QString(), root, QString(), platform::HeldFolder::Entry::Other);
    rootNames.sort();
    levels.push_back(Level{platform::HeldFolder(), QString(), std::move(rootNames), 0});
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            continue;
        }
        const platform::HeldFolder& folder = levels.size() == 1 ? root : level.folder;
        const QString name = level.names.at(level.next++);
        QString relative;
        for (std::size_t i = 1; i < levels.size(); ++i)
            relative += levels[i].name + QLatin1Char('/');
        relative += name;
        const platform::HeldFolder::Entry kind = folder.entry(name);
        if (kind != platform::HeldFolder::Entry::Folder) {
            if (!visit(relative, folder, name, kind))
                return false;
            continue;
        }
        platform::HeldFolder below = folder.open(name, platform::HeldFolder::Sharing::AllowDelete);
        QStringList names;
        const bool readable = below.isOpen() && below.list(&names);
        if (!visit(relative, folder, name, readable ? kind : platform::HeldFolder::Entry::Other))
            return false;
        if (readable) {
            names.sort();
            below.setPath(QString());
            // Moves the levels: level and folder are not used after this.
            levels.push_back(Level{std::move(below), name, std::move(names), 0});
        }
    }
    return true;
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

bool compareTree(const platform::HeldFolder& root, const ArchiveListing& listing, const QString& archiveFolder,
                 QString* mismatch, Failure* why)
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

    QByteArray buffer(1 << 20, Qt::Uninitialized);
    int seen = 0;
    QString offending;
    const bool walked = walkTree(
        root,
        [&](const QString& relative, const platform::HeldFolder& folder, const QString& name,
            platform::HeldFolder::Entry kind) {
            offending = relative;
            using Entry = platform::HeldFolder::Entry;
            // What cannot be read, or is a link, is no part of what the archive holds.
            if (relative.isEmpty() || kind == Entry::Link || kind == Entry::Nothing || hasHiddenPart(relative))
                return false;
            const QString key = prefix + relative;
            const auto entry = listing.constFind(key);
            const bool isFolder = kind == Entry::Folder;
            if (entry == listing.cend())
                return isFolder && isImpliedFolder(listing, key, prefix.size());
            if (isFolder != entry->isFolder || (!isFolder && !fileMatches(folder, name, *entry, buffer, why)))
                return false;
            ++seen;
            return true;
        });
    if (!walked)
        return fail(offending);
    if (seen != expected) {
        // Something is missing: the first entry not reached is named. Only on failure is what was seen kept.
        QSet<QString> reached;
        walkTree(root,
                 [&reached](const QString& relative, const platform::HeldFolder&, const QString&,
                            platform::HeldFolder::Entry) {
                     reached.insert(relative);
                     return true;
                 });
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

bool matchesArchive(const platform::HeldFolder& folder, const ArchiveListing& listing, const QString& archiveFolder,
                    QString* mismatch, Failure* why)
{
    Failure reason;
    // A tree too large for the memory left does not match, rather than ending the process.
    try {
        const bool matches = compareTree(folder, listing, archiveFolder, mismatch, &reason);
        if (why)
            *why = reason;
        return matches;
    } catch (const std::bad_alloc&) {
        if (mismatch)
            mismatch->clear();
        return false;
    }
}

bool matchesArchive(const QString& folder, const ArchiveListing& listing, const QString& archiveFolder,
                    QString* mismatch)
{
    const platform::HeldFolder held = platform::HeldFolder::openPath(folder);
    if (!held.isOpen()) {
        if (mismatch)
            mismatch->clear();
        return false;
    }
    return matchesArchive(held, listing, archiveFolder, mismatch);
}
