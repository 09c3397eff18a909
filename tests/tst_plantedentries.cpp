#include "jobfixture.h"

#include <QScopeGuard>
#include <QtTest>

#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace testsupport;

namespace {

// The reserved folder being worked on, swapped for a link by its owner in the middle of the job.
QString g_raceExtensions;
QString g_raceReserved;
QString g_raceTarget;
QString g_raceMovedTo;
bool g_raceAttempted = false;
bool g_raceSwapped = false;

// Plays the owner of a reserved folder who waits until the installer is busy in it, then renames it away and
// puts a link to a folder outside in its place. A folder the installer has set aside already is found and
// swapped under its new name; once that has gone into the staging area, the staging area is swapped.
void swapReservedFolder(const QString& = QString())
{
    if (g_raceAttempted)
        return;
    QString folder = g_raceExtensions + "/" + g_raceReserved;
    if (!QFileInfo(folder).isDir() || platform::isLink(folder)) {
        const QStringList setAside
            = QDir(g_raceExtensions).entryList({".kestrune-staging-*"}, QDir::Dirs | QDir::Hidden);
        if (setAside.size() > 1)
            return;
        folder = g_raceExtensions + "/" + (setAside.isEmpty() ? QStringLiteral(".kestrune-staging") : setAside.first());
        if (!QFileInfo(folder).isDir() || platform::isLink(folder))
            return;
    }
    g_raceAttempted = true;
#ifdef Q_OS_WIN
    // Through the system, whose share modes bind it as they would bind another program: a folder the installer
    // holds cannot be renamed (Wine resolves opens relative to a held folder by its path, so a rename by the host,
    // which Windows would refuse, is no case to test there).
    g_raceSwapped = MoveFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(folder).utf16()),
                              reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(g_raceMovedTo).utf16()));
#else
    g_raceSwapped = QDir().rename(folder, g_raceMovedTo);
#endif
    g_raceSwapped = g_raceSwapped && makeLink(g_raceTarget, folder);
}

} // namespace

// What others put in the extensions folder: links, reserved folders swapped for links in the middle of a job, and
// entries planted at the reserved names.
class TestPlantedEntries : public JobFixture
{
    Q_OBJECT
private slots:
    void linksAreNeverFollowed_data();
    void linksAreNeverFollowed();
    void swappedReservedFolderLeadsNowhere_data();
    void swappedReservedFolderLeadsNowhere();
    void plantedEntriesNeverBlock_data();
    void plantedEntriesNeverBlock();
};

void TestPlantedEntries::linksAreNeverFollowed_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("failedPath"); // where the job must fail
    QTest::addColumn<int>("reason"); // and why: a Failure::Reason of a check of ours
    const QString extension = kExtensionName;
    QTest::newRow("install over a link at the extension's name") << "install" << extension << "" << 0;
    // The link is put back as it was; the notice gives the system's reason for the move that failed.
    QTest::newRow("install over a link at the extension's name, failing after it")
        << "install" << extension + "|fails" << installed() << int(Failure::Reason::System);
    QTest::newRow("uninstall of a link at the extension's name") << "uninstall" << extension << "" << 0;
    QTest::newRow("install over a link inside the extension") << "install" << extension + "/linked"
                                                              << "" << 0;
    QTest::newRow("uninstall of a link inside the extension") << "uninstall" << extension + "/linked"
                                                              << "" << 0;
    QTest::newRow("install, link at the staging area") << "install"
                                                       << ".kestrune-staging"
                                                       << "" << 0;
    QTest::newRow("install, link at the moved-aside area") << "install"
                                                           << ".kestrune-previous"
                                                           << "" << 0;
    QTest::newRow("uninstall, link at the staging area") << "uninstall"
                                                         << ".kestrune-staging"
                                                         << "" << 0;
    QTest::newRow("uninstall, link at the moved-aside area") << "uninstall"
                                                             << ".kestrune-previous"
                                                             << "" << 0;
    QTest::newRow("install, link at the lock file") << "install"
                                                    << ".kestrune-lock"
                                                    << "" << 0;
    QTest::newRow("uninstall, link at the lock file") << "uninstall"
                                                      << ".kestrune-lock"
                                                      << "" << 0;
    QTest::newRow("install, temporary folder swapped for a link")
        << "install"
        << "<temporary>" << installed() << int(Failure::Reason::LinkInPlace);
    QTest::newRow("install, extracted folder swapped for a link")
        << "install"
        << "<extension>/js" << installed() << int(Failure::Reason::AlteredFile);
}

// Whatever the installer removes, replaces or moves aside, it never enters a link: the link's target stays
// as it was, byte for byte.
void TestPlantedEntries::linksAreNeverFollowed()
{
    QFETCH(QString, mode);
    QFETCH(QString, link);
    QFETCH(QString, failedPath);
    QFETCH(int, reason);
    // The victim looks like what the installer handles, so following the link would do visible harm.
    const QString victim = base() + "/victim";
    const QString victimExtension = victim + "/Install/Install/" + kExtensionName;
    QVERIFY(QDir().mkpath(victimExtension + "/CSXS"));
    QVERIFY(writeFile(victimExtension + "/CSXS/manifest.xml", "the developer's own"));
    QVERIFY(writeFile(victim + "/work.jsx", "unsaved work"));
    QVERIFY(QDir().mkpath(victim + "/js"));
    const QMap<QString, QByteArray> before = snapshot(victim);

    AInstallThread thread;
    // Made to fail once the link has gone out of the way: the staged folder is gone when it is to be moved in.
    QString unpackedTo;
    if (link.endsWith("|fails")) {
        link.chop(int(strlen("|fails")));
        thread.setExtractedHook([&](const QString& folder) { unpackedTo = folder; });
        thread.setMovedAsideHook([&] {
            const QString staged = unpackedTo + "/Install/Install/" + kExtensionName;
            QVERIFY(QDir().rename(staged, staged + "-gone"));
        });
    }
    if (link.contains('/') || link.startsWith('<') || link.endsWith("-lock"))
        makePreviousInstallation();
    Done swappedIn{true, {}};
    if (link.startsWith('<')) {
        thread.setExtractedHook([&](const QString& temporary) {
            const QString swapped = link == "<temporary>"
                ? temporary
                : temporary + "/Install/Install/" + kExtensionName + link.mid(link.indexOf('/'));
            QDir().rename(swapped, base() + "/moved-away");
            swappedIn = makeLink(link == "<temporary>" ? victim : victim + "/js", swapped);
        });
    } else {
        QVERIFY(QDir().mkpath(QFileInfo(extensions() + "/" + link).path()));
        VERIFY_DONE(makeLink(victim, extensions() + "/" + link));
        QVERIFY(platform::isLink(extensions() + "/" + link));
    }
    const QMap<QString, QByteArray> previous = snapshot(installed());

    const JobResult result = runJob(thread, mode);
    VERIFY_DONE(swappedIn);
    QCOMPARE(snapshot(victim), before);
    const QString failure = mode == "install" ? "Tavrel插件安装失败!\n" : "Tavrel插件卸载失败!\n";
    if (!failedPath.isEmpty()) {
        const QString where = failure + QDir::toNativeSeparators(failedPath) + "\n";
        if (Failure::Reason(reason) == Failure::Reason::System) {
            QCOMPARE(result.notices.size(), 1);
            QVERIFY2(result.notices.first().startsWith(where), qPrintable(result.notices.first()));
        } else {
            QCOMPARE(result.notices, QStringList(where + ownReason(Failure::Reason(reason))));
        }
        QCOMPARE(snapshot(installed()), previous);
        QCOMPARE(platform::isLink(installed()), link == QString(kExtensionName));
    } else if (underWine() && !result.notices.isEmpty()) {
        // Wine cannot remove a symbolic link to a folder: the job says so, names the link, and has changed
        // nothing under the extension's name.
        QCOMPARE(result.notices.size(), 1);
        QVERIFY2(result.notices.first().startsWith(failure), qPrintable(result.notices.first()));
        QVERIFY2(platform::isLink(result.notices.first().section('\n', 1, 1)), qPrintable(result.notices.first()));
        QCOMPARE(snapshot(installed()), previous);
        return;
    } else if (mode == "install") {
        QCOMPARE(result.notices, QStringList());
        QVERIFY(!platform::isLink(installed()));
        QCOMPARE(snapshot(installed()), m_payloadExtension);
    } else {
        QCOMPARE(result.notices, QStringList());
        QCOMPARE(result.progress, QList<int>({0, 100}));
        QVERIFY(!QFileInfo::exists(installed()) && !platform::isLink(installed()));
    }
    // Under Wine the links that could not be removed wait in the staging area.
    if (!underWine())
        QCOMPARE(reservedLeftovers(), QStringList());
}

void TestPlantedEntries::swappedReservedFolderLeadsNowhere_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("reserved");
    QTest::addColumn<QString>("step"); // when the folder is swapped
    QTest::addColumn<bool>("planted"); // made by a user (with rights of their own), or left by an earlier run
    QTest::newRow("staging leftovers before an install, planted") << "install"
                                                                  << ".kestrune-staging"
                                                                  << "removing the first leftover" << true;
    QTest::newRow("staging leftovers before an uninstall, planted") << "uninstall"
                                                                    << ".kestrune-staging"
                                                                    << "removing the first leftover" << true;
    QTest::newRow("moved-aside folders before an install, planted") << "install"
                                                                    << ".kestrune-previous"
                                                                    << "removing the first folder" << true;
    QTest::newRow("moved-aside folders before an uninstall, planted") << "uninstall"
                                                                      << ".kestrune-previous"
                                                                      << "removing the first folder" << true;
#ifndef Q_OS_WIN
    // Where a standard user may rename in the extensions folder (no share modes), even folders of ours.
    QTest::newRow("staging leftovers before an install, left by a run") << "install"
                                                                        << ".kestrune-staging"
                                                                        << "removing the first leftover" << false;
    QTest::newRow("moved-aside folders before an uninstall, left by a run") << "uninstall"
                                                                            << ".kestrune-previous"
                                                                            << "removing the first folder" << false;
    QTest::newRow("moved-aside area during the swap") << "install"
                                                      << ".kestrune-previous"
                                                      << "installed folder moved aside" << false;
#endif
}

// A reserved folder that the installer has looked at and is working in may be renamed away and replaced by a
// link (a junction under Windows) by whoever may rename in the extensions folder. What the installer does
// next in it still happens in the folder it holds: nothing outside the extensions folder is moved or deleted.
void TestPlantedEntries::swappedReservedFolderLeadsNowhere()
{
    QFETCH(QString, mode);
    QFETCH(QString, reserved);
    QFETCH(QString, step);
    QFETCH(bool, planted);
    // Outside: what a link in place of the reserved folder would lead the next steps to, under the same names.
    const QString outside = base() + "/outside";
    const QStringList names{"a", "victim", kExtensionName};
    for (const QString& name : names) {
        QVERIFY(QDir().mkpath(outside + "/" + name + "/inner"));
        QVERIFY(writeFile(outside + "/" + name + "/inner/work.txt", "not the installer's"));
    }
    const QMap<QString, QByteArray> before = snapshot(outside);

    AInstallThread thread;
    const QString folder = extensions() + "/" + reserved;
    if (step == "installed folder moved aside") {
        makePreviousInstallation();
        thread.setMovedAsideHook([] { swapReservedFolder(); });
    } else {
        // Each name is there twice: whichever the installer takes first, the next one would be reached
        // through the link.
        for (const QString& name : names) {
            QVERIFY(QDir().mkpath(folder + "/" + name + "/inner/deeper"));
            QVERIFY(writeFile(folder + "/" + name + "/inner/planted.txt", "planted"));
            // Taken by a newer folder, so that the old one goes.
            if (reserved == ".kestrune-previous")
                QVERIFY(QDir().mkpath(extensions() + "/" + name));
        }
        // Under Windows a folder made as here has inherited rights, never the installer's own.
#ifndef Q_OS_WIN
        if (planted)
            QVERIFY(QFile::setPermissions(folder, QFile::Permissions(0x7777)));
#else
        Q_UNUSED(planted)
#endif
        platform::setRemoveTreeHook(swapReservedFolder);
    }
    g_raceExtensions = extensions();
    g_raceReserved = reserved;
    g_raceTarget = outside;
    g_raceMovedTo = base() + "/moved-away";
    g_raceAttempted = false;
    g_raceSwapped = false;
    const JobResult result = runJob(thread, mode);
    platform::setRemoveTreeHook(nullptr);
    QVERIFY2(g_raceAttempted, "the folder was never swapped");
#ifdef Q_OS_WIN
    // Held without FILE_SHARE_DELETE, the folder cannot be renamed at all.
    QVERIFY(!g_raceSwapped);
#else
    QVERIFY(g_raceSwapped);
#endif
    QCOMPARE(snapshot(outside), before);
    QVERIFY(result.finished);
    VERIFY_DONE(removeTestTree(folder));
}

void TestPlantedEntries::plantedEntriesNeverBlock_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("name"); // where in the extensions folder
    QTest::addColumn<QString>("planted");
    const QString lock = platform::FolderLock::kLockFile;
    const QString staging = ".kestrune-staging";
    const QString previous = ".kestrune-previous";
    for (const QString mode : {"install", "uninstall"}) {
        auto row = [&](const QString& what, const QString& name, const QString& planted) {
            QTest::newRow(qPrintable(mode + ", " + what)) << mode << name << planted;
        };
        row("lock file of another", lock, "file");
        row("lock folder", lock, "folder");
        row("lock file held by its planter", lock, "held");
        row("staging file", staging, "file");
        row("moved-aside area with folders of another", previous, "previous");
#ifndef Q_OS_WIN
        row("lock FIFO", lock, "fifo");
        row("staging FIFO", staging, "fifo");
        row("staging folder of another user", staging, "other user");
#endif
        for (const QString& reserved : {lock, staging, previous})
            row("look-alike of " + reserved, QString(reserved).replace('k', QChar(0x212A)), "look-alike");
    }
}

// Whatever a user planted at the installer's reserved names (the lock file's included) is set aside whole and made
// anew: the job goes through, nothing planted ends up in the extensions folder, and nothing outside it changes.
// Only what its planter still holds open without sharing its deletion stops a job, and only until let go.
void TestPlantedEntries::plantedEntriesNeverBlock()
{
    QFETCH(QString, mode);
    QFETCH(QString, name);
    QFETCH(QString, planted);
    const QString outside = base() + "/outside";
    QVERIFY(QDir().mkpath(outside + "/inner"));
    QVERIFY(writeFile(outside + "/inner/work.txt", "not the installer's"));
    const QMap<QString, QByteArray> before = snapshot(outside);
    makePreviousInstallation();
    const QString at = extensions() + "/" + name;
    if (planted == "file" || planted == "held") {
        QVERIFY(writeFile(at, "planted"));
    } else if (planted == "folder" || planted == "look-alike") {
        if (!QDir().mkpath(at + "/" + kExtensionName)
            || !QDir(extensions()).entryList(QDir::Dirs | QDir::Hidden).contains(name))
            QSKIP("The file system cannot store the name");
        QVERIFY(writeFile(at + "/" + kExtensionName + "/planted.js", "planted"));
    } else if (planted == "previous") {
        for (const QString& folder : {QString(kExtensionName), QStringLiteral("Planted")}) {
            QVERIFY(QDir().mkpath(at + "/" + folder + "/CSXS"));
            QVERIFY(writeFile(at + "/" + folder + "/CSXS/manifest.xml", "planted"));
        }
    }
#ifdef Q_OS_WIN
    // As its planter would hold it: without sharing its deletion.
    platform::OwnedHandle held;
    if (planted == "held") {
        held = owned(CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(at).utf16()), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
        QVERIFY(held.isOpen());
    }
    const bool blocks = planted == "held";
#else
    const QByteArray native = QFile::encodeName(at);
    if (planted == "fifo")
        QVERIFY(::mkfifo(native.constData(), 0666) == 0);
    if (planted == "previous")
        QVERIFY(QFile::setPermissions(at, QFile::Permissions(0x7777)));
    if (planted == "other user") {
        QVERIFY(QDir().mkpath(at + "/" + kExtensionName));
        QVERIFY(writeFile(at + "/" + kExtensionName + "/planted.js", "planted"));
        if (::geteuid() != 0)
            QSKIP("Needs root to give the folder to another user");
        QVERIFY(::chown(native.constData(), 65534, 65534) == 0);
        QVERIFY(::chmod(native.constData(), 0755) == 0);
    }
    // A lock on the file itself does not keep it from being renamed.
    platform::OwnedHandle held;
    if (planted == "held") {
        QVERIFY(::chmod(native.constData(), 0644) == 0);
        held.reset(::open(native.constData(), O_RDONLY | O_CLOEXEC));
        QVERIFY(held.isOpen() && ::flock(int(held.get()), LOCK_EX | LOCK_NB) == 0);
    }
    const bool blocks = false;
#endif
    const bool kept = planted == "look-alike";
    const QMap<QString, QByteArray> lookAlike = kept ? snapshot(at) : QMap<QString, QByteArray>();

    AInstallThread thread;
    JobResult result = runJob(thread, mode);
    const QString failure = mode == "install" ? "Tavrel插件安装失败!\n" : "Tavrel插件卸载失败!\n";
    if (blocks) {
        // Wine reports this process's user as the owner of every file, so there the planter cannot be told from
        // another installer.
        QCOMPARE(result.notices,
                 QStringList(underWine() ? QStringLiteral("安装正在执行，请等待执行完毕!")
                                         : failure + QDir::toNativeSeparators(at)));
        held.reset();
        result = runJob(thread, mode);
    }
    QCOMPARE(result.notices, QStringList());
    QCOMPARE(result.progress.last(), 100);
    if (mode == "install")
        QCOMPARE(snapshot(installed()), m_payloadExtension);
    else
        QVERIFY(!QFileInfo::exists(installed()));
    QStringList expected;
    if (kept)
        expected << name;
    if (mode == "install")
        expected << kExtensionName;
    QStringList found
        = QDir(extensions()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
#ifdef Q_OS_WIN
    found.removeAll(platform::FolderLock::kLockFile);
#endif
    QCOMPARE(found, expected);
    if (kept)
        QCOMPARE(snapshot(at), lookAlike);
    QCOMPARE(snapshot(outside), before);
}

QTEST_GUILESS_MAIN(TestPlantedEntries)
#include "tst_plantedentries.moc"
