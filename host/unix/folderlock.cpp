#include "host/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

    // Ours when this user made it as the installer does: a plain file nobody else may open.
    bool isOwnLockFile(const struct stat& info)
    {
        return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
    }

} // namespace

// flock on a file of our own, made and looked at relative to the folder held. The holder removes the file before
// letting go, so whoever locked a file that is no longer the one at the name has locked nothing and tries again.
// Anything else at the name is set aside before it is opened (a FIFO would block an open for reading), so that
// one who planted it cannot keep the lock from us by holding it.
Outcome FolderLock::tryLock(const HeldFolder& folder, bool* busy)
{
    release();
    if (busy)
        *busy = false;
    const QString path = folder.pathOf(QLatin1String(kLockFile));
    if (!folder.isOpen())
        return folder.failure().isFailure() ? folder.failure() : Failure::system(folder.path(), EBADF);
    const int at = ::fcntl(int(folder.handle()), F_DUPFD_CLOEXEC, 0);
    if (at < 0)
        return Failure::system(path, quint32(errno));
    Failure failure = Failure::system(path, EWOULDBLOCK);
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat named;
        int fd = -1;
        if (::fstatat(at, kLockFile, &named, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!isOwnLockFile(named)) {
                if (const Outcome setAside = folder.setAside(QLatin1String(kLockFile), setAsideName()); !setAside) {
                    failure = setAside.failure();
                    break;
                }
                continue;
            }
            fd = ::openat(at, kLockFile, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        } else if (errno == ENOENT) {
            fd = ::openat(at, kLockFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } else {
            failure = Failure::system(path, quint32(errno));
            break;
        }
        if (fd < 0) {
            if (errno == ENOENT || errno == EEXIST || errno == ELOOP)
                continue; // changed since it was looked at
            failure = Failure::system(path, quint32(errno));
            break;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (busy)
                *busy = error == EWOULDBLOCK;
            ::close(fd);
            ::close(at);
            return Failure::system(path, quint32(error));
        }
        struct stat locked;
        if (::fstat(fd, &locked) == 0 && ::fstatat(at, kLockFile, &named, AT_SYMLINK_NOFOLLOW) == 0
            && locked.st_dev == named.st_dev && locked.st_ino == named.st_ino && isOwnLockFile(locked)) {
            m_handle = fd;
            m_folder = at;
            return {};
        }
        ::close(fd);
        if (busy && attempt == 2)
            *busy = true;
    }
    ::close(at);
    return failure;
}

Outcome FolderLock::tryLock(const QString& folder, bool* busy)
{
    return tryLock(HeldFolder::openPath(folder), busy);
}

void FolderLock::release(Release)
{
    if (m_handle == kNone)
        return;
    struct stat locked;
    struct stat named;
    if (::fstat(int(m_handle), &locked) == 0 && ::fstatat(int(m_folder), kLockFile, &named, AT_SYMLINK_NOFOLLOW) == 0
        && locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
        ::unlinkat(int(m_folder), kLockFile, 0);
    ::close(int(m_handle));
    ::close(int(m_folder));
    m_handle = kNone;
    m_folder = kNone;
}

} // namespace platform
