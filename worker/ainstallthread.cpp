#include "worker/ainstallthread.h"

#include "catalogue/plugincatalogue.h"
#include "host/folderutils.h"
#include "host/localtext.h"
#include "resources/payload.h"
#include "worker/jobmessages.h"
#include "worker/stagedinstall.h"

#include "host/platform.h"
#include "worker/reservedarea.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

QString joinPath(const QString& folder, const QString& name)
{
    return QStringLiteral("%1/%2").arg(folder, name);
}

// An installed-folder name must name one folder directly inside the extensions folder; anything else
// could reach the extensions folder itself or beyond it.
bool isPlainFolderName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

QString extensionsFolder()
{
    return fromLocalText(extensionsFolderPath());
}

// Whether the extensions folder is absent for certain, so that nothing can be installed: nothing at all under
// its name, and the first of Adobe\CEP, Adobe and Common Files that is there is a folder. A path that leads
// nowhere (a Common Files folder that is not there) or that cannot be examined says nothing about what the
// host loads, so it is not taken for "nothing installed".
bool nothingInstalled(const QString& extensions)
{
    const QString folder = QDir::cleanPath(extensions);
    QString at = folder;
    for (int level = 0; level < 3 && platform::isAbsent(at); ++level)
        at = QFileInfo(at).path();
    return at != folder && QFileInfo(at).isDir();
}

QString lockPath(const QString& extensions)
{
    return joinPath(extensions, QLatin1String(platform::FolderLock::kLockFile));
}

bool isLockHeld(const Outcome& locked)
{
    return !locked && locked.failure().reason == Failure::Reason::LockHeld;
}

// Makes folder with its missing parents and returns those it made, deepest first.
Result<QStringList> makeFolder(const QString& folder)
{
    QStringList missing;
    for (QString at = QDir::cleanPath(folder); !QFileInfo::exists(at) && !platform::isLink(at);) {
        missing << at;
        const QString parent = QFileInfo(at).path();
        if (parent == at)
            break;
        at = parent;
    }
    // Level by level, so that a refusal keeps the system's own reason.
    for (auto at = missing.crbegin(); at != missing.crend(); ++at) {
        if (const Outcome made = platform::makeFolder(*at); !made)
            return made.failure();
    }
    return missing;
}

// Removes the folders a run made, as long as they are still empty.
void removeMadeFolders(const QStringList& made)
{
    for (const QString& folder : made) {
        if (platform::isLink(folder) || !QDir().rmdir(folder))
            break;
    }
}

// The extensions folder held open, reached from Common Files one folder at a time (Adobe, CEP, extensions), each
// opened relative to its parent and never through a link, and held from then on: whatever becomes of their
// paths, the job works in the folder it opened. Common Files itself is the system's, and opened by its path.
struct HeldExtensions
{
    static constexpr int kLevels = 3;
    std::vector<platform::HeldFolder> folders; // Common Files, Adobe, CEP, extensions
    QStringList names; // of those below Common Files
    int firstMade = -1; // of folders, the first this run made
    QStringList madeAbove; // Common Files and its parents, when this run made them

    const platform::HeldFolder& extensions() const { return folders.back(); }

    // With create, missing folders are made (and remembered for removeMade). A failure names the extensions
    // folder, with the reason of the step that failed.
    Outcome open(const QString& extensions, bool create)
    {
        const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(extensions));
        names = clean.split(QLatin1Char('/'));
        if (names.size() <= kLevels)
            return Failure::own(extensions, Failure::Reason::UnknownFolder);
        const QString common = QStringList(names.mid(0, names.size() - kLevels)).join(QLatin1Char('/'));
        names = names.mid(names.size() - kLevels);
        if (create) {
            const Result<QStringList> made = makeFolder(common);
            if (!made)
                return made.failure().at(extensions);
            madeAbove = *made;
        }
        Result<platform::HeldFolder> commonFolder
            = platform::HeldFolder::openPath(common.isEmpty() ? QStringLiteral("/") : common);
        if (!commonFolder)
            return commonFolder.failure().at(extensions);
        folders.push_back(std::move(*commonFolder));
        for (const QString& name : qAsConst(names)) {
            const platform::HeldFolder& parent = folders.back();
            if (create && parent.entry(name) == platform::HeldFolder::Entry::Nothing) {
                if (const Outcome made = parent.makeFolder(name); !made)
                    return made.failure().at(extensions);
                if (firstMade < 0)
                    firstMade = int(folders.size());
            }
            Result<platform::HeldFolder> below = parent.open(name);
            if (!below)
                return below.failure().at(extensions);
            folders.push_back(std::move(*below));
        }
        folders.back().setPath(extensions);
        return Outcome::success();
    }

    // Removes the folders this run made, deepest first, as long as they are still empty. What stays (something
    // was put in it meanwhile) is an empty or foreign folder, which harms nothing.
    void removeMade()
    {
        if (firstMade < 0)
            return;
        for (int i = int(folders.size()) - 1; i >= firstMade; --i) {
            if (!folders[std::size_t(i)].isOpen())
                continue;
            if (!folders[std::size_t(i) - 1].removeEmpty(names.at(i - 1), folders[std::size_t(i)]))
                return;
        }
        removeMadeFolders(madeAbove);
    }
};

// The extension folder an archive entry belongs to, by the payload's layout: top folder, package folder,
// extension folder. The extensions folder itself when the entry lies above that level.
QString extensionOfEntry(const QString& extensions, const QString& entry)
{
    const QStringList parts = entry.split(QLatin1Char('/'));
    return parts.size() > 2 && isPlainFolderName(parts.at(2)) ? joinPath(extensions, parts.at(2)) : extensions;
}

// The folders in folder held, by name and in name order, hidden ones left out, as listSubfolders lists them; read
// through the handle. A link counts, so that staging it fails as what it is rather than being passed over. A folder
// that cannot be listed fails: taken for an empty one, it would install nothing and report success.
Result<QStringList> subfoldersOf(const platform::HeldFolder& folder)
{
    const Result<QStringList> names = folder.list();
    if (!names)
        return names;
    QStringList folders;
    for (const QString& name : *names) {
        const platform::HeldFolder::Entry entry = folder.entry(name);
        if (!platform::isHiddenName(name)
            && (entry == platform::HeldFolder::Entry::Folder || entry == platform::HeldFolder::Entry::Link))
            folders.append(name);
    }
    folders.sort();
    return folders;
}

} // namespace

AInstallThread::AInstallThread(QObject* parent)
    : ThreadFromQThread(parent)
    , m_payloadPath(payloadArchivePath())
{
}

// Whatever ends the application, the job runs to its end first: a swap cut off halfway would leave the previous
// extension aside and the window's notice unsaid.
AInstallThread::~AInstallThread()
{
    wait();
}

void AInstallThread::run()
{
    // Removing or checking a deep tree holds one open folder per level.
    platform::raiseOpenFileLimit();
    if (mode == kInstallMode)
        runInstall();
    else if (mode == kUninstallMode)
        runUninstall();
}

void AInstallThread::runInstall()
{
    const QString extensions = extensionsFolder();
    if (extensions.isEmpty()) {
        emit message(errorStatusMessage(
            installFailureText(Failure::own(unknownExtensionsFolderText(), Failure::Reason::UnknownFolder))));
        return;
    }
    HeldExtensions held;
    if (const Outcome opened = held.open(extensions, true); !opened) {
        held.removeMade();
        emit message(errorStatusMessage(installFailureText(opened.failure())));
        return;
    }
    const bool madeFolders = held.firstMade >= 0 || !held.madeAbove.isEmpty();
    // Another installer at work on the same folder: change nothing.
    platform::FolderLock lock;
    if (const Outcome locked = lock.tryLock(held.extensions()); !locked) {
        emit message(errorStatusMessage(
            isLockHeld(locked) ? busyText() : installFailureText(locked.failure().at(lockPath(extensions)))));
        return;
    }

    ReservedArea area(held.extensions());
    QString temporaryFolder;
    platform::HeldFolder temporary;
    bool installed = false;
    // Tidies up before the notice is shown, and lets the next installer in. The notice's text is made only then:
    // asking which programs hold the files must not find the installer itself among them.
    auto finish = [&](const std::function<QString()>& notice) {
        // The listing grows with the archive's entries; an idle window holds none of it.
        m_listing.clear();
        temporary.close();
        if (!temporaryFolder.isEmpty())
            area.removeTemporaryFolder(temporaryFolder)
                .ignore("what cannot go now waits in the staging area; the next run's recovery removes it");
        area.tidy();
        const bool removeMade = !installed && madeFolders;
        lock.release(removeMade ? platform::FolderLock::Release::RemoveFile : platform::FolderLock::Release::KeepFile);
        if (removeMade)
            held.removeMade();
        if (notice)
            emit message(errorStatusMessage(notice()));
    };
    auto fail = [&](const Failure& failure) { finish([failure] { return installFailureText(failure); }); };

    if (const Outcome recovered = area.recover(ReservedArea::Recovery::RestoreMovedAside); !recovered)
        return fail(recovered.failure());
    const Result<QString> made = area.makeTemporaryFolder();
    if (!made)
        return fail(made.failure());
    temporaryFolder = *made;
    // Unpacked and read through this handle alone: nothing below the extensions folder is written by path.
    Result<platform::HeldFolder> holding = area.holdFolder(temporaryFolder);
    if (!holding)
        return fail(holding.failure());
    temporary = std::move(*holding);
    emit progress(10);

    const Outcome extracted = extractArchive(m_payloadPath, temporary, &m_listing);
    if (m_extractedHook)
        m_extractedHook(temporaryFolder);
    const Result<QStringList> listed = subfoldersOf(temporary);
    if (listed && listed->isEmpty()) {
        // An archive that unpacked whole but holds no folder is as faulty as one that cannot be read.
        const Failure failure
            = extracted ? Failure::own(QString(), Failure::Reason::DamagedArchive) : extracted.failure();
        return finish([failure] { return installFilesFaultyText(failure); });
    }
    if (!extracted)
        return fail(extracted.failure().at(extensionOfEntry(extensions, extracted.failure().path)));
    if (!listed)
        return fail(listed.failure());

    const QString sourceRoot = joinPath(temporaryFolder, listed->first());
    const PluginCatalogue* records = catalogue();
    const int count = records ? records->size() : 0;
    for (int i = 0; i < count; ++i) {
        const Outcome done = [&] {
            // Gone before the temporary folder is removed: it holds folders inside it.
            StagedInstall install(area, temporaryFolder);
            install.setMovedAsideHook(m_movedAsideHook);
            install.setMoveInHook(m_moveInHook);
            return installPlugin(temporary, sourceRoot, records->at(i), install, &installed);
        }();
        if (!done)
            return fail(done.failure());
        // Counted from the records finished before this one, so the first reports 0 and the bar goes back
        // from 10 to 0. That is intended; the values never reach 90 before the final 100.
        emit progress(90 * i / count);
    }

    finish(nullptr);
    emit progress(100);
}

Outcome AInstallThread::installPlugin(const platform::HeldFolder& temporary, const QString& sourceRoot,
                                      const PluginRecord& record, StagedInstall& install, bool* installed)
{
    if (!record.installSelected)
        return Outcome::success();
    const QString packageName = fromLocalText(record.packageFolder);
    const QString topName = QFileInfo(sourceRoot).fileName();
    QStringList extensionNames;
    {
        // Held only while listed: nothing of the unpacked tree is open during the swap but what the swap needs.
        const Result<platform::HeldFolder> top = temporary.open(topName, platform::HeldFolder::Sharing::AllowDelete);
        if (!top)
            return top.failure();
        const Result<QStringList> packages = subfoldersOf(*top);
        if (!packages)
            return packages.failure();
        if (!packages->contains(packageName))
            return Outcome::success();
        const Result<platform::HeldFolder> package = top->open(packageName, platform::HeldFolder::Sharing::AllowDelete);
        if (!package)
            return package.failure();
        const Result<QStringList> extensions = subfoldersOf(*package);
        if (!extensions)
            return extensions.failure();
        extensionNames = *extensions;
    }

    // Nothing installed is touched before every extension folder of the package is staged and verified.
    const QString packageFolder = joinPath(sourceRoot, packageName);
    const QString archiveFolder = joinPath(topName, packageName);
    for (const QString& name : qAsConst(extensionNames)) {
        if (const Outcome staged
            = install.stage(joinPath(packageFolder, name), name, m_listing, joinPath(archiveFolder, name));
            !staged)
            return staged;
    }
    if (const Outcome committed = install.commit(); !committed)
        return committed;
    *installed = *installed || !extensionNames.isEmpty();
    return Outcome::success();
}

void AInstallThread::runUninstall()
{
    const QString extensions = extensionsFolder();
    if (extensions.isEmpty()) {
        emit message(errorStatusMessage(
            uninstallFailureText({Failure::own(unknownExtensionsFolderText(), Failure::Reason::UnknownFolder)})));
        return;
    }
    const PluginCatalogue* records = catalogue();
    const int count = records ? records->size() : 0;
    // With no extensions folder nothing is installed, and nothing is touched; one that cannot be examined is
    // not known to be empty.
    if (!QFileInfo(extensions).isDir()) {
        if (!nothingInstalled(extensions)) {
            // Why it cannot be examined is what opening it says.
            const Result<platform::HeldFolder> opened = platform::HeldFolder::openPath(extensions);
            const Failure failure
                = opened ? Failure::own(extensions, Failure::Reason::NotAFolder) : opened.failure().at(extensions);
            emit message(errorStatusMessage(uninstallFailureText({failure})));
            return;
        }
        for (int i = 0; i < count; ++i)
            emit progress(100 * i / count);
        emit progress(100);
        return;
    }
    HeldExtensions held;
    if (const Outcome opened = held.open(extensions, false); !opened) {
        emit message(errorStatusMessage(uninstallFailureText({opened.failure()})));
        return;
    }
    platform::FolderLock lock;
    if (const Outcome locked = lock.tryLock(held.extensions()); !locked) {
        emit message(errorStatusMessage(
            isLockHeld(locked) ? busyText() : uninstallFailureText({locked.failure().at(lockPath(extensions))})));
        return;
    }
    ReservedArea area(held.extensions());
    if (const Outcome recovered = area.recover(ReservedArea::Recovery::DiscardMovedAside); !recovered) {
        lock.release();
        emit message(errorStatusMessage(uninstallFailureText({recovered.failure()})));
        return;
    }

    QList<Failure> remaining;
    for (int i = 0; i < count; ++i) {
        removePlugin(records->at(i), area, &remaining);
        emit progress(100 * i / count);
    }
    area.tidy();
    lock.release();
    if (!remaining.isEmpty()) {
        emit message(errorStatusMessage(uninstallFailureText(remaining)));
        return;
    }
    emit progress(100);
}

void AInstallThread::removePlugin(const PluginRecord& record, ReservedArea& area, QList<Failure>* remaining)
{
    if (!record.uninstallSelected)
        return;
    const QStringList names = fromLocalText(record.installedFolders).split(QLatin1Char(';'));
    for (const QString& name : names) {
        if (!isPlainFolderName(name))
            continue;
        // Moved out of the host's sight in one rename, or not at all; what cannot be deleted afterwards waits
        // in the staging area for a later run. A link under the name goes as a link.
        const QString folder = area.path(name);
        const platform::HeldFolder::Entry entry = area.extensions().entry(name);
        const bool present = entry == platform::HeldFolder::Entry::Link || entry == platform::HeldFolder::Entry::Folder;
        const bool known = std::any_of(remaining->cbegin(), remaining->cend(),
                                       [&](const Failure& failure) { return failure.path == folder; });
        if (!present || known)
            continue;
        if (const Outcome moved = area.moveOut(area.extensions(), name); !moved)
            *remaining << moved.failure().at(folder);
    }
}
