#include "worker/reservedarea.h"

#include "worker/briefretry.h"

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

ReservedArea::Found ReservedArea::holdForRecovery(const QString& name)
{
    const HeldFolder& extensions = *m_extensions;
    const HeldFolder::Entry found = extensions.entry(name);
    if (found == HeldFolder::Entry::Nothing || found == HeldFolder::Entry::Link)
        return {};
    if (found == HeldFolder::Entry::Folder) {
        Result<HeldFolder> folder = extensions.open(name);
        if (folder && folder->isProtected())
            return {std::move(*folder), QString()};
    }
    // Not ours: whoever made it may still change it, so it is moved out of the way whole, never entered, and
    // nothing in it comes back.
    const QString aside = platform::setAsideName();
    if (const Outcome setAside = extensions.setAside(name, aside); !setAside) {
        setAside.ignore("the reserved folder is set aside again before it is used, and a refusal then is reported");
        return {};
    }
    return {HeldFolder(), aside};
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
    const Result<QStringList> names = extensions.list();
    if (!names)
        return names.failure();
    for (const QString& name : *names) {
        if (name.startsWith(kSetAsidePrefix))
            discard(extensions, name).ignore("what cannot go now waits under its set-aside name for a later run");
    }

    QStringList setAside;
    Found staging = holdForRecovery(kStagingFolder);
    setAside << staging.setAside;
    if (staging.held.isOpen()) {
        const Result<QStringList> leftovers = staging.held.list();
        if (!leftovers)
            leftovers.outcome().ignore("leftovers in the staging area harm nothing; a later run removes them");
        for (const QString& name : leftovers ? *leftovers : QStringList())
            staging.held.remove(name).ignore("what cannot go now waits in the staging area for a later run");
    }
    staging.held.close();

    Found previous = holdForRecovery(kPreviousFolder);
    setAside << previous.setAside;
    std::optional<Failure> failure;
    if (previous.held.isOpen()) {
        // Unread, it could hide an extension that must come back, or, before an uninstall, one that must go.
        const Result<QStringList> movedAside = previous.held.list();
        if (!movedAside)
            return movedAside.failure();
        for (const QString& name : *movedAside) {
            // Swaps are renames, so whatever stands under the name is complete: either the new folder moved in
            // (then the old one goes) or nothing (then the old one comes back). One that can do neither now stays
            // whole for a later run. Only administrators can put anything here, so a link here is one an install
            // moved aside. Before an uninstall nothing comes back: it would only be removed again.
            const bool restore
                = recovery == Recovery::RestoreMovedAside && extensions.entry(name) == HeldFolder::Entry::Nothing;
            const bool link = previous.held.entry(name) == HeldFolder::Entry::Link;
            const Outcome done = restore
                ? (link ? previous.held.moveLink(name, extensions, name) : previous.held.rename(name, extensions, name))
                : discard(previous.held, name);
            if (done)
                continue;
            if (recovery == Recovery::DiscardMovedAside) {
                failure = done.failure().at(previousPath(name));
                break;
            }
            done.ignore("the previous extension waits whole in the moved-aside area; the next run tries again");
        }
    }
    previous.held.close();
    for (const QString& name : qAsConst(setAside)) {
        if (!name.isEmpty())
            discard(extensions, name).ignore("what cannot go now waits under its set-aside name for a later run");
    }
    if (failure)
        return *failure;
    tidy();
    return Outcome::success();
}

// Checked (or made) once per run, before anything of the run is in it, and held from then on: a folder of ours
// that the check would not keep (a file system that stores no access rights) is then not remade while the run
// works in it.
Outcome ReservedArea::makeReservedFolder(const QString& name)
{
    const HeldFolder& extensions = *m_extensions;
    HeldFolder& folder = held(name);
    if (folder.isOpen() && extensions.holds(name, folder))
        return Outcome::success();
    folder.close();
    // Another account may plant something at the name again between setting aside what stood there and making
    // the folder: then it is set aside again, a bounded number of times.
    constexpr int kAttempts = 3;
    QStringList setAside;
    std::optional<Failure> refused;
    for (int attempt = 0; attempt < kAttempts && !folder.isOpen(); ++attempt) {
        const HeldFolder::Entry found = extensions.entry(name);
        if (found == HeldFolder::Entry::Folder) {
            Result<HeldFolder> existing = extensions.open(name);
            if (existing && existing->isProtected()) {
                folder = std::move(*existing);
                break;
            }
        }
        if (found != HeldFolder::Entry::Nothing) {
            // Not ours (a link, a file, a folder someone else made): set aside whole, then moved into the new
            // staging area like any leftover.
            const QString aside = platform::setAsideName();
            if (const Outcome moved = extensions.setAside(name, aside); !moved)
                return moved.failure().at(path(name));
            setAside << aside;
            if (m_setAsideHook)
                m_setAsideHook(name);
        }
        Result<HeldFolder> made = extensions.makeProtectedFolder(name);
        if (made)
            folder = std::move(*made);
        else
            refused = made.failure();
    }
    if (!folder.isOpen())
        return *refused;
    if (!setAside.isEmpty()) {
        const Outcome staging = name == kStagingFolder ? Outcome::success() : makeReservedFolder(kStagingFolder);
        for (const QString& aside : qAsConst(setAside))
            (staging ? moveOut(extensions, aside) : staging)
                .ignore("what was set aside waits under its set-aside name; the next run's recovery moves it out");
    }
    return Outcome::success();
}

Result<QString> ReservedArea::makeTemporaryFolder()
{
    if (const Outcome made = makeReservedFolder(kStagingFolder); !made)
        return made.failure().at(path(kStagingFolder));
    const QString name = uniqueName(QStringLiteral("_Install_"));
    // Made, never reused: it fails when anything already stands under the name.
    if (const Outcome made = m_staging.makeFolder(name, HeldFolder::Rights::Installed); !made)
        return made.failure().at(path(kStagingFolder));
    return m_staging.pathOf(name);
}

// The name of path in the staging area, or empty when it lies elsewhere. Compared as made by makeTemporaryFolder:
// a Windows path keeps its own separators there.
QString ReservedArea::nameInStaging(const QString& path) const
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return m_staging.isOpen() && slash > 0 && path.left(slash) == m_staging.path() ? path.mid(slash + 1) : QString();
}

Result<HeldFolder> ReservedArea::holdFolder(const QString& path)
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

Outcome ReservedArea::removeTemporaryFolder(const QString& path)
{
    const QString name = nameInStaging(path);
    return name.isEmpty() ? Outcome::success() : retryWhileBrief([&] { return m_staging.remove(name); });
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
    if (const Outcome renamed = retryWhileBrief([&] { return folder.rename(name, m_staging, removed); }); !renamed)
        return renamed;
    retryWhileBrief([&] {
        return m_staging.remove(removed);
    }).ignore("out of the host's sight already; what cannot go waits for a later run");
    return Outcome::success();
}

Outcome ReservedArea::discard(const HeldFolder& folder, const QString& name)
{
    if (folder.entry(name) == HeldFolder::Entry::Nothing)
        return Outcome::success();
    return moveOut(folder, name);
}

void ReservedArea::tidy()
{
    // Only our own empty folders, as held or found: never through a link.
    const HeldFolder& extensions = *m_extensions;
    for (const QString& name : {kPreviousFolder, kStagingFolder}) {
        HeldFolder found;
        HeldFolder& folder = held(name).isOpen() ? held(name) : found;
        if (!folder.isOpen() && extensions.entry(name) == HeldFolder::Entry::Folder) {
            if (Result<HeldFolder> opened = extensions.open(name))
                folder = std::move(*opened);
        }
        if (!folder.isOpen())
            continue;
        if (const Result<QStringList> left = folder.list(); left && left->isEmpty())
            extensions.removeEmpty(name, folder).ignore("an empty reserved folder harms nothing; a later run tries");
    }
}
