#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

class QSettings;

// What the host integration needs from the operating system. One implementation per platform:
// platform_win.cpp talks to the Windows shell and registry, platform_unix.cpp stands in for them
// with the user's XDG folders.
namespace platform {

// Writes the CEP extensions folder, NUL-terminated and in the local 8-bit code page, into buf
// (size bytes, zero-filled by the caller). When the system cannot say where the folder is, or its path does not
// fit or does not come back whole from the local code page (a letter the code page lacks would come back as
// "?" or a look-alike, naming another folder), nothing is written and buf stays an empty text.
void writeExtensionsFolderPath(char* buf, std::size_t size);

// True only when the system says that nothing at all is at path (no file, folder or link), as opposed to
// something being there or the path being beyond examination (access denied, a file where a folder should be).
bool isAbsent(const QString& path);

// The path as the folder listing opens it. Windows turns '/' into '\'; elsewhere '\' is an ordinary
// character in file names, so nothing is converted.
QString listingPath(QString path);

// Copies one file to a new file at target, with the source's permissions. Never replaces an existing
// target: fails when one is there.
bool copyFile(const QString& source, const QString& target);

// Whether the platform hides an entry of this name from folder listings by default: a dot name outside
// Windows. (Under Windows hiding is an attribute, which extracted files never carry.) "." and ".." are
// not names of entries and count as not hidden.
bool isHiddenName(const QString& name);

// Whether path itself is a link: a symbolic link, or under Windows any reparse point (junctions included).
// Decided from the entry alone; the link's target is never opened. False when nothing is at path.
bool isLink(const QString& path);

// Removes the link at path itself, never anything it leads to.
bool removeLink(const QString& path);

// Removes whatever stands at path without ever entering a link: a link (at path or anywhere below it) is
// removed as a link and what it leads to stays untouched; a folder is emptied and removed; a file, read-only
// or not, is removed (under Windows a read-only file is made writable first, unless other hard links share
// its attribute). Goes on past entries that cannot be removed. True when nothing is left at path.
bool removeTree(const QString& path);

// For tests: called by removeTree under Windows with each folder it is about to empty, while it holds that
// folder open and after it has listed what is in it. Null (the default) calls nothing; elsewhere it is never
// called.
void setRemoveTreeHook(void (*hook)(const QString& folder));

// Makes the folder at path (whose parent must exist) as one of the installer's own, readable by everyone and
// changeable by administrators alone, whatever its parent allows: under Windows with an explicit, protected
// DACL (Administrators and SYSTEM full control, Users and all application packages read and execute, inherited
// by everything below); elsewhere mode 0755, owned by the process's user. A folder already there is kept only
// when it is such a folder and its owner is an administrator, the system or this process's user; any other is
// removed (as by removeTree) and made anew, since changing its rights would not take back what its owner or
// handles opened under the old ones may still do. False when anything else stands at path (a file, a link),
// when an untrusted folder cannot be removed completely, or when the new folder cannot be made.
bool makeProtectedFolder(const QString& path);

// For tests: whether makeProtectedFolder keeps a folder whose owner and DACL are those of this security
// descriptor (in SDDL). Windows only; elsewhere false.
bool keepsFolderWithDescriptor(const QString& sddl);

// The settings store behind a full key path such as "HKEY_CURRENT_USER\Software\Adobe\CSXS.3".
std::unique_ptr<QSettings> openHostSettings(const QString& keyPath);

// The two users that decide whose settings the installer writes, as SID texts ("S-1-5-21-..."): the one signed
// in at the desktop the installer was started from (the owner of the shell window's process) and the one the
// installer runs as. They differ when an administrator typed their own password into the elevation prompt of a
// standard user. A user that cannot be read is empty. Outside Windows both are the current user.
struct SettingsUsers
{
    bool shellPresent = false; // no shell window: no desktop, or run as a service
    QString shellUser;
    QString ownUser;
};
SettingsUsers settingsUsers();

// The root key of the settings the host of the desktop's user reads: that user's own hive under HKEY_USERS
// when the installer runs as someone else, else HKEY_CURRENT_USER. Empty when the desktop's user cannot be
// told: writing to the process's own hive then could put the values where that user's host never looks.
inline QString settingsRootFor(const SettingsUsers& users)
{
    if (!users.shellPresent)
        return QStringLiteral("HKEY_CURRENT_USER");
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

    // Takes the lock for folder (which must exist) without waiting. False when another holder has it (then
    // busy is set) or when the lock file cannot be made.
    bool tryLock(const QString& folder, bool* busy = nullptr);
    enum class Release {
        KeepFile,
        RemoveFile, // when the folder itself is to go
    };
    void release(Release how = Release::KeepFile);
    bool isLocked() const { return m_handle != kNone; }

private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t m_handle = kNone;
    QString m_path;
};

} // namespace platform
