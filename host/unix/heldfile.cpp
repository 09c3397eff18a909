#include "host/platform.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

Outcome HeldFile::write(const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(int(m_handle.get()), data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return Failure::system(m_path, written < 0 ? quint32(errno) : quint32(EIO));
        data += written;
        size -= written;
    }
    return Outcome::success();
}

Result<qint64> HeldFile::read(char* data, qint64 size)
{
    for (;;) {
        const ssize_t got = ::read(int(m_handle.get()), data, size_t(size));
        if (got >= 0)
            return qint64(got);
        if (errno != EINTR)
            return Failure::system(m_path, quint32(errno));
    }
}

Result<qint64> HeldFile::size() const
{
    struct stat info;
    if (::fstat(int(m_handle.get()), &info) != 0)
        return Failure::system(m_path, quint32(errno));
    return qint64(info.st_size);
}

// O_EXCL with O_CREAT refuses whatever stands at the name, a dangling link included.
Result<HeldFile> HeldFolder::createFile(const QString& name) const
{
    const int fd = ::openat(int(handle()), QFile::encodeName(name).constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    OwnedHandle file(fd);
    if (!file.isOpen())
        return Failure::system(pathOf(name), quint32(errno));
    // Whatever the umask: no other account may change what is unpacked before it is checked and moved in.
    if (::fchmod(fd, 0644) != 0)
        return Failure::system(pathOf(name), quint32(errno));
    return HeldFile(std::move(file), pathOf(name));
}

// Looked at before it is opened, so that nothing but a plain file is ever opened (a device could act on the open),
// and opened without waiting or a terminal becoming the process's, in case the name changed in between; what was
// opened must be what was looked at.
Result<HeldFile> HeldFolder::openFile(const QString& name) const
{
    const QByteArray encoded = QFile::encodeName(name);
    struct stat seen;
    if (::fstatat(int(handle()), encoded.constData(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return Failure::system(pathOf(name), quint32(errno));
    if (S_ISLNK(seen.st_mode))
        return Failure::own(pathOf(name), Failure::Reason::LinkInPlace);
    if (!S_ISREG(seen.st_mode))
        return Failure::own(pathOf(name), Failure::Reason::NotAFile);
    OwnedHandle fd(
        ::openat(int(handle()), encoded.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.isOpen())
        return errno == ELOOP ? Failure::own(pathOf(name), Failure::Reason::LinkInPlace)
                              : Failure::system(pathOf(name), quint32(errno));
    struct stat opened;
    if (::fstat(int(fd.get()), &opened) != 0)
        return Failure::system(pathOf(name), quint32(errno));
    if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
        return Failure::own(pathOf(name), Failure::Reason::FolderChanged);
    return HeldFile(std::move(fd), pathOf(name));
}

} // namespace platform
