// Fuzz target for the zip reader: whatever archive arrives, extraction must end without a crash, a leak or
// an escaping exception, write nothing outside its destination, make no link, write no file but under a
// listed name and no further than the size its directory entry declares, and make no two names that Windows
// takes for one (equal when each UTF-16 unit is uppercased). A failure that names no entry wrote nothing.
// When it reports success, every listed file is there, whole, and the tree check accepts each extracted top
// folder.

#include "archive/ziparchive.h"
#include "host/platform.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace {

QString root;

void check(bool condition, const char* what, const QString& path = QString())
{
    if (!condition) {
        qCritical("fuzz_archive: %s %s", what, qPrintable(path));
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A folder in memory: every input writes, extracts and removes a tree.
    const QString shm = QStringLiteral("/dev/shm");
    root = (QFileInfo(shm).isDir() ? shm : QDir::tempPath()) + QStringLiteral("/kestrune-fuzz-archive-")
        + QString::number(::getpid());
    check(QDir().mkpath(root), "cannot make", root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString archive = root + QStringLiteral("/in.zip");
    const QString out = root + QStringLiteral("/out");
    QFile file(archive);
    check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write", archive);
    check(file.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size), "cannot write", archive);
    file.close();
    check(QDir().mkdir(out), "cannot make", out);

    ArchiveListing listing;
    const Outcome extraction = extractArchive(archive, out, &listing);
    const bool extracted = bool(extraction);
    const QString failedEntry = extraction ? QString() : extraction.failure().path;

    check(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
              == QStringList({QStringLiteral("in.zip"), QStringLiteral("out")}),
          "wrote outside the destination");
    QHash<QString, qint64> declared;
    for (auto entry = listing.cbegin(); entry != listing.cend(); ++entry) {
        if (!entry->isFolder)
            declared.insert(entry.key(), entry->size);
    }
    QHash<QString, QString> byUpper;
    bool wroteAny = false;
    QDirIterator it(out, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        wroteAny = true;
        check(!platform::isLink(path), "made a link", path);
        const QString relative = QDir(out).relativeFilePath(path);
        QString upper = relative;
        for (QChar& c : upper)
            c = c.toUpper();
        check(byUpper.value(upper, relative) == relative, "made two names that differ in case only:", relative);
        byUpper.insert(upper, relative);
        if (it.fileInfo().isDir())
            continue;
        check(declared.contains(relative), "wrote an unlisted file", relative);
        check(it.fileInfo().size() <= declared.value(relative), "wrote past the declared size", relative);
    }
    check(extracted || !failedEntry.isEmpty() || !wroteAny, "failed without naming an entry after writing");
    if (extracted) {
        for (auto entry = listing.cbegin(); entry != listing.cend(); ++entry) {
            if (entry->isFolder || hasHiddenPart(entry.key()))
                continue;
            const QFileInfo info(out + QLatin1Char('/') + entry.key());
            check(info.isFile() && info.size() == entry->size, "reported success without", entry.key());
        }
        for (const QString& top : QDir(out).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
            const Outcome matches = matchesArchive(out + QLatin1Char('/') + top, listing, top);
            check(bool(matches), "the tree check refuses what was extracted:",
                  top + QLatin1Char('/') + (matches ? QString() : matches.failure().path));
        }
    }
    check(bool(platform::removeTree(out)), "cannot remove", out);
    return 0;
}
