#include "archive/ziparchive.h"

#include "host/platform.h"

#include <QSet>
#include <QStringList>

#include <new>
#include <utility>
#include <vector>

namespace {

using platform::HeldFolder;

// The tree differs from the archive at relative (a path below the folder checked).
Failure differsAt(const QString& relative)
{
    return Failure::own(relative, Failure::Reason::AlteredFile);
}

// Whether the file name in folder holds the entry's bytes. Where the system refuses to open, measure or read it,
// the failure is the system's reason: the file is then not known to differ, and the reason (another program
// holding it) is what the user needs.
Outcome fileMatches(const HeldFolder& folder, const QString& name, const QString& relative, const ArchiveEntry& entry,
                    QByteArray& buffer)
{
    Result<platform::HeldFile> file = folder.openFile(name);
    if (!file)
        return file.failure().reason == Failure::Reason::System ? file.failure() : differsAt(relative);
    const Result<qint64> size = file->size();
    if (!size)
        return size.failure();
    if (*size != entry.size)
        return differsAt(relative);
    quint32 crc = 0;
    qint64 total = 0;
    for (;;) {
        const Result<qint64> read = file->read(buffer.data(), buffer.size());
        if (!read)
            return read.failure();
        if (*read == 0)
            break;
        crc = zipCrc32(buffer.constData(), *read, crc);
        total += *read;
    }
    return total == entry.size && crc == entry.crc ? Outcome::success() : differsAt(relative);
}

// Walks the tree below root through held folders, depth first, without recursion (a tree may be thousands of
// levels deep): visit gets each entry's path relative to root, the folder that holds it, its name and what it is,
// and returns its outcome; the walk stops at the first failure, and at the first folder it cannot open or list,
// with the system's reason.
template<typename Visit> Outcome walkTree(const HeldFolder& root, Visit visit)
{
    // Each level keeps its handle and its own name alone, so that memory grows with the depth, not with its square.
    struct Level
    {
        HeldFolder folder;
        QString name;
        QStringList names;
        int next = 0;
    };
    std::vector<Level> levels;
    Result<QStringList> rootNames = root.list();
    if (!rootNames)
        return rootNames.failure();
    rootNames->sort();
    levels.push_back(Level{HeldFolder(), QString(), std::move(*rootNames), 0});
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            continue;
        }
        const HeldFolder& folder = levels.size() == 1 ? root : level.folder;
        const QString name = level.names.at(level.next++);
        QString relative;
        for (std::size_t i = 1; i < levels.size(); ++i)
            relative += levels[i].name + QLatin1Char('/');
        relative += name;
        const HeldFolder::Entry kind = folder.entry(name);
        if (const Outcome visited = visit(relative, folder, name, kind); !visited)
            return visited;
        if (kind != HeldFolder::Entry::Folder)
            continue;
        Result<HeldFolder> below = folder.open(name, HeldFolder::Sharing::AllowDelete);
        if (!below)
            return below.failure().reason == Failure::Reason::System ? below.failure().at(root.pathOf(relative))
                                                                     : differsAt(relative);
        Result<QStringList> names = below->list();
        if (!names)
            return names.failure().at(root.pathOf(relative));
        names->sort();
        below->setPath(QString());
        // Moves the levels: level and folder are not used after this.
        levels.push_back(Level{std::move(*below), name, std::move(*names), 0});
    }
    return Outcome::success();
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

Outcome compareTree(const HeldFolder& root, const ArchiveListing& listing, const QString& archiveFolder)
{
    // The entries below archiveFolder are one run of the sorted listing. Looking entries up there, rather
    // than in a map of their own, keeps the check's memory flat however large the archive is.
    const QString prefix = archiveFolder + QLatin1Char('/');
    const auto first = listing.lowerBound(prefix);
    int expected = 0;
    for (auto it = first; it != listing.cend() && it.key().startsWith(prefix); ++it)
        expected += hasHiddenPart(it.key().mid(prefix.size())) ? 0 : 1;

    QByteArray buffer(1 << 20, Qt::Uninitialized);
    int seen = 0;
    const Outcome walked = walkTree(
        root, [&](const QString& relative, const HeldFolder& folder, const QString& name, HeldFolder::Entry kind) {
            using Entry = HeldFolder::Entry;
            // A link, or what went while the walk went on, is no part of what the archive holds. A file is
            // Other: what it is, the file check tells.
            if (kind == Entry::Link || kind == Entry::Nothing || hasHiddenPart(relative))
                return Outcome(differsAt(relative));
            const QString key = prefix + relative;
            const auto entry = listing.constFind(key);
            const bool isFolder = kind == Entry::Folder;
            if (entry == listing.cend())
                return isFolder && isImpliedFolder(listing, key, prefix.size()) ? Outcome::success()
                                                                                : Outcome(differsAt(relative));
            if (isFolder != entry->isFolder)
                return Outcome(differsAt(relative));
            if (!isFolder) {
                // Folders below the first are held without a path: the system's reason gets the full one.
                if (const Outcome same = fileMatches(folder, name, relative, *entry, buffer); !same)
                    return same.failure().reason == Failure::Reason::AlteredFile
                        ? same
                        : Outcome(same.failure().at(root.pathOf(relative)));
            }
            ++seen;
            return Outcome::success();
        });
    if (!walked || seen == expected)
        return walked;
    // Something is missing: the first entry not reached is named. Only on failure is what was seen kept.
    QSet<QString> reached;
    walkTree(root, [&reached](const QString& relative, const HeldFolder&, const QString&, HeldFolder::Entry) {
        reached.insert(relative);
        return Outcome::success();
    }).ignore("only names what is missing: the first walk saw every folder open and list");
    for (auto entry = first; entry != listing.cend() && entry.key().startsWith(prefix); ++entry) {
        const QString relative = entry.key().mid(prefix.size());
        if (!hasHiddenPart(relative) && !reached.contains(relative))
            return differsAt(relative);
    }
    return differsAt(QString());
}

} // namespace

Outcome matchesArchive(const HeldFolder& folder, const ArchiveListing& listing, const QString& archiveFolder)
{
    // A tree too large for the memory left does not match, rather than ending the process.
    try {
        return compareTree(folder, listing, archiveFolder);
    } catch (const std::bad_alloc&) {
        return differsAt(QString());
    }
}

Outcome matchesArchive(const QString& folder, const ArchiveListing& listing, const QString& archiveFolder)
{
    const Result<HeldFolder> held = HeldFolder::openPath(folder);
    if (!held)
        return held.failure().reason == Failure::Reason::System ? held.failure() : differsAt(QString());
    return matchesArchive(*held, listing, archiveFolder);
}
