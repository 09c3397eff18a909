#include "host/platform.h"
#include "host/unix/unixfiles.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace platform {

using namespace posix;

namespace {

    void (*g_setAsideHook)(const QString&) = nullptr;

    int fdOf(const HeldFolder& folder)
    {
        return int(folder.handle());
    }

    Failure errnoAt(const QString& path)
    {
        return Failure::system(path, quint32(errno));
    }

    // Why name could not be opened as a folder below at. What stands there is a check of ours, as under Windows:
    // a link (which O_NOFOLLOW refuses with ELOOP or ENOTDIR) or something else than a folder. Anything else is
    // the system's reason.
    Failure openFailure(int at, const QByteArray& name, const QString& path)
    {
        const int error = errno;
        struct stat info;
        if ((error == ELOOP || error == ENOTDIR) && ::fstatat(at, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(info.st_mode))
                return Failure::own(path, Failure::Reason::LinkInPlace);
            if (!S_ISDIR(info.st_mode))
                return Failure::own(path, Failure::Reason::NotAFolder);
        }
        return Failure::system(path, quint32(error));
    }

} // namespace

Result<HeldFolder> HeldFolder::openPath(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    OwnedHandle fd(::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isOpen())
        return openFailure(AT_FDCWD, name, path);
    return HeldFolder(std::move(fd), path);
}

HeldFolder::Entry HeldFolder::entry(const QString& name) const
{
    struct stat info;
    if (::fstatat(fdOf(*this), QFile::encodeName(name).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Entry::Nothing : Entry::Other;
    if (S_ISLNK(info.st_mode))
        return Entry::Link;
    return S_ISDIR(info.st_mode) ? Entry::Folder : Entry::Other;
}

Result<HeldFolder> HeldFolder::open(const QString& name, Sharing) const
{
    const QByteArray encoded = QFile::encodeName(name);
    OwnedHandle fd(::openat(fdOf(*this), encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isOpen())
        return openFailure(fdOf(*this), encoded, pathOf(name));
    return HeldFolder(std::move(fd), pathOf(name));
}

Result<QStringList> HeldFolder::list() const
{
    if (!isOpen())
        return Failure::system(m_path, EBADF);
    const Result<std::vector<ListedEntry>> entries = listFolder(fdOf(*this), m_path);
    if (!entries)
        return entries.failure();
    QStringList names;
    names.reserve(int(entries->size()));
    for (const ListedEntry& entry : *entries)
        names.append(QFile::decodeName(entry.name.c_str()));
    return names;
}

// Installed rights are set by the owner on the folder made, never by the umask, so that no other account can
// change what is unpacked between its check and its move in.
Outcome HeldFolder::makeFolder(const QString& name, Rights rights) const
{
    if (rights == Rights::Installed)
        return makeProtectedFolder(name).outcome();
    if (::mkdirat(fdOf(*this), QFile::encodeName(name).constData(), 0777) != 0)
        return errnoAt(pathOf(name));
    return Outcome::success();
}

// The folder opened to be given its installed mode is the one returned: made and opened once.
Result<HeldFolder> HeldFolder::makeFolderHeld(const QString& name, Rights rights, Sharing sharing) const
{
    if (rights == Rights::Installed)
        return makeProtectedFolder(name);
    if (const Outcome made = makeFolder(name, rights); !made)
        return made.failure();
    return open(name, sharing);
}

// chmod as well: the umask must not make a folder that the next run would not keep. Looked at once open: what
// was opened under the name must be the folder made (owned by this user), not one put there in between.
Result<HeldFolder> HeldFolder::makeProtectedFolder(const QString& name) const
{
    if (::mkdirat(fdOf(*this), QFile::encodeName(name).constData(), 0755) != 0)
        return errnoAt(pathOf(name));
    Result<HeldFolder> made = open(name);
    if (!made)
        return made;
    struct stat info;
    if (::fstat(fdOf(*made), &info) != 0)
        return errnoAt(pathOf(name));
    if (info.st_uid != ::geteuid())
        return Failure::own(pathOf(name), Failure::Reason::FolderChanged);
    // Under the usual umask the folder is made so already: one system call less for each folder unpacked.
    if ((info.st_mode & 07777) != 0755 && ::fchmod(fdOf(*made), 0755) != 0)
        return errnoAt(pathOf(name));
    return made;
}

// Ours when this user owns it and nobody else may write it.
bool HeldFolder::isProtected() const
{
    struct stat info;
    return isOpen() && ::fstat(fdOf(*this), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & 07777) == 0755;
}

bool HeldFolder::holds(const QString& name, const HeldFolder& other) const
{
    struct stat named;
    struct stat held;
    return other.isOpen()
        && ::fstatat(fdOf(*this), QFile::encodeName(name).constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && ::fstat(fdOf(other), &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

Outcome HeldFolder::rename(const QString& name, const HeldFolder& target, const QString& newName) const
{
    const QByteArray from = QFile::encodeName(name);
    const QByteArray to = QFile::encodeName(newName);
    if (::renameat2(fdOf(*this), from.constData(), fdOf(target), to.constData(), RENAME_NOREPLACE) == 0)
        return Outcome::success();
    if (errno != EINVAL && errno != ENOSYS)
        return errnoAt(pathOf(name));
    // A file system that cannot refuse to replace: plain rename, once nothing is seen at the new name.
    struct stat info;
    if (::fstatat(fdOf(target), to.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return Failure::system(pathOf(name), EEXIST);
    if (errno != ENOENT || ::renameat(fdOf(*this), from.constData(), fdOf(target), to.constData()) != 0)
        return errnoAt(pathOf(name));
    return Outcome::success();
}

Outcome HeldFolder::moveLink(const QString& name, const HeldFolder& target, const QString& newName) const
{
    if (entry(name) != Entry::Link)
        return Failure::own(pathOf(name), Failure::Reason::FolderChanged);
    return rename(name, target, newName);
}

// A rename never follows a link at name: the link itself is what is set aside.
Outcome HeldFolder::setAside(const QString& name, const QString& newName) const
{
    if (!isOpen())
        return Failure::system(pathOf(name), EBADF);
    const Outcome renamed = rename(name, *this, newName);
    if (renamed && g_setAsideHook)
        g_setAsideHook(pathOf(name));
    return renamed;
}

void setSetAsideHook(void (*hook)(const QString& path))
{
    g_setAsideHook = hook;
}

Outcome HeldFolder::removeLink(const QString& name) const
{
    if (entry(name) != Entry::Link)
        return Failure::own(pathOf(name), Failure::Reason::FolderChanged);
    if (::unlinkat(fdOf(*this), QFile::encodeName(name).constData(), 0) != 0)
        return errnoAt(pathOf(name));
    return Outcome::success();
}

Outcome HeldFolder::removeEmpty(const QString& name, HeldFolder& held) const
{
    if (!holds(name, held))
        return Failure::own(pathOf(name), Failure::Reason::FolderChanged);
    if (::unlinkat(fdOf(*this), QFile::encodeName(name).constData(), AT_REMOVEDIR) != 0)
        return errnoAt(pathOf(name));
    held.close();
    return Outcome::success();
}

Outcome HeldFolder::remove(const QString& name) const
{
    if (!isOpen())
        return Failure::system(pathOf(name), EBADF);
    return removeAt(fdOf(*this), QFile::encodeName(name).toStdString(), pathOf(name));
}

} // namespace platform
