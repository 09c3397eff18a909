#include "host/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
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
Outcome FolderLock::tryLock(const HeldFolder& folder)
{
    release();
    const QString path = folder.pathOf(QLatin1String(kLockFile));
    if (!folder.isOpen())
        return Failure::system(folder.path(), EBADF);
    OwnedHandle at(::fcntl(int(folder.handle()), F_DUPFD_CLOEXEC, 0));
    if (!at.isOpen())
        return Failure::system(path, quint32(errno));
    const int atFd = int(at.get());
    // Each look is a moment: what stood at the name may change in between. The last reason is kept for the notice.
    std::optional<Failure> changed;
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat named;
        OwnedHandle fd;
        auto make
            = [&] { fd.reset(::openat(atFd, kLockFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)); };
        if (::fstatat(atFd, kLockFile, &named, AT_SYMLINK_NOFOLLOW) == 0) {
            if (isOwnLockFile(named)) {
                fd.reset(::openat(atFd, kLockFile, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            } else {
                if (const Outcome setAside = folder.setAside(QLatin1String(kLockFile), setAsideName()); !setAside)
                    return setAside;
                // Made anew at once: planted again in between, the system's refusal is the reason.
                make();
            }
        } else if (errno == ENOENT) {
            make();
        } else {
            return Failure::system(path, quint32(errno));
        }
        if (!fd.isOpen()) {
            const int error = errno;
            if (error == ENOENT || error == EEXIST || error == ELOOP) {
                changed = Failure::system(path, quint32(error)); // changed since it was looked at
                continue;
            }
            return Failure::system(path, quint32(error));
        }
        if (::flock(int(fd.get()), LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            return error == EWOULDBLOCK ? Failure::own(path, Failure::Reason::LockHeld)
                                        : Failure::system(path, quint32(error));
        }
        struct stat locked;
        if (::fstat(int(fd.get()), &locked) == 0 && ::fstatat(atFd, kLockFile, &named, AT_SYMLINK_NOFOLLOW) == 0
            && locked.st_dev == named.st_dev && locked.st_ino == named.st_ino && isOwnLockFile(locked)) {
            m_handle = std::move(fd);
            m_folder = std::move(at);
            return Outcome::success();
        }
        // Locked a file its holder had just removed: another run was at work until a moment ago.
        if (attempt == 2)
            return Failure::own(path, Failure::Reason::LockHeld);
    }
    return *changed;
}

Outcome FolderLock::tryLock(const QString& folder)
{
    const Result<HeldFolder> held = HeldFolder::openPath(folder);
    return held ? tryLock(*held) : Outcome(held.failure());
}

void FolderLock::release(Release)
{
    if (!m_handle.isOpen())
        return;
    struct stat locked;
    struct stat named;
    if (::fstat(int(m_handle.get()), &locked) == 0
        && ::fstatat(int(m_folder.get()), kLockFile, &named, AT_SYMLINK_NOFOLLOW) == 0 && locked.st_dev == named.st_dev
        && locked.st_ino == named.st_ino)
        ::unlinkat(int(m_folder.get()), kLockFile, 0);
    m_handle.reset();
    m_folder.reset();
}

} // namespace platform
