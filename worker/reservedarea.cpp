#include "worker/reservedarea.h"

#include "host/platform.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

const QString ReservedArea::kStagingFolder = QStringLiteral(".kestrune-staging");
const QString ReservedArea::kPreviousFolder = QStringLiteral(".kestrune-previous");

namespace {

// "_Install_" or "_Removed_" and 32 lower-case hex digits: a name no run has used.
QString uniqueName(const QString& prefix)
{
    return prefix + QUuid::createUuid().toString(QUuid::Id128);
}

bool standsAt(const QString& path)
{
    return platform::isLink(path) || QFileInfo::exists(path);
}

// A staging area that is not to be kept while its leftovers cannot all go yet is set aside under this prefix and
// 32 hex digits, until it is moved into the new one.
const QString kSetAsidePrefix = QStringLiteral(".kestrune-staging-");

const QDir::Filters kEverything = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;

} // namespace

bool ReservedArea::isRealFolder(const QString& path)
{
    return !platform::isLink(path) && QFileInfo(path).isDir();
}

ReservedArea::ReservedArea(QString extensionsFolder)
    : m_extensions(std::move(extensionsFolder))
{
}

QString ReservedArea::path(const QString& name) const
{
    return QStringLiteral("%1/%2").arg(m_extensions, name);
}

QString ReservedArea::previousPath(const QString& name) const
{
    return QStringLiteral("%1/%2/%3").arg(m_extensions, kPreviousFolder, name);
}

bool ReservedArea::recover(Recovery recovery, QString* failedPath)
{
    // Links at the reserved names are not ours to enter.
    for (const QString& reserved : {kStagingFolder, kPreviousFolder}) {
        if (platform::isLink(path(reserved)) && !platform::removeLink(path(reserved))) {
            *failedPath = path(reserved);
            return false;
        }
    }

    // Set aside by a run that stopped before it could move it into the new staging area.
    for (const QString& name : QDir(m_extensions).entryList({kSetAsidePrefix + QLatin1Char('*')}, kEverything)) {
        if (isRealFolder(path(name)))
            discard(path(name));
    }

    const QString staging = path(kStagingFolder);
    if (isRealFolder(staging)) {
        for (const QString& name : QDir(staging).entryList(kEverything))
            platform::removeTree(QStringLiteral("%1/%2").arg(staging, name));
    }

    const QString previous = path(kPreviousFolder);
    const QStringList aside = isRealFolder(previous) ? QDir(previous).entryList(kEverything) : QStringList();
    for (const QString& name : aside) {
        // Swaps are renames, so whatever stands under the name is complete: either the new folder moved in
        // (then the old one goes) or nothing (then the old one comes back). One that can do neither now stays
        // whole for a later run. The installer never moves links there, so one found there goes. Before an
        // uninstall nothing comes back: it would only be removed again.
        const bool restore
            = recovery == Recovery::RestoreMovedAside && !standsAt(path(name)) && !platform::isLink(previousPath(name));
        if (restore) {
            QDir().rename(previousPath(name), path(name));
        } else if (!discard(previousPath(name)) && recovery == Recovery::DiscardMovedAside) {
            *failedPath = previousPath(name);
            return false;
        }
    }
    tidy();
    return true;
}

bool ReservedArea::makeStagingArea()
{
    return makeReservedFolder(kStagingFolder);
}

// Checked (or made) once per run, before anything of the run is in it: a folder of ours that the check would not
// keep (a file system that stores no access rights) is then only remade while it holds leftovers.
bool ReservedArea::makeReservedFolder(const QString& name)
{
    if (m_checked.contains(name) && isRealFolder(path(name)))
        return true;
    if (!platform::makeProtectedFolder(path(name)) && !(name == kStagingFolder && replaceStagingArea()))
        return false;
    m_checked.insert(name);
    return true;
}

// A staging area that is not to be kept, and whose leftovers cannot all go yet (a file held open), is set aside
// whole and moved into a new one, where what is left of it waits like any other leftover.
bool ReservedArea::replaceStagingArea()
{
    const QString staging = path(kStagingFolder);
    const QString aside = path(uniqueName(kSetAsidePrefix));
    if (!isRealFolder(staging) || !QDir().rename(staging, aside))
        return false;
    if (!platform::makeProtectedFolder(staging)) {
        QDir().rename(aside, staging);
        return false;
    }
    m_checked.insert(kStagingFolder);
    moveOut(aside);
    return true;
}

QString ReservedArea::makeTemporaryFolder(QString* failedPath)
{
    if (!makeStagingArea()) {
        *failedPath = path(kStagingFolder);
        return QString();
    }
    const QString name = uniqueName(QStringLiteral("_Install_"));
    // mkdir, not mkpath: it fails when anything already stands under the name.
    if (!QDir(path(kStagingFolder)).mkdir(name)) {
        *failedPath = path(kStagingFolder);
        return QString();
    }
    return QStringLiteral("%1/%2").arg(path(kStagingFolder), name);
}

bool ReservedArea::moveOut(const QString& entry)
{
    // A link is never renamed: Wine renames what a symbolic link leads to instead of the link. Removed where it
    // stands, it goes at once and leaves its target alone.
    if (platform::isLink(entry))
        return platform::removeLink(entry);
    if (!makeStagingArea())
        return false;
    const QString removed = QStringLiteral("%1/%2").arg(path(kStagingFolder), uniqueName("_Removed_"));
    if (!QDir().rename(entry, removed))
        return false;
    platform::removeTree(removed);
    return true;
}

bool ReservedArea::discard(const QString& entry)
{
    return !standsAt(entry) || moveOut(entry);
}

void ReservedArea::tidy()
{
    // Only our own empty folders; Wine's rmdir of a link would remove an empty folder it leads to.
    for (const QString& reserved : {kPreviousFolder, kStagingFolder}) {
        if (isRealFolder(path(reserved)) && QDir(m_extensions).rmdir(reserved))
            m_checked.remove(reserved);
    }
}
