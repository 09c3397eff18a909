#include "worker/reservedarea.h"

#include <QUuid>

const QString ReservedArea::kStagingFolder = QStringLiteral(".kestrune-staging");
const QString ReservedArea::kPreviousFolder = QStringLiteral(".kestrune-previous");

using platform::HeldFolder;

namespace {

// "_Install_" or "_Removed_" and 32 lower-case hex digits: a name no run has used.
QString uniqueName(const QString& prefix)
{
    return prefix + QUuid::createUuid().toString(QUuid::Id128);
}

// A reserved folder that is not to be kept is set aside under this prefix and 32 hex digits, until it is moved
// into the new staging area.
const QString kSetAsidePrefix = QLatin1String(platform::kSetAsidePrefix);

} // namespace

ReservedArea::ReservedArea(const HeldFolder& extensions)
    : m_extensions(&extensions)
{
}

ReservedArea::ReservedArea(const QString& extensionsFolder)
    : m_ownExtensions(HeldFolder::openPath(extensionsFolder))
    , m_extensions(&m_ownExtensions)
{
}

QString ReservedArea::previousPath(const QString& name) const
{
    return QStringLiteral("%1/%2/%3").arg(m_extensions->path(), kPreviousFolder, name);
}

HeldFolder& ReservedArea::held(const QString& name)
{
    return name == kStagingFolder ? m_staging : m_previous;
}

const HeldFolder& ReservedArea::reserved(const QString& name) const
{
    return name == kStagingFolder ? m_staging : m_previous;
}

HeldFolder ReservedArea::holdForRecovery(const QString& name, QString* setAside)
{
    const HeldFolder& extensions = *m_extensions;
    const HeldFolder::Entry found = extensions.entry(name);
    if (found == HeldFolder::Entry::Nothing || found == HeldFolder::Entry::Link)
        return HeldFolder();
    if (found == HeldFolder::Entry::Folder) {
        HeldFolder folder = extensions.open(name);
        if (folder.isOpen() && folder.isProtected())
            return folder;
    }
    // Not ours: whoever made it may still change it, so it is moved out of the way whole, never entered, and
    // nothing in it comes back.
    const QString aside = platform::setAsideName();
    if (extensions.setAside(name, aside))
        *setAside = aside;
    return HeldFolder();
}

Outcome ReservedArea::recover(Recovery recovery)
{
    const HeldFolder& extensions = *m_extensions;
    // Links at the reserved names are not ours to enter.
    for (const QString& reserved : {kStagingFolder, kPreviousFolder}) {
        if (extensions.entry(reserved) != HeldFolder::Entry::Link)
            continue;
        if (const Outcome removed = extensions.removeLink(reserved); !removed)
            return removed.failure().at(path(reserved));
    }

    // Set aside by a run (or a lock) that stopped before it could move it into the new staging area.
    QStringList names;
    extensions.list(&names);
    for (const QString& name : qAsConst(names)) {
        if (name.startsWith(kSetAsidePrefix))
            discard(extensions, name);
    }

    QStringList setAside;
    QString aside;
    HeldFolder staging = holdForRecovery(kStagingFolder, &aside);
    setAside << aside;
    QStringList leftovers;
    if (staging.list(&leftovers)) {
        for (const QString& name : qAsConst(leftovers))
            staging.remove(name);
    }
    staging.close();

    aside.clear();
    HeldFolder previous = holdForRecovery(kPreviousFolder, &aside);
    setAside << aside;
    QStringList movedAside;
    previous.list(&movedAside);
    Failure failure;
    for (const QString& name : qAsConst(movedAside)) {
        // Swaps are renames, so whatever stands under the name is complete: either the new folder moved in
        // (then the old one goes) or nothing (then the old one comes back). One that can do neither now stays
        // whole for a later run. Only administrators can put anything here, so a link here is one an install
        // moved aside. Before an uninstall nothing comes back: it would only be removed again.
        const bool restore
            = recovery == Recovery::RestoreMovedAside && extensions.entry(name) == HeldFolder::Entry::Nothing;
        const bool link = previous.entry(name) == HeldFolder::Entry::Link;
        const Outcome done = restore
            ? (link ? previous.moveLink(name, extensions, name) : previous.rename(name, extensions, name))
            : discard(previous, name);
        if (done)
            continue;
        if (recovery == Recovery::DiscardMovedAside) {
            failure = done.failure().at(previousPath(name));
            break;
        }
    }
    previous.close();
    for (const QString& name : qAsConst(setAside)) {
        if (!name.isEmpty())
            discard(extensions, name);
    }
    if (failure.isFailure())
        return failure;
    tidy();
    return {};
}

// Checked (or made) once per run, before anything of the run is in it, and held from then on: a folder of ours
// that the check would not keep (a file system that stores no access rights) is then not remade while the run
// works in it.
Outcome ReservedArea::makeReservedFolder(const QString& name)
{
    const HeldFolder& extensions = *m_extensions;
    HeldFolder& folder = held(name);
    if (folder.isOpen() && extensions.holds(name, folder))
        return {};
    folder.close();
    switch (extensions.entry(name)) {
    case HeldFolder::Entry::Nothing:
        break;
    case HeldFolder::Entry::Folder: {
        HeldFolder found = extensions.open(name);
        if (found.isOpen() && found.isProtected()) {
            folder = std::move(found);
            return {};
        }
    }
        Q_FALLTHROUGH();
    case HeldFolder::Entry::Link:
    case HeldFolder::Entry::Other: {
        // Not ours (a link, a file, a folder someone else made): set aside whole, then moved into the new staging
        // area like any leftover.
        const QString aside = platform::setAsideName();
        if (const Outcome setAside = extensions.setAside(name, aside); !setAside)
            return setAside.failure().at(path(name));
        folder = extensions.makeProtectedFolder(name);
        if (!folder.isOpen())
            return folder.failure();
        if (name == kStagingFolder || makeReservedFolder(kStagingFolder))
            moveOut(extensions, aside);
        return {};
    }
    }
    folder = extensions.makeProtectedFolder(name);
    return folder.isOpen() ? Outcome() : Outcome(folder.failure());
}

Outcome ReservedArea::makeTemporaryFolder(QString* temporaryFolder)
{
    if (const Outcome made = makeReservedFolder(kStagingFolder); !made)
        return made.failure().at(path(kStagingFolder));
    const QString name = uniqueName(QStringLiteral("_Install_"));
    // Made, never reused: it fails when anything already stands under the name.
    if (const Outcome made = m_staging.makeFolder(name); !made)
        return made.failure().at(path(kStagingFolder));
    *temporaryFolder = m_staging.pathOf(name);
    return {};
}

// The name of path in the staging area, or empty when it lies elsewhere. Compared as made by makeTemporaryFolder:
// a Windows path keeps its own separators there.
QString ReservedArea::nameInStaging(const QString& path) const
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return m_staging.isOpen() && slash > 0 && path.left(slash) == m_staging.path() ? path.mid(slash + 1) : QString();
}

HeldFolder ReservedArea::holdFolder(const QString& path)
{
    // Below the staging area, which only administrators may change: held so that the run can still remove it.
    const QString name = nameInStaging(path);
    return name.isEmpty() ? HeldFolder::openPath(path) : m_staging.open(name, HeldFolder::Sharing::AllowDelete);
}

bool ReservedArea::isHeldAt(const QString& path, const HeldFolder& held) const
{
    const QString name = nameInStaging(path);
    return name.isEmpty() || m_staging.holds(name, held);
}

void ReservedArea::removeTemporaryFolder(const QString& path)
{
    const QString name = nameInStaging(path);
    if (!name.isEmpty())
        m_staging.remove(name);
}

Outcome ReservedArea::moveOut(const HeldFolder& folder, const QString& name)
{
    // A link is never renamed: Wine renames what a symbolic link leads to instead of the link. Removed where it
    // stands, it goes at once and leaves its target alone.
    if (folder.entry(name) == HeldFolder::Entry::Link)
        return folder.removeLink(name);
    if (const Outcome made = makeReservedFolder(kStagingFolder); !made)
        return made;
    const QString removed = uniqueName(QStringLiteral("_Removed_"));
    if (const Outcome renamed = folder.rename(name, m_staging, removed); !renamed)
        return renamed;
    m_staging.remove(removed);
    return {};
}

Outcome ReservedArea::discard(const HeldFolder& folder, const QString& name)
{
    if (folder.entry(name) == HeldFolder::Entry::Nothing)
        return {};
    return moveOut(folder, name);
}

void ReservedArea::tidy()
{
    // Only our own empty folders, as held or found: never through a link.
    const HeldFolder& extensions = *m_extensions;
    for (const QString& name : {kPreviousFolder, kStagingFolder}) {
        HeldFolder found;
        HeldFolder& folder = held(name).isOpen() ? held(name) : found;
        if (!folder.isOpen() && extensions.entry(name) == HeldFolder::Entry::Folder)
            folder = extensions.open(name);
        QStringList left;
        if (folder.isOpen() && folder.list(&left) && left.isEmpty())
            extensions.removeEmpty(name, folder);
    }
}
