#pragma once

#include "host/platform.h"

#include <QString>
#include <QStringList>

#include <functional>

// The installer's own folders directly inside the extensions folder. They hold no manifest of their own, and
// the host looks for one only directly inside each folder, so it loads nothing from them. Everything the installer
// removes or replaces passes through them first, so that an interrupted or half-failed run never leaves a partial
// extension under an extension's name:
// - the staging area holds each run's temporary folder (the archive is unpacked there, on the extensions
//   folder's volume and with its access rights) and the folders on their way out;
// - the moved-aside area holds, during a swap, the installed folders being replaced, under their own names.
// Every operation goes relative to folders held open (the extensions folder and the reserved folders), never
// through a path looked up again: a link put in place of a reserved folder after it was checked leads nowhere.
// Only one job may work on them at a time: hold the extensions folder's lock.
class ReservedArea
{
public:
    static const QString kStagingFolder;
    static const QString kPreviousFolder;

    // The extensions folder as the job holds it; it must outlive the area.
    explicit ReservedArea(const platform::HeldFolder& extensions);
    ReservedArea(const ReservedArea&) = delete;
    ReservedArea& operator=(const ReservedArea&) = delete;

    const platform::HeldFolder& extensions() const { return *m_extensions; }
    QString path(const QString& name) const { return m_extensions->pathOf(name); }
    QString previousPath(const QString& name) const;

    enum class Recovery {
        RestoreMovedAside, // before an install
        DiscardMovedAside, // before an uninstall
    };

    // Cleans up after earlier runs: what is left in the staging area goes, and each moved-aside folder comes
    // back unless another one has taken its place (or an uninstall follows), in which case it goes; what
    // cannot go or come back now stays (whole) for a later run. A link at a reserved name is removed as a
    // link. A reserved folder that is not one of ours is first renamed aside whole and worked on through its
    // handle alone, then removed. Fails when such a link cannot be removed, or before an uninstall when a
    // moved-aside folder cannot go (it could come back later).
    Outcome recover(Recovery recovery);

    // Makes a new, empty temporary folder "_Install_" + 32 hex digits in the staging area, never reusing one, and
    // gives its path.
    Result<QString> makeTemporaryFolder();
    // The temporary folder at path held open: from the staging area it is held when it lies there, else
    // (tests) opened by its path.
    Result<platform::HeldFolder> holdFolder(const QString& path);
    // Whether held is still the folder at path (true for one outside the staging area, which tests use).
    bool isHeldAt(const QString& path, const platform::HeldFolder& held) const;
    // Removes the temporary folder made by makeTemporaryFolder.
    Outcome removeTemporaryFolder(const QString& path);

    // Moves what stands at name in folder into the staging area under a fresh name, then deletes it there; a
    // link is removed where it stands. Fails, with nothing changed, when it cannot be moved (or the link
    // removed); what cannot be deleted stays in the staging area.
    Outcome moveOut(const platform::HeldFolder& folder, const QString& name);

    // Gets name out of the way by moving it out as above; succeeds when nothing is left there. Never deletes in
    // place: a folder that could be put back must never be left half deleted.
    Outcome discard(const platform::HeldFolder& folder, const QString& name);

    // Removes the reserved folders that are empty.
    void tidy();

    // Makes the reserved folder name, readable by everyone and changeable by administrators alone (see
    // platform::makeProtectedFolder), and holds it open, so that what is unpacked or moved aside there cannot be
    // changed by a standard user whatever the extensions folder allows; a folder moved into place keeps those
    // rights. One found there with other rights or another owner is never used: it is renamed aside whole and
    // moved into the new staging area, where it is deleted (or waits, as any leftover, while it cannot go yet).
    Outcome makeReservedFolder(const QString& name);
    // For tests: called with the reserved name just after makeReservedFolder has set aside what stood there.
    void setSetAsideHook(std::function<void(const QString&)> hook) { m_setAsideHook = std::move(hook); }
    // The reserved folder held since makeReservedFolder; closed before.
    const platform::HeldFolder& reserved(const QString& name) const;

private:
    platform::HeldFolder& held(const QString& name);
    QString nameInStaging(const QString& path) const;
    // The reserved folder name held for recovery where it is ours; anything else at the name is renamed aside
    // whole (under setAside) and nothing is held.
    struct Found
    {
        platform::HeldFolder held;
        QString setAside;
    };
    Found holdForRecovery(const QString& name);

    const platform::HeldFolder* m_extensions;
    platform::HeldFolder m_staging;
    platform::HeldFolder m_previous;
    std::function<void(const QString&)> m_setAsideHook;
};
