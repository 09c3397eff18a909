#include "worker/stagedinstall.h"

#include "host/platform.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <array>

namespace {

// CRC-32 as zip archives use it (reflected polynomial 0xEDB88320), eight bytes per step.
class Crc32
{
public:
    Crc32()
    {
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            m_table[0][i] = c;
        }
        for (quint32 i = 0; i < 256; ++i) {
            for (int t = 1; t < 8; ++t)
                m_table[t][i] = (m_table[t - 1][i] >> 8) ^ m_table[0][m_table[t - 1][i] & 0xFF];
        }
    }

    quint32 update(quint32 crc, const uchar* data, qint64 size) const
    {
        crc = ~crc;
        while (size >= 8) {
            const quint32 low
                = crc ^ (quint32(data[0]) | quint32(data[1]) << 8 | quint32(data[2]) << 16 | quint32(data[3]) << 24);
            crc = m_table[7][low & 0xFF] ^ m_table[6][(low >> 8) & 0xFF] ^ m_table[5][(low >> 16) & 0xFF]
                ^ m_table[4][low >> 24] ^ m_table[3][data[4]] ^ m_table[2][data[5]] ^ m_table[1][data[6]]
                ^ m_table[0][data[7]];
            data += 8;
            size -= 8;
        }
        while (size-- > 0)
            crc = m_table[0][(crc ^ *data++) & 0xFF] ^ (crc >> 8);
        return ~crc;
    }

private:
    std::array<std::array<quint32, 256>, 8> m_table;
};

const Crc32& crcTable()
{
    static const Crc32 table;
    return table;
}

bool fileMatches(const QString& path, const ArchiveEntry& entry, QByteArray& buffer)
{
    const Crc32& crc32 = crcTable();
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
        crc = crc32.update(crc, reinterpret_cast<const uchar*>(buffer.constData()), read);
        total += read;
    }
    return total == entry.size && crc == entry.crc;
}

} // namespace

quint32 zipCrc32(const QByteArray& data, quint32 crc)
{
    return crcTable().update(crc, reinterpret_cast<const uchar*>(data.constData()), data.size());
}

bool matchesArchive(const QString& folder, const ArchiveListing& listing, const QString& archiveFolder,
                    QString* mismatch)
{
    // What extraction and copying make of the archive: every entry below archiveFolder and the folders
    // leading to it, without hidden ones.
    QMap<QString, const ArchiveEntry*> expected;
    static const ArchiveEntry folderEntry{true, 0, 0};
    const QString prefix = archiveFolder + QLatin1Char('/');
    for (auto it = listing.cbegin(); it != listing.cend(); ++it) {
        if (!it.key().startsWith(prefix))
            continue;
        const QString relative = it.key().mid(prefix.size());
        if (relative.isEmpty() || hasHiddenPart(relative))
            continue;
        expected.insert(relative, &it.value());
        for (int slash = relative.indexOf(QLatin1Char('/')); slash > 0;
             slash = relative.indexOf(QLatin1Char('/'), slash + 1))
            expected.insert(relative.left(slash), &folderEntry);
    }

    auto fail = [mismatch](const QString& relative) {
        if (mismatch)
            *mismatch = relative;
        return false;
    };

    const QDir root(folder);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    int seen = 0;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = root.relativeFilePath(info.filePath());
        const ArchiveEntry* entry = expected.value(relative);
        if (!entry || platform::isLink(info.filePath()) || info.isDir() != entry->isFolder)
            return fail(relative);
        if (!entry->isFolder && !fileMatches(info.filePath(), *entry, buffer))
            return fail(relative);
        ++seen;
    }
    if (seen != expected.size()) {
        for (auto entry = expected.cbegin(); entry != expected.cend(); ++entry) {
            if (!QFileInfo::exists(root.filePath(entry.key())))
                return fail(entry.key());
        }
        return fail(QString());
    }
    return true;
}

StagedInstall::StagedInstall(ReservedArea& area, QString temporaryFolder)
    : m_area(area)
    , m_temporary(std::move(temporaryFolder))
{
}

bool StagedInstall::stage(const QString& source, const QString& name, const ArchiveListing& listing,
                          const QString& archiveFolder, QString* failedPath)
{
    // Renaming a folder reached through a link would move what the link leads to, so every folder from the
    // temporary folder down to source must be a real one.
    const QString relative = QDir(m_temporary).relativeFilePath(source);
    bool inside = !relative.isEmpty() && !relative.startsWith(QLatin1String("..")) && !QDir::isAbsolutePath(relative);
    QString folder = m_temporary;
    for (const QString& part : relative.split(QLatin1Char('/'))) {
        inside = inside && ReservedArea::isRealFolder(folder);
        folder += QLatin1Char('/') + part;
    }
    if (!inside || platform::isLink(source) || !matchesArchive(source, listing, archiveFolder)) {
        *failedPath = m_area.path(name);
        return false;
    }
    m_staged << Staged{source, name};
    return true;
}

bool StagedInstall::commit(QString* failedPath)
{
    QList<Staged> movedAside;
    QList<Staged> movedIn;
    auto fail = [&](const QString& failed) {
        rollBack(movedIn, movedAside);
        *failedPath = failed;
        return false;
    };

    const QString previous = m_area.path(ReservedArea::kPreviousFolder);
    QStringList links;
    for (const Staged& staged : qAsConst(m_staged)) {
        const QString installed = m_area.path(staged.name);
        if (platform::isLink(installed)) {
            links << installed;
            continue;
        }
        if (!QFileInfo::exists(installed))
            continue;
        // Something other than a folder or a link under the name is not an installation to replace.
        if (!QFileInfo(installed).isDir())
            return fail(installed);
        // A link there (made after recovery) is not ours to move things into: mkdir then fails on it.
        if (!ReservedArea::isRealFolder(previous)
            && !QDir(m_area.extensionsFolder()).mkdir(ReservedArea::kPreviousFolder))
            return fail(previous);
        // Left over from a run whose old folder could not be deleted.
        if (!m_area.discard(m_area.previousPath(staged.name)))
            return fail(m_area.previousPath(staged.name));
        if (!QDir().rename(installed, m_area.previousPath(staged.name)))
            return fail(installed);
        movedAside << staged;
    }
    // A link under the name (a developer's working copy) is replaced: removed as a link, never renamed, since
    // Wine would move what it leads to. Last, so that nothing else can fail after it but the moves in.
    for (const QString& link : qAsConst(links)) {
        if (!platform::removeLink(link))
            return fail(link);
    }
    for (const Staged& staged : qAsConst(m_staged)) {
        if (!QDir().rename(staged.source, m_area.path(staged.name)))
            return fail(m_area.path(staged.name));
        movedIn << staged;
    }

    // The new folders are in place; an old one that cannot be deleted now waits in the staging area.
    for (const Staged& staged : qAsConst(movedAside))
        m_area.discard(m_area.previousPath(staged.name));
    m_area.tidy();
    m_staged.clear();
    return true;
}

void StagedInstall::rollBack(const QList<Staged>& movedIn, const QList<Staged>& movedAside)
{
    for (auto staged = movedIn.crbegin(); staged != movedIn.crend(); ++staged)
        QDir().rename(m_area.path(staged->name), staged->source);
    for (auto staged = movedAside.crbegin(); staged != movedAside.crend(); ++staged)
        QDir().rename(m_area.previousPath(staged->name), m_area.path(staged->name));
    m_area.tidy();
}
