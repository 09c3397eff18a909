#include "host/platform.h"
#include "host/unix/unixfiles.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace platform {

using namespace posix;

namespace {

    void (*g_removeTreeHook)(const QString&) = nullptr;

    // A folder being emptied: its open descriptor, what it held when listed, and its name in the parent.
    struct Level
    {
        OwnedHandle fd;
        std::string name;
        std::vector<ListedEntry> entries;
        std::size_t next = 0;
        bool emptied = true;
    };

    // The path of the folder on top of the stack, whose first folder is at top; made for the hook and failures
    // alone, since a path kept per level would take memory by the square of a deep tree's depth.
    QString pathOf(const QString& top, const std::vector<Level>& stack)
    {
        QString path = top;
        for (std::size_t i = 1; i < stack.size(); ++i)
            path += QLatin1Char('/') + QFile::decodeName(stack[i].name.c_str());
        return path;
    }

    QString pathOf(const QString& top, const std::vector<Level>& stack, const std::string& name)
    {
        return stack.empty() ? top : pathOf(top, stack) + QLatin1Char('/') + QFile::decodeName(name.c_str());
    }

    // Opens the folder name of parent (never through a link), lists it and puts it on the stack. Fails, with
    // nothing put on the stack, when it cannot be opened (errno then tells why) or listed: a folder that cannot be
    // listed cannot be emptied.
    Outcome enterFolder(int parent, const std::string& name, const QString& top, std::vector<Level>* stack)
    {
        OwnedHandle fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.isOpen()) {
            const int error = errno;
            return Failure::system(pathOf(top, *stack, name), quint32(error));
        }
        Result<std::vector<ListedEntry>> entries = listFolder(int(fd.get()), QString());
        if (!entries)
            return entries.failure().at(pathOf(top, *stack, name));
        stack->push_back(Level{std::move(fd), name, std::move(*entries), 0, true});
        if (g_removeTreeHook)
            g_removeTreeHook(pathOf(top, *stack));
        return Outcome::success();
    }

    struct DirCloser
    {
        void operator()(DIR* folder) const { ::closedir(folder); }
    };

} // namespace

Result<std::vector<ListedEntry>> posix::listFolder(int fd, const QString& path)
{
    OwnedHandle listing(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!listing.isOpen())
        return Failure::system(path, quint32(errno));
    // fdopendir takes the descriptor over: closedir closes it.
    const std::unique_ptr<DIR, DirCloser> folder(::fdopendir(int(listing.get())));
    if (!folder)
        return Failure::system(path, quint32(errno));
    listing.release();
    ::rewinddir(folder.get());
    std::vector<ListedEntry> entries;
    errno = 0;
    while (const dirent* entry = ::readdir(folder.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            entries.push_back({entry->d_name, entry->d_type == DT_DIR});
    }
    if (errno != 0)
        return Failure::system(path, quint32(errno));
    return entries;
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
        return Outcome::success();
    if (errno != EISDIR && errno != EPERM)
        return Failure::system(path, quint32(errno));
    std::vector<Level> stack;
    if (const Outcome entered = enterFolder(parent, name, path, &stack); !entered)
        return entered.failure().code == ENOENT ? Outcome::success() : entered;
    // The walk goes on past what cannot go; the first failure is the reason given. Every level that is not
    // removed records one, so that nothing left can pass for success.
    std::optional<Failure> first;
    auto keep = [&first](Failure failure) {
        if (!first)
            first = std::move(failure);
    };
    for (;;) {
        const std::size_t at = stack.size() - 1;
        const int fd = int(stack[at].fd.get());
        if (stack[at].next < stack[at].entries.size()) {
            const ListedEntry entry = stack[at].entries[stack[at].next++];
            // A folder as the listing says is opened straight away, which spares the unlinkat that would
            // fail on it; should it have become something else since, it goes as that. An entered folder
            // reports when it is done.
            if (entry.folder) {
                const Outcome entered = enterFolder(fd, entry.name, path, &stack);
                if (entered || entered.failure().code == ENOENT)
                    continue;
                if (entered.failure().code != ENOTDIR && entered.failure().code != ELOOP) {
                    keep(entered.failure());
                    stack[at].emptied = false;
                    continue;
                }
            }
            if (::unlinkat(fd, entry.name.c_str(), 0) == 0 || errno == ENOENT)
                continue;
            if (errno == EISDIR || errno == EPERM) {
                const Outcome entered = enterFolder(fd, entry.name, path, &stack);
                if (entered)
                    continue;
                keep(entered.failure());
            } else {
                const int error = errno;
                keep(Failure::system(pathOf(path, stack, entry.name), quint32(error)));
            }
            stack[at].emptied = false;
            continue;
        }
        const bool emptied = stack[at].emptied;
        const std::string done = stack[at].name;
        stack[at].fd.reset();
        const int parentFd = at == 0 ? parent : int(stack[at - 1].fd.get());
        const bool removed = emptied && ::unlinkat(parentFd, done.c_str(), AT_REMOVEDIR) == 0;
        // The path only for a failure: made for every level, it would cost by the square of the depth.
        if (emptied && !removed) {
            const int error = errno;
            keep(Failure::system(pathOf(path, stack), quint32(error)));
        }
        stack.pop_back();
        if (stack.empty())
            return removed ? Outcome::success() : Outcome(*first);
        stack.back().emptied = removed && stack.back().emptied;
    }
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

} // namespace platform
