#include "worker/stagedinstall.h"

#include "host/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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
        // A link there (made after recovery) is not ours to move things into: making the folder then fails.
        if (!m_area.makeReservedFolder(ReservedArea::kPreviousFolder))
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
    if (m_movedAsideHook)
        m_movedAsideHook();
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
