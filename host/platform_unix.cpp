#include "host/platform.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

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

    void (*g_removeTreeHook)(const QString&) = nullptr;

    struct ListedEntry
    {
        std::string name;
        bool folder; // as the listing says (d_type)
    };

    // The entries of the folder open at fd, read through a duplicate of that descriptor, so that they are those
    // of the folder held and not of whatever its path may name by now.
    bool listFolder(int fd, std::vector<ListedEntry>* entries)
    {
        const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (listing < 0)
            return false;
        DIR* folder = ::fdopendir(listing);
        if (!folder) {
            ::close(listing);
            return false;
        }
        ::rewinddir(folder);
        errno = 0;
        while (const dirent* entry = ::readdir(folder)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                entries->push_back({entry->d_name, entry->d_type == DT_DIR});
        }
        const bool complete = errno == 0;
        ::closedir(folder);
        return complete;
    }

    // A folder being emptied: its open descriptor, what it held when listed, and where it is in the parent.
    struct Level
    {
        int fd;
        std::string name;
        QString path;
        std::vector<ListedEntry> entries;
        std::size_t next = 0;
        bool emptied = true;
    };

    // Opens the folder name of parent (never through a link) and lists it; false with fd -1 when it is no
    // folder (or a link), with errno set.
    bool enterFolder(int parent, const std::string& name, const QString& path, std::vector<Level>* stack)
    {
        const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        Level level{fd, name, path, {}, 0, true};
        level.emptied = listFolder(fd, &level.entries);
        if (g_removeTreeHook)
            g_removeTreeHook(path);
        stack->push_back(std::move(level));
        return true;
    }

    // Removes the entry name of the folder open at parent, relative to it, so that no path is looked up again
    // and nothing along it can be swapped for a link meanwhile. unlinkat removes files and links alike (never
    // what a link leads to); a folder is opened with O_NOFOLLOW, emptied through its descriptor and removed.
    // Whether an entry can go depends on its folder alone: permissions of files (shared by their hard links)
    // stay as they are. The walk keeps its own stack of open folders rather than recursing, so that a tree
    // thousands of levels deep needs no more than one descriptor and one record per level.
    bool removeAt(int parent, const std::string& name, const QString& path)
    {
        if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT)
            return true;
        if (errno != EISDIR && errno != EPERM)
            return false;
        std::vector<Level> stack;
        if (!enterFolder(parent, name, path, &stack))
            return false;
        while (!stack.empty()) {
            const std::size_t at = stack.size() - 1;
            const int fd = stack[at].fd;
            if (stack[at].next < stack[at].entries.size()) {
                const ListedEntry entry = stack[at].entries[stack[at].next++];
                const QString childPath = stack[at].path + QLatin1Char('/') + QFile::decodeName(entry.name.c_str());
                // A folder as the listing says is opened straight away, which spares the unlinkat that would
                // fail on it; should it have become something else since, it goes as that. An entered folder
                // reports when it is done.
                if (entry.folder && enterFolder(fd, entry.name, childPath, &stack))
                    continue;
                if (entry.folder && errno == ENOENT)
                    continue;
                if (::unlinkat(fd, entry.name.c_str(), 0) == 0 || errno == ENOENT)
                    continue;
                if ((errno == EISDIR || errno == EPERM) && enterFolder(fd, entry.name, childPath, &stack))
                    continue;
                stack[at].emptied = false;
                continue;
            }
            const bool emptied = stack[at].emptied;
            const std::string done = stack[at].name;
            ::close(fd);
            stack.pop_back();
            const int parentFd = stack.empty() ? parent : stack.back().fd;
            const bool removed = emptied && ::unlinkat(parentFd, done.c_str(), AT_REMOVEDIR) == 0;
            if (stack.empty())
                return removed;
            stack.back().emptied = removed && stack.back().emptied;
        }
        return false;
    }

    int fdOf(std::intptr_t handle)
    {
        return int(handle);
    }

} // namespace

bool removeTree(const QString& path)
{
    return removeAt(AT_FDCWD, QFile::encodeName(path).toStdString(), path);
}

void setRemoveTreeHook(void (*hook)(const QString&))
{
    g_removeTreeHook = hook;
}

void raiseOpenFileLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : m_handle(std::exchange(other.m_handle, kNone))
    , m_path(std::move(other.m_path))
{
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept
{
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, kNone);
        m_path = std::move(other.m_path);
    }
    return *this;
}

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

HeldFolder HeldFolder::open(const QString& name) const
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
    const HeldFolder parent = HeldFolder::openPath(QFileInfo(path).path());
    return parent.isOpen() && parent.makeProtectedFolder(QFileInfo(path).fileName()).isOpen();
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

// flock on a file of our own, made and looked at relative to the folder held. The holder removes the file before
// letting go, so whoever locked a file that is no longer the one at the name has locked nothing and tries again.
bool FolderLock::tryLock(const HeldFolder& folder, bool* busy)
{
    release();
    if (busy)
        *busy = false;
    if (!folder.isOpen())
        return false;
    const int at = ::fcntl(int(folder.handle()), F_DUPFD_CLOEXEC, 0);
    if (at < 0)
        return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::openat(at, kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            break;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (busy)
                *busy = errno == EWOULDBLOCK;
            ::close(fd);
            ::close(at);
            return false;
        }
        struct stat locked;
        struct stat named;
        if (::fstat(fd, &locked) == 0 && ::fstatat(at, kLockFile, &named, AT_SYMLINK_NOFOLLOW) == 0
            && locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
            // One that someone else made, or that others may open, is not ours to trust.
            if (!S_ISREG(locked.st_mode) || locked.st_uid != ::geteuid() || (locked.st_mode & 077) != 0) {
                ::close(fd);
                break;
            }
            m_handle = fd;
            m_folder = at;
            return true;
        }
        ::close(fd);
        if (busy && attempt == 2)
            *busy = true;
    }
    ::close(at);
    return false;
}

bool FolderLock::tryLock(const QString& folder, bool* busy)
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
