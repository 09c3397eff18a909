#include "host/platform.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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

bool copyFile(const QString& source, const QString& target)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat info;
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        return false;
    }
    // O_EXCL: an existing target is never replaced.
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = copyContents(in, out, info.st_size);
    ok = ::fchmod(out, info.st_mode & 07777) == 0 && ok;
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (!ok)
        ::unlink(to.constData());
    return ok;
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

bool removeLink(const QString& path)
{
    return isLink(path) && ::unlink(QFile::encodeName(path).constData()) == 0;
}

namespace {

    // Removes the entry name of the folder open at parent, relative to it, so that no path is looked up again
    // and nothing along it can be swapped for a link meanwhile. unlinkat removes files and links alike
    // (never what a link leads to); a folder is opened with O_NOFOLLOW, emptied and removed. Whether an entry
    // can go depends on its folder alone: permissions of files (shared by their hard links) stay as they are.
    // A folder as the listing says (d_type) is opened straight away, which spares the unlinkat that would
    // fail on it; should it have become something else since, it goes as that.
    bool removeAt(int parent, const char* name, bool listedAsFolder = false)
    {
        if (!listedAsFolder) {
            if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT)
                return true;
            if (errno != EISDIR && errno != EPERM)
                return false;
        }
        const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (!listedAsFolder)
                return false;
            return errno == ENOENT || ((errno == ENOTDIR || errno == ELOOP) && removeAt(parent, name));
        }
        DIR* folder = ::fdopendir(fd);
        if (!folder) {
            ::close(fd);
            return false;
        }
        bool emptied = true;
        while (const dirent* entry = ::readdir(folder)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                emptied = removeAt(fd, entry->d_name, entry->d_type == DT_DIR) && emptied;
        }
        ::closedir(folder);
        return emptied && ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
    }

} // namespace

bool removeTree(const QString& path)
{
    return removeAt(AT_FDCWD, QFile::encodeName(path).constData());
}

void setRemoveTreeHook(void (*)(const QString&)) {}

// The folder is ours when this user owns it and nobody else may write it; any other is removed and made anew.
// mkdir fails when anything stands at the name by then, so nothing is ever taken over.
bool makeProtectedFolder(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    if (::lstat(name.constData(), &info) == 0) {
        if (!S_ISDIR(info.st_mode))
            return false;
        if (info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0755)
            return true;
        if (!removeTree(path))
            return false;
    } else if (errno != ENOENT) {
        return false;
    }
    // chmod as well: the umask must not make a folder that the next run would not keep.
    if (::mkdir(name.constData(), 0700) != 0)
        return false;
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool made = ::fchmod(fd, 0755) == 0;
    ::close(fd);
    return made;
}

bool keepsFolderWithDescriptor(const QString&)
{
    return false;
}

// The desktop's user is the one running the installer.
SettingsUsers settingsUsers()
{
    const QString user = QString::number(::getuid());
    return SettingsUsers{true, user, user};
}

// "HKEY_CURRENT_USER\Software\Adobe\CSXS.3" becomes <config folder>/Software/Adobe/CSXS.3.ini: the root key
// is the user's config folder ($XDG_CONFIG_HOME, else ~/.config), and each further key a sub-folder.
std::unique_ptr<QSettings> openHostSettings(const QString& keyPath)
{
    QStringList parts = keyPath.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    if (!parts.isEmpty() && parts.first() == QLatin1String("HKEY_CURRENT_USER"))
        parts.removeFirst();
    QString file = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    for (const QString& part : parts)
        file += QLatin1Char('/') + part;
    file += QLatin1String(".ini");
    return std::make_unique<QSettings>(file, QSettings::IniFormat);
}

// flock on a file of our own: the kernel drops the lock with the process. The holder removes the file before
// letting go, so whoever locked a file that is no longer the one at the path has locked nothing and tries
// again.
bool FolderLock::tryLock(const QString& folder, bool* busy)
{
    release();
    if (busy)
        *busy = false;
    const QString path = folder + QLatin1Char('/') + QLatin1String(kLockFile);
    const QByteArray name = QFile::encodeName(path);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            if (busy)
                *busy = errno == EWOULDBLOCK;
            return false;
        }
        struct stat locked;
        struct stat named;
        if (::fstat(fd, &locked) == 0 && ::lstat(name.constData(), &named) == 0 && locked.st_dev == named.st_dev
            && locked.st_ino == named.st_ino) {
            m_handle = fd;
            m_path = path;
            return true;
        }
        ::close(fd);
    }
    if (busy)
        *busy = true;
    return false;
}

void FolderLock::release(Release)
{
    if (m_handle == kNone)
        return;
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(int(m_handle));
    m_handle = kNone;
}

} // namespace platform
