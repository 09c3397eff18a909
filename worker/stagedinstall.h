#pragma once

#include "archive/ziparchive.h"
#include "host/failure.h"
#include "host/platform.h"
#include "worker/reservedarea.h"

#include <QString>

#include <functional>
#include <vector>

// Puts extension folders into the extensions folder so that no partial, damaged or altered extension is ever
// left under an extension's name. Each folder is unpacked into the run's temporary folder in the staging area
// (the same volume, one level deeper than the host looks for extensions) and checked against the archive's
// central directory; only then are the old folders moved aside and the staged ones moved in, by renames
// alone, each relative to folders held open. A failure before the swap completes puts the previous installation
// back.
class StagedInstall
{
public:
    // temporaryFolder is the run's folder from area.makeTemporaryFolder(); staged folders lie below it.
    StagedInstall(ReservedArea& area, QString temporaryFolder);

    // Takes the unpacked folder source (below the temporary folder) to be installed as name, once it is
    // found to be exactly what the archive holds below archiveFolder: the same folders and files, each file
    // with the archive's size and CRC-32, and no link anywhere from the temporary folder down.
    Outcome stage(const QString& source, const QString& name, const ArchiveListing& listing,
                  const QString& archiveFolder);

    // Swaps every staged folder in under its name, replacing what is installed there (a link there is
    // replaced as a link: what it leads to is never touched). A failure puts back what was there, a link
    // included; what cannot be put back is named in the failure's alsoFailed (NotRestored, where it waits:
    // the next run's recovery puts it back). Lets go of the temporary folder either way.
    Outcome commit();

    // For tests: runs between moving the installed folders aside and moving the staged ones in.
    void setMovedAsideHook(std::function<void()> hook) { m_movedAsideHook = std::move(hook); }
    // For tests: runs before each attempt to move a staged folder in, with its name and how many have moved in
    // before it.
    void setMoveInHook(std::function<void(const QString&, std::size_t)> hook) { m_moveInHook = std::move(hook); }

private:
    struct Staged
    {
        platform::HeldFolder parent; // the folder that holds the staged one; closed: the temporary folder
        QString sourceName;
        QString name;
    };
    const platform::HeldFolder& parentOf(const Staged& staged) const;
    void release();
    Outcome moveLinkAside(const QString& name);
    Outcome moveIn(const Staged& staged, std::size_t movedIn);
    Outcome moveToName(const QString& name, const std::function<void()>& beforeEachTry,
                       const std::function<Outcome()>& move);
    // Puts back what commit changed; what it cannot put back, each where it is now.
    std::vector<Failure> rollBack(std::size_t movedIn, const std::vector<const Staged*>& movedAside);

    ReservedArea& m_area;
    QString m_temporary;
    Result<platform::HeldFolder> m_temporaryHeld;
    std::vector<Staged> m_staged;
    std::function<void()> m_movedAsideHook;
    std::function<void(const QString&, std::size_t)> m_moveInHook;
};
