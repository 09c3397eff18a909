#include "host/platform.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// The user's data folder ($XDG_DATA_HOME, else ~/.local/share) plays the Common Files folder.
// A data folder that is not an absolute path is no folder at all (XDG_DATA_HOME set to a relative path).
// Taken as the bytes the system holds, so that a name the local code page cannot read is seen as such
// rather than read as another name.
void writeExtensionsFolderPath(char* buf, std::size_t size)
{
    QByteArray common = qgetenv("XDG_DATA_HOME");
    if (common.isEmpty()) {
        const QByteArray home = qgetenv("HOME");
        if (home.isEmpty())
            return;
        common = home + "/.local/share";
    }
    if (!common.startsWith('/'))
        return;
    const QByteArray path = common + "/Adobe/CEP/extensions";
    // Every user of the path reads it as text and back: it must come back as the same bytes. A path that
    // does not fit is no path either: cut short, it would name another folder.
    if (std::size_t(path.size()) >= size || QFile::encodeName(QString::fromLocal8Bit(path)) != path)
        return;
    std::memcpy(buf, path.constData(), std::size_t(path.size()));
}

bool isAbsent(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) != 0 && errno == ENOENT;
}

QString listingPath(QString path)
{
    return path;
}

namespace {

    bool copyContents(int from, int to, off_t size)
    {
        // In the kernel where it can (no round trip through user space), else by plain reads and writes.
        off_t done = 0;
        while (done < size) {
            const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, size_t(size - done), 0);
            if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
                break;
            if (copied < 0 && errno == EINTR)
                continue;
            if (copied <= 0)
                return copied == 0 && done == size;
            done += copied;
        }
        if (done == size)
            return true;
        if (::lseek(from, done, SEEK_SET) < 0)
            return false;
        static constexpr size_t kBuffer = 1 << 20;
        std::unique_ptr<char[]> buffer(new char[kBuffer]);
        for (;;) {
            const ssize_t read = ::read(from, buffer.get(), kBuffer);
            if (read < 0 && errno == EINTR)
                continue;
            if (read <= 0)
                return read == 0;
            for (ssize_t written = 0; written < read;) {
                const ssize_t step = ::write(to, buffer.get() + written, size_t(read - written));
                if (step < 0 && errno == EINTR)
                    continue;
                if (step <= 0)
                    return false;
                written += step;
            }
        }
    }

} // namespace

Outcome checkPathLength(const QString& path)
{
    if (QFile::encodeName(path).size() >= PATH_MAX)
        return Failure::system(path, ENAMETOOLONG);
    return Outcome::success();
}

Outcome copyFile(const QString& source, const QString& target)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    const OwnedHandle in(::open(from.constData(), O_RDONLY | O_CLOEXEC));
    if (!in.isOpen())
        return Failure::system(source, quint32(errno));
    struct stat info;
    if (::fstat(int(in.get()), &info) != 0)
        return Failure::system(source, quint32(errno));
    if (!S_ISREG(info.st_mode))
        return Failure::system(source, EINVAL);
    // O_EXCL: an existing target is never replaced.
    OwnedHandle out(::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
    if (!out.isOpen())
        return Failure::system(target, quint32(errno));
    errno = 0;
    bool ok = copyContents(int(in.get()), int(out.get()), info.st_size);
    ok = ::fchmod(int(out.get()), info.st_mode & 07777) == 0 && ok;
    // A write error may be reported by the close alone.
    ok = out.close() && ok;
    const int error = errno;
    if (ok)
        return Outcome::success();
    ::unlink(to.constData());
    return Failure::system(target, quint32(error ? error : EIO));
}

Outcome makeFolder(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0777) == 0)
        return Outcome::success();
    const int error = errno;
    struct stat info;
    if (error == EEXIST && ::stat(name.constData(), &info) == 0 && S_ISDIR(info.st_mode))
        return Outcome::success();
    return Failure::system(path, quint32(error));
}

bool isHiddenName(const QString& name)
{
    return name.startsWith(QLatin1Char('.')) && name != QLatin1String(".") && name != QLatin1String("..");
}

bool isLink(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

Outcome removeLink(const QString& path)
{
    if (!isLink(path))
        return Failure::own(path, Failure::Reason::FolderChanged);
    if (::unlink(QFile::encodeName(path).constData()) != 0)
        return Failure::system(path, quint32(errno));
    return Outcome::success();
}

} // namespace platform
