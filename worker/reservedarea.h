#pragma once

#include <QSet>
#include <QString>

// The installer's own folders directly inside the extensions folder. They hold no manifest of their own, and
// the host looks for one only directly inside each folder, so it loads nothing from them. Everything the installer
// removes or replaces passes through them first, so that an interrupted or half-failed run never leaves a partial
// extension under an extension's name:
// - the staging area holds each run's temporary folder (the archive is unpacked there, on the extensions
//   folder's volume and with its access rights) and the folders on their way out;
// - the moved-aside area holds, during a swap, the installed folders being replaced, under their own names.
// Only one job may work on them at a time: hold the extensions folder's lock.
class ReservedArea
{
public:
    static const QString kStagingFolder;
    static const QString kPreviousFolder;

    // A folder, and not a link to one: the only kind the installer moves or removes things in.
    static bool isRealFolder(const QString& path);

    explicit ReservedArea(QString extensionsFolder);

    const QString& extensionsFolder() const { return m_extensions; }
    QString path(const QString& name) const;
    QString previousPath(const QString& name) const;

    enum class Recovery {
        RestoreMovedAside, // before an install
        DiscardMovedAside, // before an uninstall
    };

    // Cleans up after earlier runs: what is left in the staging area goes, and each moved-aside folder comes
    // back unless another one has taken its place (or an uninstall follows), in which case it goes; what
    // cannot go or come back now stays (whole) for a later run. A link at a reserved name is removed as a
    // link. False, with the path, when such a link cannot be removed, or before an uninstall when a
    // moved-aside folder cannot go (it could come back later).
    bool recover(Recovery recovery, QString* failedPath);

    // Makes a new, empty temporary folder "_Install_" + 32 hex digits in the staging area; never reuses one.
    QString makeTemporaryFolder(QString* failedPath);

    // Moves what stands at entry into the staging area under a fresh name, then deletes it there; a link is
    // removed where it stands. False, with nothing changed, when it cannot be moved (or the link removed);
    // what cannot be deleted stays in the staging area.
    bool moveOut(const QString& entry);

    // Gets entry out of the way by moving it out as above; true when nothing is left there. Never deletes in
    // place: a folder that could be put back must never be left half deleted.
    bool discard(const QString& entry);

    // Removes the reserved folders that are empty.
    void tidy();

    // Makes the reserved folder name, readable by everyone and changeable by administrators alone (see
    // platform::makeProtectedFolder), so that what is unpacked or moved aside there cannot be changed by a
    // standard user whatever the extensions folder allows; a folder moved into place keeps those rights. One
    // found there with other rights or another owner is never used: it is removed and made anew (a staging area
    // whose leftovers cannot all go yet is moved whole into the new one).
    bool makeReservedFolder(const QString& name);

private:
    bool makeStagingArea();
    bool replaceStagingArea();

    QString m_extensions;
    QSet<QString> m_checked;
};
