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

    int fdOf(std::intptr_t handle)
    {
        return int(handle);
    }

} // namespace

void HeldFolder::close()
{
    if (m_handle != kNone)
        ::close(fdOf(m_handle));
    m_handle = kNone;
}

HeldFolder HeldFolder::openPath(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd < 0 ? HeldFolder() : HeldFolder(fd, path);
}

HeldFolder::Entry HeldFolder::entry(const QString& name) const
{
    struct stat info;
    if (::fstatat(fdOf(m_handle), QFile::encodeName(name).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Entry::Nothing : Entry::Other;
    if (S_ISLNK(info.st_mode))
        return Entry::Link;
    return S_ISDIR(info.st_mode) ? Entry::Folder : Entry::Other;
}

HeldFolder HeldFolder::open(const QString& name, Sharing) const
{
    const int fd = ::openat(fdOf(m_handle), QFile::encodeName(name).constData(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd < 0 ? HeldFolder() : HeldFolder(fd, pathOf(name));
}

bool HeldFolder::list(QStringList* names) const
{
    std::vector<ListedEntry> entries;
    if (!isOpen() || !listFolder(fdOf(m_handle), &entries))
        return false;
    for (const ListedEntry& entry : entries)
        names->append(QFile::decodeName(entry.name.c_str()));
    return true;
}

bool HeldFolder::makeFolder(const QString& name) const
{
    return ::mkdirat(fdOf(m_handle), QFile::encodeName(name).constData(), 0777) == 0;
}

// chmod as well: the umask must not make a folder that the next run would not keep. Looked at once open: what
// was opened under the name must be the folder made (owned by this user), not one put there in between.
HeldFolder HeldFolder::makeProtectedFolder(const QString& name) const
{
    if (::mkdirat(fdOf(m_handle), QFile::encodeName(name).constData(), 0700) != 0)
        return HeldFolder();
    HeldFolder made = open(name);
    struct stat info;
    if (!made.isOpen() || ::fstat(fdOf(made.m_handle), &info) != 0 || info.st_uid != ::geteuid()
        || ::fchmod(fdOf(made.m_handle), 0755) != 0)
        return HeldFolder();
    return made;
}

// Ours when this user owns it and nobody else may write it.
bool HeldFolder::isProtected() const
{
    struct stat info;
    return isOpen() && ::fstat(fdOf(m_handle), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & 07777) == 0755;
}

bool HeldFolder::holds(const QString& name, const HeldFolder& other) const
{
    struct stat named;
    struct stat held;
    return other.isOpen()
        && ::fstatat(fdOf(m_handle), QFile::encodeName(name).constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && ::fstat(fdOf(other.m_handle), &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

bool HeldFolder::rename(const QString& name, const HeldFolder& target, const QString& newName) const
{
    const QByteArray from = QFile::encodeName(name);
    const QByteArray to = QFile::encodeName(newName);
    if (::renameat2(fdOf(m_handle), from.constData(), fdOf(target.m_handle), to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system that cannot refuse to replace: plain rename, once nothing is seen at the new name.
    struct stat info;
    return ::fstatat(fdOf(target.m_handle), to.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT
        && ::renameat(fdOf(m_handle), from.constData(), fdOf(target.m_handle), to.constData()) == 0;
}

bool HeldFolder::moveLink(const QString& name, const HeldFolder& target, const QString& newName) const
{
    return entry(name) == Entry::Link && rename(name, target, newName);
}

// A rename never follows a link at name: the link itself is what is set aside.
bool HeldFolder::setAside(const QString& name, const QString& newName) const
{
    return isOpen() && rename(name, *this, newName);
}

bool HeldFolder::renameHeld(const QString& name, HeldFolder& held, const QString& newName) const
{
    return holds(name, held) && rename(name, *this, newName);
}

bool HeldFolder::removeLink(const QString& name) const
{
    return entry(name) == Entry::Link && ::unlinkat(fdOf(m_handle), QFile::encodeName(name).constData(), 0) == 0;
}

bool HeldFolder::removeEmpty(const QString& name, HeldFolder& held) const
{
    if (!holds(name, held) || ::unlinkat(fdOf(m_handle), QFile::encodeName(name).constData(), AT_REMOVEDIR) != 0)
        return false;
    held.close();
    return true;
}

bool HeldFolder::remove(const QString& name) const
{
    return isOpen() && removeAt(fdOf(m_handle), QFile::encodeName(name).toStdString(), pathOf(name));
}

} // namespace platform
