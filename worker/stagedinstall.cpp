#include "worker/stagedinstall.h"

#include "host/folderutils.h"
#include "host/platform.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <array>

const QString StagedInstall::kStagingFolder = QStringLiteral(".kestrune-staging");
const QString StagedInstall::kPreviousFolder = QStringLiteral(".kestrune-previous");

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

bool hasHiddenPart(const QString& relativePath)
{
    const QStringList parts = relativePath.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (platform::isHiddenName(part))
            return true;
    }
    return false;
}

bool removeEntry(const QString& path)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    return QFile::remove(path);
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
        if (!entry || info.isSymLink() || info.isDir() != entry->isFolder)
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

StagedInstall::StagedInstall(QString extensionsFolder)
    : m_extensions(std::move(extensionsFolder))
{
}

StagedInstall::~StagedInstall()
{
    removeStagingArea();
}

QString StagedInstall::path(const QString& name) const
{
    return QStringLiteral("%1/%2").arg(m_extensions, name);
}

QString StagedInstall::stagingPath(const QString& name) const
{
    return QStringLiteral("%1/%2/%3").arg(m_extensions, kStagingFolder, name);
}

QString StagedInstall::previousPath(const QString& name) const
{
    return QStringLiteral("%1/%2/%3").arg(m_extensions, kPreviousFolder, name);
}

void StagedInstall::removeStagingArea()
{
    const QString staging = path(kStagingFolder);
    // A file of that name is not ours to remove.
    if (QFileInfo(staging).isDir())
        QDir(staging).removeRecursively();
}

bool StagedInstall::recover(QString* failedPath)
{
    const QString staging = path(kStagingFolder);
    if (QFileInfo(staging).isDir() && !QDir(staging).removeRecursively()) {
        *failedPath = staging;
        return false;
    }

    const QString previous = path(kPreviousFolder);
    if (!QFileInfo(previous).isDir())
        return true;
    const QStringList names
        = QDir(previous).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QString target = path(name);
        const QFileInfo installed(target);
        // Swaps are renames, so whatever stands under the name is complete: either the new folder moved in
        // (then the old one goes) or nothing (then the old one comes back).
        const bool restore = !installed.exists() && !installed.isSymLink();
        if (restore ? !QDir().rename(previousPath(name), target) : !removeEntry(previousPath(name))) {
            *failedPath = restore ? target : previousPath(name);
            return false;
        }
    }
    if (!QDir(m_extensions).rmdir(kPreviousFolder)) {
        *failedPath = previous;
        return false;
    }
    return true;
}

bool StagedInstall::stage(const QString& source, const QString& name, const ArchiveListing& listing,
                          const QString& archiveFolder, QString* failedPath)
{
    const QString staging = path(kStagingFolder);
    if (!QFileInfo(staging).isDir() && !QDir(m_extensions).mkdir(kStagingFolder)) {
        *failedPath = staging;
        return false;
    }
    const QString staged = stagingPath(name);
    if (!copyFolder(source, staged, true)) {
        *failedPath = staged;
        return false;
    }
    if (!matchesArchive(staged, listing, archiveFolder)) {
        *failedPath = path(name);
        return false;
    }
    m_staged << name;
    return true;
}

bool StagedInstall::commit(QString* failedPath)
{
    QStringList movedAside;
    QStringList movedIn;
    auto fail = [&](const QString& failed) {
        rollBack(movedIn, movedAside);
        *failedPath = failed;
        return false;
    };

    const QString previous = path(kPreviousFolder);
    for (const QString& name : qAsConst(m_staged)) {
        const QFileInfo installed(path(name));
        if (!installed.exists() && !installed.isSymLink())
            continue;
        // Something other than a folder under the name is not an installation to replace.
        if (!installed.isDir())
            return fail(path(name));
        if (!QFileInfo(previous).isDir() && !QDir(m_extensions).mkdir(kPreviousFolder))
            return fail(previous);
        if (!QDir().rename(path(name), previousPath(name)))
            return fail(path(name));
        movedAside << name;
    }
    for (const QString& name : qAsConst(m_staged)) {
        if (!QDir().rename(stagingPath(name), path(name)))
            return fail(path(name));
        movedIn << name;
    }

    // The new folders are in place; an old one that cannot be removed now goes at the next install.
    for (const QString& name : qAsConst(movedAside))
        QDir(previousPath(name)).removeRecursively();
    QDir(m_extensions).rmdir(kPreviousFolder);
    m_staged.clear();
    removeStagingArea();
    return true;
}

void StagedInstall::rollBack(const QStringList& movedIn, const QStringList& movedAside)
{
    for (auto name = movedIn.crbegin(); name != movedIn.crend(); ++name)
        QDir().rename(path(*name), stagingPath(*name));
    for (auto name = movedAside.crbegin(); name != movedAside.crend(); ++name)
        QDir().rename(previousPath(*name), path(*name));
    QDir(m_extensions).rmdir(kPreviousFolder);
}
