#include "worker/stagedinstall.h"

#include "worker/briefretry.h"

#include "host/platform.h"

#include <QDir>

using platform::HeldFolder;

StagedInstall::StagedInstall(ReservedArea& area, QString temporaryFolder)
    : m_area(area)
    , m_temporary(std::move(temporaryFolder))
    , m_temporaryHeld(area.holdFolder(m_temporary))
{
}

Outcome StagedInstall::stage(const QString& source, const QString& name, const ArchiveListing& listing,
                             const QString& archiveFolder)
{
    const QString target = m_area.path(name);
    if (!m_temporaryHeld)
        return m_temporaryHeld.failure().at(target);
    if (!m_area.isHeldAt(m_temporary, *m_temporaryHeld))
        return Failure::own(target, Failure::Reason::FolderChanged);
    // Renaming a folder reached through a link would move what the link leads to, so every folder from the
    // temporary folder down to source is opened from the held temporary folder, one name at a time and never
    // through a link; the check reads the folder so reached, which is what the swap moves. The path only names
    // the folders.
    const QString relative = QDir(m_temporary).relativeFilePath(source);
    if (relative.isEmpty() || relative.startsWith(QLatin1String("..")) || QDir::isAbsolutePath(relative))
        return Failure::own(target, Failure::Reason::LinkInPlace);
    const QStringList parts = relative.split(QLatin1Char('/'));
    HeldFolder parent;
    const HeldFolder* at = &*m_temporaryHeld;
    for (int i = 0; i < parts.size(); ++i) {
        Result<HeldFolder> below = at->open(parts.at(i), HeldFolder::Sharing::AllowDelete);
        if (!below)
            return below.failure().at(target);
        if (i + 1 == parts.size()) {
            if (const Outcome matches = matchesArchive(*below, listing, archiveFolder); !matches)
                return matches.failure().at(target);
            break;
        }
        parent = std::move(*below);
        at = &parent;
    }
    m_staged.push_back(Staged{std::move(parent), parts.last(), name});
    return Outcome::success();
}

const HeldFolder& StagedInstall::parentOf(const Staged& staged) const
{
    return staged.parent.isOpen() ? staged.parent : *m_temporaryHeld;
}

Outcome StagedInstall::commit()
{
    const HeldFolder& extensions = m_area.extensions();
    std::vector<const Staged*> movedAside;
    std::size_t movedIn = 0;
    auto fail = [&](Failure failure) {
        for (Failure& notRestored : rollBack(movedIn, movedAside))
            failure.alsoFailed.push_back(std::move(notRestored));
        release();
        return Outcome(std::move(failure));
    };

    QStringList links;
    for (const Staged& staged : m_staged) {
        switch (extensions.entry(staged.name)) {
        case HeldFolder::Entry::Link:
            // A link under the name (a developer's working copy) is moved aside as a link, so that it comes back
            // if the install fails. Where only what it leads to could be moved (Wine), it is removed instead.
            if (const Outcome moved = moveLinkAside(staged.name); moved) {
                movedAside.push_back(&staged);
            } else {
                moved.ignore("a link that cannot be moved aside is removed as a link below, or that fails");
                links << staged.name;
            }
            continue;
        case HeldFolder::Entry::Nothing:
            continue;
        case HeldFolder::Entry::Other:
            // Something other than a folder or a link under the name is not an installation to replace.
            return fail(Failure::own(m_area.path(staged.name), Failure::Reason::NotAFolder));
        case HeldFolder::Entry::Folder:
            break;
        }
        // A link there (made after recovery) is not ours to move things into: making the folder then fails.
        if (const Outcome made = m_area.makeReservedFolder(ReservedArea::kPreviousFolder); !made)
            return fail(made.failure().at(m_area.path(ReservedArea::kPreviousFolder)));
        const HeldFolder& previous = m_area.reserved(ReservedArea::kPreviousFolder);
        // Left over from a run whose old folder could not be deleted.
        if (const Outcome discarded = m_area.discard(previous, staged.name); !discarded)
            return fail(discarded.failure().at(m_area.previousPath(staged.name)));
        if (const Outcome renamed
            = retryWhileBrief([&] { return extensions.rename(staged.name, previous, staged.name); });
            !renamed)
            return fail(renamed.failure().at(m_area.path(staged.name)));
        movedAside.push_back(&staged);
    }
    // A link that could not be moved aside is removed as a link, never renamed, since Wine would move what it leads
    // to. Last, so that nothing else can fail after it but the moves in.
    for (const QString& link : qAsConst(links)) {
        if (const Outcome removed = extensions.removeLink(link); !removed)
            return fail(removed.failure().at(m_area.path(link)));
    }
    if (m_movedAsideHook)
        m_movedAsideHook();
    for (const Staged& staged : m_staged) {
        if (const Outcome moved = moveIn(staged, movedIn); !moved)
            return fail(moved.failure().at(m_area.path(staged.name)));
        ++movedIn;
    }

    // The new folders are in place; an old one that cannot be deleted now waits in the staging area, or in the
    // moved-aside area, where the next run's recovery sees the new one in place and removes it.
    for (const Staged* staged : movedAside)
        m_area.discard(m_area.reserved(ReservedArea::kPreviousFolder), staged->name)
            .ignore("the old folder is out of the host's sight; a later run removes it");
    release();
    m_area.tidy();
    return Outcome::success();
}

// Held no longer than the swap needs: a folder still held could not be deleted (under Wine, not until let go).
void StagedInstall::release()
{
    m_staged.clear();
    if (m_temporaryHeld)
        m_temporaryHeld->close();
}

// The staged folders that moved in go back where they were staged, then the previous ones come back, a link as a
// link; what another account made at a name meanwhile is set aside as it is before a move in. A previous folder
// that cannot come back (its name taken again and again, a refusal) stays whole in the moved-aside area, where the
// next run's recovery puts it back once its name is free: the failure says where it waits.
std::vector<Failure> StagedInstall::rollBack(std::size_t movedIn, const std::vector<const Staged*>& movedAside)
{
    const HeldFolder& extensions = m_area.extensions();
    QStringList stillIn;
    for (std::size_t i = movedIn; i > 0; --i) {
        const Staged& staged = m_staged[i - 1];
        // A new folder that cannot go back out stays in place, whole; the previous one then cannot come back, and
        // says so.
        if (!retryWhileBrief([&] { return extensions.rename(staged.name, parentOf(staged), staged.sourceName); }))
            stillIn << staged.name;
    }
    std::vector<Failure> notRestored;
    const HeldFolder& previous = m_area.reserved(ReservedArea::kPreviousFolder);
    for (auto staged = movedAside.crbegin(); staged != movedAside.crend(); ++staged) {
        const QString& name = (*staged)->name;
        auto putBack = [&] {
            return previous.entry(name) == HeldFolder::Entry::Link ? previous.moveLink(name, extensions, name)
                                                                   : previous.rename(name, extensions, name);
        };
        // A new folder that could not go back out is ours, and whole: it is not set aside for the previous one.
        const Outcome back = stillIn.contains(name) ? retryWhileBrief(putBack) : moveToName(name, {}, putBack);
        if (!back) {
            Failure waits = back.failure().at(m_area.previousPath(name));
            waits.reason = Failure::Reason::NotRestored;
            notRestored.push_back(std::move(waits));
        }
    }
    m_area.tidy();
    return notRestored;
}

Outcome StagedInstall::moveIn(const Staged& staged, std::size_t movedIn)
{
    return moveToName(
        staged.name,
        [&] {
            if (m_moveInHook)
                m_moveInHook(staged.name, movedIn);
        },
        [&] { return parentOf(staged).rename(staged.sourceName, m_area.extensions(), staged.name); });
}

// The extension's name is free once what stood there is aside, or once the new folder has gone back out: whatever
// appears there before a move to it is not the installer's (a folder another account made in that moment), and is
// set aside whole, to be moved out with the other leftovers, and the move tried again, a bounded number of times.
// The last refusal is the failure.
Outcome StagedInstall::moveToName(const QString& name, const std::function<void()>& beforeEachTry,
                                  const std::function<Outcome()>& move)
{
    constexpr int kAttempts = 3;
    const HeldFolder& extensions = m_area.extensions();
    for (int attempt = 1;; ++attempt) {
        if (beforeEachTry)
            beforeEachTry();
        const Outcome moved = retryWhileBrief(move);
        if (moved || attempt == kAttempts || extensions.entry(name) == HeldFolder::Entry::Nothing)
            return moved;
        const QString aside = platform::setAsideName();
        if (const Outcome setAside = extensions.setAside(name, aside); !setAside)
            return setAside;
        m_area.moveOut(extensions, aside)
            .ignore("out of the host's sight under its set-aside name; the next run's recovery moves it out");
    }
}

// Into the moved-aside area, where whatever an earlier run left under the name goes first.
Outcome StagedInstall::moveLinkAside(const QString& name)
{
    if (const Outcome made = m_area.makeReservedFolder(ReservedArea::kPreviousFolder); !made)
        return made;
    const HeldFolder& previous = m_area.reserved(ReservedArea::kPreviousFolder);
    if (const Outcome discarded = m_area.discard(previous, name); !discarded)
        return discarded;
    return m_area.extensions().moveLink(name, previous, name);
}
