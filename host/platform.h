#pragma once

#include "host/failure.h"

#include <QString>
#include <QStringList>
#include <QStringView>
#include <QUuid>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

class QSettings;

// What the host integration needs from the operating system. One implementation per platform:
// host/win/ talks to the Windows shell and registry, host/unix/ stands in for them
// with the user's XDG folders.
namespace platform {

// Writes the CEP extensions folder, NUL-terminated and in the local 8-bit code page, into buf
// (size bytes, zero-filled by the caller). When the system cannot say where the folder is, or its path does not
// fit or does not come back whole from the local code page (a letter the code page lacks would come back as
// "?" or a look-alike, naming another folder), nothing is written and buf stays an empty text.
void writeExtensionsFolderPath(char* buf, std::size_t size);

// Whether a and b are one name to NTFS: equal once each UTF-16 unit is uppercased. NTFS puts each unit through the
// volume's upcase table, the simple one-to-one uppercase mapping, whatever the locale; QChar::toUpper is that
// mapping. A full mapping such as QString::toUpper ("ß" to "SS") or case folding (the Kelvin sign to "k") would join
// names that NTFS keeps apart. Platform-neutral: archives are checked by Windows' rule everywhere.
inline bool sameNtfsName(QStringView a, QStringView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a.at(i) != b.at(i) && a.at(i).toUpper() != b.at(i).toUpper())
            return false;
    }
    return true;
}

// True only when the system says that nothing at all is at path (no file, folder or link), as opposed to
// something being there or the path being beyond examination (access denied, a file where a folder should be).
bool isAbsent(const QString& path);

// The path as the folder listing opens it. Windows turns '/' into '\'; elsewhere '\' is an ordinary
// character in file names, so nothing is converted.
QString listingPath(QString path);

// The error the last system call of this thread left: GetLastError() under Windows, errno elsewhere.
quint32 lastSystemError();

// The system's own text for an error code of Failure::System: under Windows its message table, in the user's
// language; elsewhere strerror in the process's locale. One line, without a trailing full stop's line break.
QString systemErrorText(quint32 code);

// Whether the failure is one that files held open by another program cause (a sharing violation, access denied,
// a folder that cannot be moved). Never outside Windows, where open files block nothing.
bool mayBeHeldOpen(const Failure& failure);

// Whether a refusal may last only a moment: another program (a virus scanner, the search indexer) opening what the
// installer has just written. Under Windows a sharing or lock violation, access denied, a folder not yet empty;
// elsewhere, where open files block nothing, a folder not yet empty or busy.
bool mayBeBrief(const Failure& failure);

// The programs that hold files below the folders open, by their friendly names (or a service's name), as the
// system's Restart Manager names them, asked once for all the folders. Bounded: trees of thousands of files cost
// at most about a second in all, and only some of their files are asked about. Nothing when the system cannot say
// (no Restart Manager, or one that answers nothing); outside Windows always nothing.
std::optional<QStringList> programsHolding(const QStringList& folders);

// Makes the folder at path, whose parent must exist; succeeds when a folder is there already. The system's
// reason when it cannot: Qt's mkpath looks at the path again after a refusal, which leaves another error behind.
Outcome makeFolder(const QString& path);

// Fails, with the system's reason for a name too long, when path is longer than the system takes a path to be:
// PATH_MAX bytes in the file names' encoding, under Windows 32,767 UTF-16 units with its "\\?\" prefix. Work
// relative to held folders needs no path, but what it makes must still be reachable by one for everyone else.
Outcome checkPathLength(const QString& path);

// Copies one file to a new file at target, with the source's permissions. Never replaces an existing
// target: fails when one is there.
Outcome copyFile(const QString& source, const QString& target);

// Whether the platform hides an entry of this name from folder listings by default: a dot name outside
// Windows. (Under Windows hiding is an attribute, which extracted files never carry.) "." and ".." are
// not names of entries and count as not hidden.
bool isHiddenName(const QString& name);

// Whether path itself is a link: a symbolic link, or under Windows any reparse point (junctions included).
// Decided from the entry alone; the link's target is never opened. False when nothing is at path.
bool isLink(const QString& path);

// Removes the link at path itself, never anything it leads to.
Outcome removeLink(const QString& path);

// Removes whatever stands at path without ever entering a link: a link (at path or anywhere below it) is
// removed as a link and what it leads to stays untouched; a folder is emptied and removed; a file, read-only
// or not, is removed (under Windows a read-only file is made writable first, unless other hard links share
// its attribute). Goes on past entries that cannot be removed. Succeeds when nothing is left at path; else the
// first refusal is the reason.
Outcome removeTree(const QString& path);

// For tests: called by removeTree (and HeldFolder::remove) with each folder it is about to empty, while it holds
// that folder open and after it has listed what is in it. Null (the default) calls nothing.
void setRemoveTreeHook(void (*hook)(const QString& folder));

// For tests: called by HeldFolder::setAside with the path of the name it has just freed, before the caller makes
// anything there anew. Null (the default) calls nothing.
void setSetAsideHook(void (*hook)(const QString& path));

// Raises the soft limit of open files to the hard one: walking a tree holds one open folder per level.
void raiseOpenFileLimit();

// A system handle that closes itself: a HANDLE under Windows (where null counts as none too), a file descriptor
// elsewhere. Move-only, so that exactly one owner closes it, on every way out: the one place where either is
// closed.
class OwnedHandle
{
public:
    using Native = std::intptr_t;
    static constexpr Native kNone = -1;

    OwnedHandle() = default;
    explicit OwnedHandle(Native handle)
        : m_handle(handle)
    {
    }
    ~OwnedHandle() { reset(); }
    OwnedHandle(OwnedHandle&& other) noexcept
        : m_handle(other.release())
    {
    }
    OwnedHandle& operator=(OwnedHandle&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    bool isOpen() const { return m_handle != kNone; }
    Native get() const { return m_handle; }
    // Closes what is held (if anything) and holds handle from now on.
    void reset(Native handle = kNone);
    // Closes now and says whether the system reported success (its error then left as the last one): a file
    // written through the handle may report a failed write only here.
    bool close();
    Native release() { return std::exchange(m_handle, kNone); }

private:
    Native m_handle = kNone;
};

class HeldFolder;

// A file the job has open, made or opened relative to a held folder by a single name. Closes itself.
class HeldFile
{
public:
    HeldFile() = default;

    bool isOpen() const { return m_handle.isOpen(); }
    void close() { m_handle.reset(); }
    // The path it was made or opened under; names it in failures.
    const QString& path() const { return m_path; }
    // Writes all of data, or fails with the system's reason.
    Outcome write(const char* data, qint64 size);
    // Reads up to size bytes: how many, 0 at the end.
    Result<qint64> read(char* data, qint64 size);
    // The file's size.
    Result<qint64> size() const;

private:
    friend class HeldFolder;
    HeldFile(OwnedHandle handle, QString path)
        : m_handle(std::move(handle))
        , m_path(std::move(path))
    {
    }
    OwnedHandle m_handle;
    QString m_path;
};

// A folder the job holds open. Everything below it is opened, made, renamed and removed relative to this handle
// by a single name, never through a path looked up again, so that a link put in place of a folder after it was
// checked leads nowhere: what the job works on is the folder it holds. Under Windows the folder is held without
// FILE_SHARE_DELETE, so nobody can rename or delete it while it is held. Names are single path components.
class HeldFolder
{
public:
    HeldFolder() = default;

    // Opens the folder at path, refusing a link at its last component. The one look-up by path: for the
    // system's own folders (Common Files) and for tests.
    static Result<HeldFolder> openPath(const QString& path);

    bool isOpen() const { return m_handle.isOpen(); }
    void close() { m_handle.reset(); }
    // The path it was opened under; for messages and the test hook alone.
    const QString& path() const { return m_path; }
    QString pathOf(const QString& name) const { return m_path + QLatin1Char('/') + name; }

    enum class Entry { Nothing, Folder, Link, Other };
    // What stands at name, from the entry itself: a link is never followed. Other also when it cannot be told.
    Entry entry(const QString& name) const;
    enum class Sharing {
        KeepInPlace, // under Windows nobody may rename or delete it while it is held
        AllowDelete, // for folders below one of the installer's own, so that the run itself can still remove them
    };
    // Opens the folder name, never through a link (a link or anything but a folder is a failure).
    Result<HeldFolder> open(const QString& name, Sharing sharing = Sharing::KeepInPlace) const;
    // The names in the folder held, hidden ones included; fails when it cannot be listed.
    Result<QStringList> list() const;
    enum class Rights {
        Default, // as the system gives them: under Windows inherited, elsewhere after the umask
        Installed, // readable by everyone, changeable by the owner alone, whatever the umask: under Windows
                   // inherited (from one of the installer's own folders), elsewhere mode 0755 (a file 0644)
    };
    // Makes the folder name; fails when anything stands there.
    Outcome makeFolder(const QString& name, Rights rights = Rights::Default) const;
    // The same, and returns the folder made held, as open(name, sharing) would.
    Result<HeldFolder> makeFolderHeld(const QString& name, Rights rights, Sharing sharing) const;
    // Makes the file name, empty and open for writing, with the rights of what is installed; fails when anything
    // stands there, a link included (which is never followed).
    Result<HeldFile> createFile(const QString& name) const;
    // Opens the file name for reading; fails when a link, a folder or anything but a plain file stands there.
    Result<HeldFile> openFile(const QString& name) const;
    // Makes the folder name as one of the installer's own, readable by everyone and changeable by administrators
    // alone, whatever this folder allows, and returns it held: under Windows with an explicit, protected DACL
    // (Administrators and SYSTEM full control, Users and all application packages read and execute, inherited by
    // everything below) and owned by Administrators; elsewhere mode 0755, owned by the process's user. Fails when
    // anything stands there: nothing is ever taken over.
    Result<HeldFolder> makeProtectedFolder(const QString& name) const;
    // Whether the folder held is one of the installer's own: its owner and rights, read through the handle. False
    // too when they cannot be read.
    bool isProtected() const;
    // Whether name is the folder held by other (the same file system object).
    bool holds(const QString& name, const HeldFolder& other) const;
    // Renames name to target's newName; never replaces anything there and never follows a link at name.
    Outcome rename(const QString& name, const HeldFolder& target, const QString& newName) const;
    // Renames the link name itself to target's newName; fails when what is opened under the name shows no link
    // (Wine opens what a host's symbolic link leads to, and would rename that).
    Outcome moveLink(const QString& name, const HeldFolder& target, const QString& newName) const;
    // Gets whatever stands at name (a file, folder, FIFO, link), whoever made it and whatever its own rights say,
    // out of the way whole: renamed to newName in this folder, through a handle opened for deleting alone (which
    // the right to delete children of this folder gives), and never entered. A link is removed as a link. Fails
    // when its maker still holds it open without sharing its deletion.
    Outcome setAside(const QString& name, const QString& newName) const;
    // Removes the link name itself, never what it leads to.
    Outcome removeLink(const QString& name) const;
    // Removes held, an empty folder found at name in this folder, when it is still the one there; never through
    // a link. held is closed when it goes.
    Outcome removeEmpty(const QString& name, HeldFolder& held) const;
    // As removeTree, for the entry name of the folder held: nothing at name is success, a name the system cannot
    // look up for any other reason a failure.
    Outcome remove(const QString& name) const;

    OwnedHandle::Native handle() const { return m_handle.get(); }
    // Names the folder in messages by this path from now on.
    void setPath(const QString& path) { m_path = path; }

private:
    HeldFolder(OwnedHandle handle, QString path)
        : m_handle(std::move(handle))
        , m_path(std::move(path))
    {
    }
    OwnedHandle m_handle;
    QString m_path;
};

// For tests: whether HeldFolder::isProtected keeps a folder whose owner and DACL are those of this security
// descriptor (in SDDL). Windows only; elsewhere false.
bool keepsFolderWithDescriptor(const QString& sddl);
// For tests: whether FolderLock takes a lock file whose owner and DACL are those of this security descriptor. Windows
// only; elsewhere false.
bool keepsLockFileWithDescriptor(const QString& sddl);

// The settings store behind a full key path such as "HKEY_CURRENT_USER\Software\Adobe\CSXS.3".
std::unique_ptr<QSettings> openHostSettings(const QString& keyPath);

// The two users that decide whose settings the installer writes, as SID texts ("S-1-5-21-..."): the one signed
// in at the desktop the installer was started from (the owner of the shell window's process) and the one the
// installer runs as. They differ when an administrator typed their own password into the elevation prompt of a
// standard user. A user that cannot be read is empty. Outside Windows both are the current user.
struct SettingsUsers
{
    bool shellPresent = false; // no shell window: no desktop, Explorer ended or restarting, or run as a service
    QString shellUser;
    QString ownUser;
    // Without a shell window: the user signed in to the process's session as the system names it, empty when it
    // names none (a service's session).
    QString sessionUser;
};
SettingsUsers settingsUsers();

// The root key of the settings the host of the desktop's user reads: that user's own hive under HKEY_USERS
// when the installer runs as someone else, else HKEY_CURRENT_USER. Empty when the desktop's user cannot be
// told: writing to the process's own hive then could put the values where that user's host never looks.
inline QString settingsRootFor(const SettingsUsers& users)
{
    // Without a shell window the process's own hive is the session user's only when the process runs as that
    // user; under another user's elevation it is the administrator's, where that user's host never looks.
    if (!users.shellPresent)
        return users.sessionUser.isEmpty() || users.sessionUser == users.ownUser ? QStringLiteral("HKEY_CURRENT_USER")
                                                                                 : QString();
    if (users.shellUser.isEmpty())
        return QString();
    if (users.shellUser == users.ownUser)
        return QStringLiteral("HKEY_CURRENT_USER");
    return QStringLiteral("HKEY_USERS\\") + users.shellUser;
}

// Whose settings: the root key for this desktop and this process.
inline QString hostSettingsRoot()
{
    return settingsRootFor(settingsUsers());
}

// A reserved name taken by anything not the installer's own is set aside under this prefix and 32 hex digits, and
// the entry then goes with the installer's leftovers.
constexpr const char kSetAsidePrefix[] = ".kestrune-staging-";
inline QString setAsideName()
{
    return QLatin1String(kSetAsidePrefix) + QUuid::createUuid().toString(QUuid::Id128);
}

// An exclusive lock for the work on one extensions folder, held across processes until release or
// destruction: the lock file kLockFile inside that folder, which only the holder has open. The system lets it
// go when its process dies, so a killed installer never leaves it taken. Only those who may write the folder
// can take it (under Program Files: administrators). Outside Windows the file goes with the lock; under
// Windows it stays (empty, hidden), also when released with RemoveFile, unless the system deletes it with POSIX
// semantics (its name goes when the holder lets go): a name deleted the classic way stays "delete pending" while
// anyone holds the file open, even for its attributes alone, and no later run could then make the file.
class FolderLock
{
public:
    static constexpr const char* kLockFile = ".kestrune-lock";

    FolderLock() = default;
    ~FolderLock() { release(); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock for folder (which must exist) without waiting. Fails with LockHeld when another holder has
    // it, or with the system's reason when the lock file cannot be made. Anything at the lock file's name that is
    // not the installer's own (made by someone else, with rights for others, not a file) is set aside whole and
    // the file made anew; only one that its maker still holds open without sharing its deletion stops the lock.
    Outcome tryLock(const HeldFolder& folder);
    Outcome tryLock(const QString& folder);
    enum class Release {
        KeepFile,
        RemoveFile, // when the folder itself is to go
    };
    void release(Release how = Release::KeepFile);
    bool isLocked() const { return m_handle.isOpen(); }

private:
    OwnedHandle m_handle;
    OwnedHandle m_folder; // the folder held, where there is one to hold
};

} // namespace platform
