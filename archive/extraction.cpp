#include "archive/ziparchive.h"

#include "archive/archivefile.h"
#include "archive/entrydata.h"
#include "archive/entrynames.h"
#include "archive/madefolders.h"
#include "archive/ntfsnames.h"
#include "archive/zipdirectory.h"

#include "host/platform.h"

#include <QStringList>

#include <new>
#include <utility>
#include <vector>

using namespace zip;

Outcome extractArchive(const QString& archivePath, const QString& destination, ArchiveListing* listing)
{
    const Result<platform::HeldFolder> held = platform::HeldFolder::openPath(destination);
    if (!held) {
        if (listing)
            listing->clear();
        return held.failure().at(QString());
    }
    return extractArchive(archivePath, *held, listing);
}

Outcome extractArchive(const QString& archivePath, const platform::HeldFolder& destination, ArchiveListing* listing)
{
    if (listing)
        listing->clear();
    ArchiveFile archive(archivePath);
    std::vector<Entry> entries;
    // The entry being made, once extraction has begun.
    const Entry* current = nullptr;
    // An archive that needs more memory than there is fails as a damaged one does, rather than ending the
    // process: what the reader holds grows with the names' bytes, and a directory may hold gigabytes of them.
    try {
        if (const Outcome opened = archive.open(); !opened)
            return opened;
        Result<std::vector<Entry>> directory = readDirectory(archive);
        if (!directory)
            return directory.failure();
        entries = std::move(*directory);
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
            Result<platform::HeldFile> out = folder->createFile(parts.last());
            if (!out)
                return out.failure().at(entry.path);
            if (const Outcome written = writeFile(archive, entry, *out, buffers); !written)
                return written;
        }
        return Outcome::success();
    } catch (const std::bad_alloc&) {
        // Before the first entry nothing was written, and the listing would be partial.
        if (!current && listing)
            listing->clear();
        return Failure::own(current ? current->path : QString(), Failure::Reason::DamagedArchive);
    }
}
