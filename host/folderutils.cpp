/*
 * Finds the extensions folder once per process, lists subfolders and copies folder trees, leaving
 * single-file copies and system-specific paths to platform. copyFolder starts copyTree with an
 * empty ancestor set; copyTree calls itself for each subfolder, passing that set down and a
 * failure back up. What was copied before a failure stays in the target.
 */
#include "host/folderutils.h"

#include "host/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cstring>

namespace {

constexpr std::size_t kPathBufferSize = 512;

// Filled by the first job that asks; never freed.
char* g_extensionsFolder = nullptr;

// ancestors holds the canonical paths of the folders being copied on the way down to source, so that a
// link leading back up into the tree is not followed a second time.
bool copyTree(const QString& source, const QString& target, bool overwrite, QSet<QString>& ancestors)
{
    QDir sourceDir(source);
    QDir targetDir(target);
    // mkdir makes one level only, so the parent must exist; the recursion ensures this by making
    // each folder before its contents.
    if (!targetDir.exists() && !targetDir.mkdir(targetDir.absolutePath()))
        return false;

    const QString canonical = QFileInfo(source).canonicalFilePath();
    if (!canonical.isEmpty())
        ancestors.insert(canonical);

    const QFileInfoList entries = sourceDir.entryInfoList(QDir::AllEntries, QDir::Name | QDir::IgnoreCase);
    bool ok = true;
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        // AllEntries includes both dot entries, and following "." would recurse into the same
        // folder without end.
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        const QString to = QStringLiteral("%1/%2").arg(target, name);
        if (entry.isDir()) {
            // If source/a/loop links to source, loop is skipped without counting as a failure; a
            // link to a folder that is not an ancestor is copied as a real folder.
            if (entry.isSymLink() && ancestors.contains(entry.canonicalFilePath()))
                continue;
            if (!copyTree(entry.filePath(), to, overwrite, ancestors)) {
                ok = false;
                break;
            }
        } else {
            if (overwrite && targetDir.exists(name))
                targetDir.remove(name);
            if (!platform::copyFile(entry.filePath(), to)) {
                ok = false;
                break;
            }
        }
    }
    // Taken out again so that a later sibling linking to this folder is still copied.
    if (!canonical.isEmpty())
        ancestors.remove(canonical);
    return ok;
}

} // namespace

const char* extensionsFolderPath()
{
    if (g_extensionsFolder)
        return g_extensionsFolder;
    char* buffer = new char[kPathBufferSize];
    // Zeroed so that the result is an empty string if nothing gets written.
    std::memset(buffer, 0, kPathBufferSize);
    platform::writeExtensionsFolderPath(buffer, kPathBufferSize);
    g_extensionsFolder = buffer;
    return g_extensionsFolder;
}

QStringList listSubfolders(QString path, QString mode)
{
    const QString listed = platform::listingPath(std::move(path));
    QDir dir(listed);
    dir.setFilter(QDir::Dirs | QDir::NoDotAndDotDot);
    dir.setSorting(QDir::Name);
    QStringList names = dir.entryList();
    if (mode == QLatin1String("Short"))
        return names;
    for (QString& name : names)
        name = listed + QLatin1Char('/') + name;
    return names;
}

bool copyFolder(const QString& source, const QString& target, bool overwrite)
{
    QSet<QString> ancestors;
    return copyTree(source, target, overwrite, ancestors);
}
