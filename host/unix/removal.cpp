#include "host/platform.h"
#include "host/unix/unixfiles.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

using namespace posix;

namespace {

    void (*g_removeTreeHook)(const QString&) = nullptr;

    // A folder being emptied: its open descriptor, what it held when listed, and its name in the parent.
    struct Level
    {
        int fd;
        std::string name;
        std::vector<ListedEntry> entries;
        std::size_t next = 0;
        bool emptied = true;
    };

    // The path of the folder on top of the stack, whose first folder is at top; made for the hook alone, since
    // a path kept per level would take memory by the square of a deep tree's depth.
    QString pathOf(const QString& top, const std::vector<Level>& stack)
    {
        QString path = top;
        for (std::size_t i = 1; i < stack.size(); ++i)
            path += QLatin1Char('/') + QFile::decodeName(stack[i].name.c_str());
        return path;
    }

    // Opens the folder name of parent (never through a link) and lists it; false with fd -1 when it is no
    // folder (or a link), with errno set.
    bool enterFolder(int parent, const std::string& name, const QString& top, std::vector<Level>* stack)
    {
        const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        Level level{fd, name, {}, 0, true};
        level.emptied = listFolder(fd, &level.entries);
        stack->push_back(std::move(level));
        if (g_removeTreeHook)
            g_removeTreeHook(pathOf(top, *stack));
        return true;
    }

} // namespace

// The entries of the folder open at fd, read through a duplicate of that descriptor, so that they are those
// of the folder held and not of whatever its path may name by now.
bool posix::listFolder(int fd, std::vector<ListedEntry>* entries)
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

// Removes the entry name of the folder open at parent, relative to it, so that no path is looked up again
// and nothing along it can be swapped for a link meanwhile. unlinkat removes files and links alike (never
// what a link leads to); a folder is opened with O_NOFOLLOW, emptied through its descriptor and removed.
// Whether an entry can go depends on its folder alone: permissions of files (shared by their hard links)
// stay as they are. The walk keeps its own stack of open folders rather than recursing, so that a tree
// thousands of levels deep needs no more than one descriptor and one name per level.
Outcome posix::removeAt(int parent, const std::string& name, const QString& path)
{
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT)
        return {};
    if (errno != EISDIR && errno != EPERM)
        return Failure::system(path, quint32(errno));
    std::vector<Level> stack;
    if (!enterFolder(parent, name, path, &stack))
        return Failure::system(path, quint32(errno));
    // The walk goes on past what cannot go; the first refusal is the reason given.
    Failure first;
    auto keep = [&](const std::string& entry) {
        const int error = errno;
        if (!first.isFailure())
            first = Failure::system(pathOf(path, stack) + QLatin1Char('/') + QFile::decodeName(entry.c_str()),
                                    quint32(error));
    };
    while (!stack.empty()) {
        const std::size_t at = stack.size() - 1;
        const int fd = stack[at].fd;
        if (stack[at].next < stack[at].entries.size()) {
            const ListedEntry entry = stack[at].entries[stack[at].next++];
            // A folder as the listing says is opened straight away, which spares the unlinkat that would
            // fail on it; should it have become something else since, it goes as that. An entered folder
            // reports when it is done.
            if (entry.folder && enterFolder(fd, entry.name, path, &stack))
                continue;
            if (entry.folder && errno == ENOENT)
                continue;
            if (::unlinkat(fd, entry.name.c_str(), 0) == 0 || errno == ENOENT)
                continue;
            if ((errno == EISDIR || errno == EPERM) && enterFolder(fd, entry.name, path, &stack))
                continue;
            keep(entry.name);
            stack[at].emptied = false;
            continue;
        }
        const bool emptied = stack[at].emptied;
        ::close(fd);
        const int parentFd = at == 0 ? parent : stack[at - 1].fd;
        const bool removed = emptied && ::unlinkat(parentFd, stack[at].name.c_str(), AT_REMOVEDIR) == 0;
        // The path only for a failure: made for every level, it would cost by the square of the depth.
        if (emptied && !removed && !first.isFailure()) {
            const int error = errno;
            first = Failure::system(pathOf(path, stack), quint32(error));
        }
        stack.pop_back();
        if (stack.empty())
            return removed ? Outcome() : Outcome(first);
        stack.back().emptied = removed && stack.back().emptied;
    }
    return first;
}

Outcome removeTree(const QString& path)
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

// The folder is ours when this user owns it and nobody else may write it; any other is removed and made anew.
// mkdir fails when anything stands at the name by then, so nothing is ever taken over.
Outcome makeProtectedFolder(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    if (::lstat(name.constData(), &info) == 0) {
        if (S_ISLNK(info.st_mode))
            return Failure::own(path, Failure::Reason::LinkInPlace);
        if (!S_ISDIR(info.st_mode))
            return Failure::own(path, Failure::Reason::NotAFolder);
        if (info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0755)
            return {};
        if (const Outcome removed = removeTree(path); !removed)
            return removed;
    } else if (errno != ENOENT) {
        return Failure::system(path, quint32(errno));
    }
    const HeldFolder parent = HeldFolder::openPath(QFileInfo(path).path());
    if (!parent.isOpen())
        return parent.failure();
    const HeldFolder made = parent.makeProtectedFolder(QFileInfo(path).fileName());
    return made.isOpen() ? Outcome() : Outcome(made.failure());
}

} // namespace platform
