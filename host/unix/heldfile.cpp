#include "host/platform.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

    int fdOf(std::intptr_t handle)
    {
        return int(handle);
    }

} // namespace

void HeldFile::close()
{
    if (m_handle != kNone)
        ::close(fdOf(m_handle));
    m_handle = kNone;
}

Outcome HeldFile::write(const char* data, qint64 size, const QString& path)
{
    while (size > 0) {
        const ssize_t written = ::write(fdOf(m_handle), data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return Failure::system(path, written < 0 ? quint32(errno) : quint32(EIO));
        data += written;
        size -= written;
    }
    return {};
}

qint64 HeldFile::read(char* data, qint64 size)
{
    for (;;) {
        const ssize_t got = ::read(fdOf(m_handle), data, size_t(size));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

qint64 HeldFile::size() const
{
    struct stat info;
    return ::fstat(fdOf(m_handle), &info) == 0 ? qint64(info.st_size) : -1;
}

// O_EXCL with O_CREAT refuses whatever stands at the name, a dangling link included.
HeldFile HeldFolder::createFile(const QString& name) const
{
    const int fd = ::openat(fdOf(m_handle), QFile::encodeName(name).constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return fd < 0 ? HeldFile(Failure::system(pathOf(name), quint32(errno))) : HeldFile(fd);
}

// Looked at before it is opened, so that nothing but a plain file is ever opened (a device could act on the open),
// and opened without waiting or a terminal becoming the process's, in case the name changed in between; what was
// opened must be what was looked at.
HeldFile HeldFolder::openFile(const QString& name) const
{
    const QByteArray encoded = QFile::encodeName(name);
    struct stat seen;
    if (::fstatat(fdOf(m_handle), encoded.constData(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return HeldFile(Failure::system(pathOf(name), quint32(errno)));
    if (S_ISLNK(seen.st_mode))
        return HeldFile(Failure::own(pathOf(name), Failure::Reason::LinkInPlace));
    if (!S_ISREG(seen.st_mode))
        return HeldFile(Failure::own(pathOf(name), Failure::Reason::NotAFile));
    const int fd
        = ::openat(fdOf(m_handle), encoded.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return HeldFile(errno == ELOOP ? Failure::own(pathOf(name), Failure::Reason::LinkInPlace)
                                       : Failure::system(pathOf(name), quint32(errno)));
    HeldFile file(fd);
    struct stat opened;
    if (::fstat(fd, &opened) != 0)
        return HeldFile(Failure::system(pathOf(name), quint32(errno)));
    if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
        return HeldFile(Failure::own(pathOf(name), Failure::Reason::FolderChanged));
    return file;
}

} // namespace platform
