#include "jobfixture.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <cstring>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace testsupport;

namespace {

// Codes the system gives on both platforms for the same fault.
#ifdef Q_OS_WIN
constexpr quint32 kNotFound = ERROR_FILE_NOT_FOUND;
#else
constexpr quint32 kNotFound = ENOENT;
#endif

} // namespace

class TestAInstallThread : public JobFixture
{
    Q_OBJECT
private slots:
    void jobProgress_data();
    void jobProgress();
    void installReplacesExtension();
    void installWithoutSourceRoot_data();
    void installWithoutSourceRoot();
    void installUsesFirstTopFolderAndOnlyFolders();
    void installSkipsRecord_data();
    void installSkipsRecord();
    void installFailureStopsJob_data();
    void installFailureStopsJob();
    void temporaryFolderIsInStagingArea();
    void heldOldFolderNeverBlocks();
    void installFaultMatrix_data();
    void installFaultMatrix();
    void extractionFailureIsReported_data();
    void extractionFailureIsReported();
    void writeLimitStopsInstall();
    void linksAreNeverFollowed_data();
    void linksAreNeverFollowed();
    void swappedReservedFolderLeadsNowhere_data();
    void swappedReservedFolderLeadsNowhere();
    void plantedEntriesNeverBlock_data();
    void plantedEntriesNeverBlock();
    void oneJobAtATime_data();
    void oneJobAtATime();
    void secondProcessChangesNothing();
    void unknownExtensionsFolderInstallsNothing_data();
    void unknownExtensionsFolderInstallsNothing();
    void killedInstallRecovers_data();
    void killedInstallRecovers();
    void uninstallRemovesOnlyNamedFolders_data();
    void uninstallRemovesOnlyNamedFolders();
    void uninstallIsAllOrNothing();
    void uninstallThatCannotMoveChangesNothing();
    void uninstallRecoversFirst();
    void uninstallWithoutExtensionsFolder_data();
    void uninstallWithoutExtensionsFolder();
    void commonFilesOutsideCodePage();
    void uninstalledExtensionNeverComesBack();
    void fileHeldByHost_data();
    void fileHeldByHost();
    void faultsSayWhy_data();
    void faultsSayWhy();
    void otherModesRunNothing_data();
    void otherModesRunNothing();
    void stopRequestDoesNotShortenJob();
    void sameObjectRunsEveryJob();
    void destructorWritesDebugLine();

private:
    void makeLockedInstallation();
    void releaseLockedInstallation();
    QList<QPair<QString, QByteArray>> payloadEntries();
    void useCatalogueOf(int records);
};

// An installation holding a folder whose file an ordinary user cannot delete; the folders around it are
// open to every user, so only that file resists.
void TestAInstallThread::makeLockedInstallation()
{
    QVERIFY(QDir().mkpath(installed() + "/locked"));
    QVERIFY(writeFile(installed() + "/locked/held.js", "held"));
    QVERIFY(QFile::setPermissions(installed() + "/locked",
                                  QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    QVERIFY(QFile::setPermissions(extensions(), QFile::Permissions(0x7777)));
    QVERIFY(QFile::setPermissions(installed(), QFile::Permissions(0x7777)));
}

// Lets every copy of the locked folder go again, wherever the installer has moved it.
void TestAInstallThread::releaseLockedInstallation()
{
    QDirIterator it(extensions(), {"locked"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        QVERIFY(QFile::setPermissions(it.next(), QFile::Permissions(0x7777)));
}

// The built-in payload's entries, folders first, to build altered archives from.
QList<QPair<QString, QByteArray>> TestAInstallThread::payloadEntries()
{
    QTemporaryDir unpacked;
    if (!unpacked.isValid() || !extractArchive(payloadArchivePath(), unpacked.path()))
        return {};
    QList<QPair<QString, QByteArray>> entries;
    const QMap<QString, QByteArray> tree = snapshot(unpacked.path());
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (it.key().endsWith('/'))
            entries.append({it.key(), {}});
    }
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (!it.key().endsWith('/'))
            entries.append({it.key(), it.value()});
    }
    return entries;
}

void TestAInstallThread::useCatalogueOf(int records)
{
    const PluginRecord builtIn = resetCatalogue()->first();
    catalogue()->clear();
    for (int i = 0; i < records; ++i)
        catalogue()->append(builtIn);
}

void TestAInstallThread::jobProgress_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("records");
    QTest::addColumn<QList<int>>("expected");
    QTest::newRow("install, 0 records") << "install" << 0 << QList<int>{10, 100};
    QTest::newRow("install, 1 record") << "install" << 1 << QList<int>{10, 0, 100};
    QTest::newRow("install, 3 records") << "install" << 3 << QList<int>{10, 0, 30, 60, 100};
    QTest::newRow("install, 7 records") << "install" << 7 << QList<int>{10, 0, 12, 25, 38, 51, 64, 77, 100};
    QTest::newRow("uninstall, 0 records") << "uninstall" << 0 << QList<int>{100};
    QTest::newRow("uninstall, 1 record") << "uninstall" << 1 << QList<int>{0, 100};
    QTest::newRow("uninstall, 3 records") << "uninstall" << 3 << QList<int>{0, 33, 66, 100};
    QTest::newRow("uninstall, 7 records") << "uninstall" << 7 << QList<int>{0, 14, 28, 42, 57, 71, 85, 100};
}

// Every record names the built-in extension: with any record an install puts it in place and an uninstall
// takes it away; with none, neither touches it.
void TestAInstallThread::jobProgress()
{
    QFETCH(QString, mode);
    QFETCH(int, records);
    QFETCH(QList<int>, expected);
    const bool install = mode == "install";
    if (!install)
        QVERIFY(QDir().mkpath(installed()));
    useCatalogueOf(records);
    AInstallThread thread;
    const JobResult result = runJob(thread, mode);
    // The notice first: a job that failed says why.
    QCOMPARE(result.notices, QStringList());
    QCOMPARE(result.progress, expected);
    QCOMPARE(QFileInfo::exists(installed()), install == (records > 0));
    QCOMPARE(temporaryLeftovers(), QStringList());
}

void TestAInstallThread::installReplacesExtension()
{
    QVERIFY(QDir().mkpath(installed() + "/old-folder"));
    QVERIFY(writeFile(installed() + "/old-file.js", "stale"));
    QVERIFY(writeFile(installed() + "/CSXS/manifest.xml", "stale") || QDir().mkpath(installed() + "/CSXS"));
    QVERIFY(writeFile(extensions() + "/OtherExtension", "untouched"));

    AInstallThread thread;
    const JobResult result = runJob(thread, "install");
    QCOMPARE(result.progress, QList<int>({10, 0, 100}));
    QCOMPARE(result.notices, QStringList());
    QCOMPARE(snapshot(installed()), m_payloadExtension);
    QCOMPARE(readFile(extensions() + "/OtherExtension"), QByteArray("untouched"));
    QCOMPARE(temporaryLeftovers(), QStringList());
}

void TestAInstallThread::installWithoutSourceRoot_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("reason");
    QTest::newRow("only files at the top") << "files-only.zip" << ownReason(Failure::Reason::DamagedArchive);
    QTest::newRow("missing archive") << "missing.zip" << systemText(kNotFound);
    QTest::newRow("not a zip archive") << "not-a-zip.zip" << ownReason(Failure::Reason::DamagedArchive);
}

void TestAInstallThread::installWithoutSourceRoot()
{
    QFETCH(QString, payload);
    QFETCH(QString, reason);
    archive("files-only.zip", {{"readme.txt", "a"}, {"Install", "not a folder"}});
    QVERIFY(writeFile(m_home.filePath("archives/not-a-zip.zip"), "PK but not really"));

    AInstallThread thread;
    thread.setPayloadPath(m_home.filePath("archives/" + payload));
    const JobResult result = runJob(thread, "install");
    QCOMPARE(result.progress, QList<int>({10}));
    QCOMPARE(result.notices, QStringList("安装文件错误!\n" + reason));
    QVERIFY(madeFolderRemoved(extensions()));
    QCOMPARE(temporaryLeftovers(), QStringList());
}

void TestAInstallThread::installUsesFirstTopFolderAndOnlyFolders()
{
    AInstallThread thread;
    thread.setPayloadPath(archive("two-tops.zip",
                                  {{"B/", {}},
                                   {"B/Install/", {}},
                                   {"B/Install/FromB/", {}},
                                   {"B/Install/FromB/b.txt", "b"},
                                   {"A/", {}},
                                   {"A/Install/", {}},
                                   {"A/Install/FromA/", {}},
                                   {"A/Install/FromA/empty/", {}},
                                   {"A/Install/FromA/a.txt", "a"},
                                   {"A/Install/loose-file.txt", "not installed"}}));
    const JobResult result = runJob(thread, "install");
    QCOMPARE(result.progress, QList<int>({10, 0, 100}));
    QCOMPARE(snapshot(extensions()),
             (QMap<QString, QByteArray>{{"FromA/", {}}, {"FromA/a.txt", "a"}, {"FromA/empty/", {}}}));
    QCOMPARE(temporaryLeftovers(), QStringList());
}

void TestAInstallThread::installSkipsRecord_data()
{
    QTest::addColumn<QByteArray>("packageFolder");
    QTest::addColumn<bool>("selected");
    QTest::newRow("not selected") << QByteArray("Install") << false;
    QTest::newRow("package folder differs in case") << QByteArray("install") << true;
    QTest::newRow("package folder missing") << QByteArray("Elsewhere") << true;
}

void TestAInstallThread::installSkipsRecord()
{
    QFETCH(QByteArray, packageFolder);
    QFETCH(bool, selected);
    PluginRecord& record = catalogue()->first();
    record.packageFolder = packageFolder;
    record.installSelected = selected;

    AInstallThread thread;
    const JobResult result = runJob(thread, "install");
    QCOMPARE(result.progress, QList<int>({10, 0, 100}));
    // Nothing qualified, so not even the extensions folder is created.
    QVERIFY(madeFolderRemoved(extensions()));
    QCOMPARE(temporaryLeftovers(), QStringList());
}

void TestAInstallThread::installFailureStopsJob_data()
{
    QTest::addColumn<QString>("blocker");
    QTest::addColumn<QString>("failedPath");
    QTest::addColumn<QList<int>>("progress");
    QTest::newRow("file where the extension goes") << installed() << installed() << QList<int>{10};
    // Before the extensions folder is there, not even the temporary folder can be made.
    QTest::newRow("file where the extensions folder goes") << extensions() << extensions() << QList<int>{};
    QTest::newRow("file where a parent goes") << base() << extensions() << QList<int>{};
}

void TestAInstallThread::installFailureStopsJob()
{
    QFETCH(QString, blocker);
    QFETCH(QString, failedPath);
    QFETCH(QList<int>, progress);
    QVERIFY(QDir().mkpath(QFileInfo(blocker).path()));
    QVERIFY(writeFile(blocker, "in the way"));

    AInstallThread thread;
    const JobResult result = runJob(thread, "install");
    QCOMPARE(result.progress, progress);
    // A file where a folder must be is a check of ours on both platforms.
    QCOMPARE(result.notices, QStringList(installFailure(failedPath, ownReason(Failure::Reason::NotAFolder))));
    QCOMPARE(readFile(blocker), QByteArray("in the way"));
    QCOMPARE(temporaryLeftovers(), QStringList());
}

// The payload is unpacked where only the installer works: next to the extensions, never in the user's
// temporary folder, which the user's other programs can write.
void TestAInstallThread::temporaryFolderIsInStagingArea()
{
    AInstallThread thread;
    QString temporary;
    bool userTemporaryUntouched = false;
    thread.setExtractedHook([&](const QString& folder) {
        temporary = folder;
        userTemporaryUntouched = temporaryLeftovers().isEmpty();
    });
    QCOMPARE(runJob(thread, "install").progress, QList<int>({10, 0, 100}));
    QVERIFY(userTemporaryUntouched);
    const QString prefix = extensions() + "/.kestrune-staging/_Install_";
    const QString id = temporary.mid(prefix.size());
    QVERIFY2(temporary.startsWith(prefix) && id.size() == 32
                 && std::all_of(id.cbegin(), id.cend(), [](QChar c) { return c.isDigit() || (c >= 'a' && c <= 'f'); }),
             qPrintable(temporary));
    QVERIFY(!QFileInfo::exists(temporary));
    QCOMPARE(reservedLeftovers(), QStringList());
    QCOMPARE(snapshot(installed()), m_payloadExtension);
}

// An old folder that cannot be deleted after the swap (a host holding one of its files) leaves the host's
// sight and never makes a later run fail; a run after it has been let go removes it.
void TestAInstallThread::heldOldFolderNeverBlocks()
{
#ifdef Q_OS_WIN
    QSKIP("Needs POSIX folder permissions");
#else
    makeLockedInstallation();
    for (int run = 0; run < 2; ++run) {
        Unprivileged asUser;
        AInstallThread thread;
        const JobResult result = runJob(thread, "install");
        QCOMPARE(result.progress, QList<int>({10, 0, 100}));
        QCOMPARE(result.notices, QStringList());
    }
    QCOMPARE(snapshot(installed()), m_payloadExtension);
    QCOMPARE(reservedLeftovers(), QStringList(".kestrune-staging"));
    QDirIterator held(extensions() + "/.kestrune-staging", {"held.js"}, QDir::Files, QDirIterator::Subdirectories);
    QVERIFY(held.hasNext());
    QCOMPARE(readFile(held.next()), QByteArray("held"));

    releaseLockedInstallation();
    AInstallThread thread;
    QCOMPARE(runJob(thread, "install").progress, QList<int>({10, 0, 100}));
    QCOMPARE(reservedLeftovers(), QStringList());
    QCOMPARE(snapshot(installed()), m_payloadExtension);
#endif
}

void TestAInstallThread::installFaultMatrix_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("failedPath");
    QTest::addColumn<int>("reason"); // a Failure::Reason: each of these faults is found by a check of ours
    const int altered = int(Failure::Reason::AlteredFile);
    // The temporary folder lives in the staging area: blocking it stops the job before extraction.
    QTest::newRow("extracted file edited") << "edit" << installed() << altered;
    QTest::newRow("extracted file added") << "add" << installed() << altered;
    QTest::newRow("extracted file removed") << "remove" << installed() << altered;
    QTest::newRow("extracted folder added") << "mkdir" << installed() << altered;
    QTest::newRow("damaged payload") << "damage" << installed() << int(Failure::Reason::DamagedArchive);
}

// Each fault must end in the failure notice with the previous installation intact, byte for byte, and
// nothing of the attempt left behind.
void TestAInstallThread::installFaultMatrix()
{
    QFETCH(QString, fault);
    QFETCH(QString, failedPath);
    QFETCH(int, reason);
    makePreviousInstallation();
    const QMap<QString, QByteArray> previous = snapshot(installed());

    AInstallThread thread;
    if (fault == "damage")
        thread.setPayloadPath(damagedPayload());
    thread.setExtractedHook([fault](const QString& temporary) {
        const QString extension = temporary + "/Install/Install/" + kExtensionName;
        if (fault == "edit")
            writeFile(extension + "/js/panel.js", "alert('planted');");
        else if (fault == "add")
            writeFile(extension + "/js/planted.js", "alert('planted');");
        else if (fault == "remove")
            QFile::remove(extension + "/css/theme.css");
        else if (fault == "mkdir")
            QDir(extension).mkdir("planted");
    });

    const JobResult result = runJob(thread, "install");
    QCOMPARE(result.progress, QList<int>({10}));
    QCOMPARE(result.notices, QStringList(installFailure(failedPath, ownReason(Failure::Reason(reason)))));
    QCOMPARE(snapshot(installed()), previous);
    QCOMPARE(temporaryLeftovers(), QStringList());
    QCOMPARE(reservedLeftovers(), QStringList());
}

void TestAInstallThread::extractionFailureIsReported_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("failedPath");
    QTest::newRow("entry that climbs out") << "x/../../escape.txt" << extensions();
    QTest::newRow("entry with a drive") << "Z:/outside.txt" << extensions();
    QTest::newRow("file beside a folder of its name")
        << QStringLiteral("Install/Install/%1/js").arg(kExtensionName) << installed();
}

// An archive that extraction refuses in part never ends in the completion notice, and nothing of it is
// written outside the temporary folder.
void TestAInstallThread::extractionFailureIsReported()
{
    QFETCH(QString, entry);
    QFETCH(QString, failedPath);
    makePreviousInstallation();
    const QMap<QString, QByteArray> previous = snapshot(installed());
    QList<QPair<QString, QByteArray>> entries = payloadEntries();
    QVERIFY(!entries.isEmpty());
    entries.append({entry, "planted"});

    AInstallThread thread;
    thread.setPayloadPath(archive("refused.zip", entries));
    const JobResult result = runJob(thread, "install");
    QCOMPARE(result.progress, QList<int>({10}));
    QCOMPARE(result.notices, QStringList(installFailure(failedPath, ownReason(Failure::Reason::DamagedArchive))));
    QCOMPARE(snapshot(installed()), previous);
    QCOMPARE(reservedLeftovers(), QStringList());
    QDirIterator planted(m_home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (planted.hasNext())
        QVERIFY2(readFile(planted.next()) != "planted", qPrintable(planted.filePath()));
}

void TestAInstallThread::writeLimitStopsInstall()
{
#if !defined(KESTRUNE_INSTALL_CHILD) || defined(Q_OS_WIN)
    QSKIP("Needs POSIX resource limits");
#else
    makePreviousInstallation();
    const QMap<QString, QByteArray> previous = snapshot(installed());
    const QString payload = largePayload(4, 3 << 20);

    QProcess child;
    child.start(KESTRUNE_INSTALL_CHILD, {payload, QString::number(1 << 20)});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), 0);
    const QString output = QString::fromLocal8Bit(child.readAllStandardOutput());
    // The system's refusal, for the file that went past the limit.
    QCOMPARE(output, "progress 10\nnotice " + installFailure(installed(), systemText(EFBIG)).replace('\n', '|') + "\n");
    QCOMPARE(snapshot(installed()), previous);
    QCOMPARE(reservedLeftovers(), QStringList());
    QCOMPARE(temporaryLeftovers(), QStringList());
#endif
}

void TestAInstallThread::linksAreNeverFollowed_data()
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
void TestAInstallThread::linksAreNeverFollowed()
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
    if (link.startsWith('<')) {
        thread.setExtractedHook([&](const QString& temporary) {
            const QString swapped = link == "<temporary>"
                ? temporary
                : temporary + "/Install/Install/" + kExtensionName + link.mid(link.indexOf('/'));
            QDir().rename(swapped, base() + "/moved-away");
            makeLink(link == "<temporary>" ? victim : victim + "/js", swapped);
        });
    } else {
        QVERIFY(QDir().mkpath(QFileInfo(extensions() + "/" + link).path()));
        QVERIFY(makeLink(victim, extensions() + "/" + link));
        QVERIFY(platform::isLink(extensions() + "/" + link));
    }
    const QMap<QString, QByteArray> previous = snapshot(installed());

    const JobResult result = runJob(thread, mode);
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

void TestAInstallThread::swappedReservedFolderLeadsNowhere_data()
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
void TestAInstallThread::swappedReservedFolderLeadsNowhere()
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
    removeTestTree(folder);
}

void TestAInstallThread::plantedEntriesNeverBlock_data()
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
void TestAInstallThread::plantedEntriesNeverBlock()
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
    HANDLE held = INVALID_HANDLE_VALUE;
    if (planted == "held") {
        held = CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(at).utf16()), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        QVERIFY(held != INVALID_HANDLE_VALUE);
    }
    auto letGo = [&] {
        if (held != INVALID_HANDLE_VALUE)
            CloseHandle(held);
        held = INVALID_HANDLE_VALUE;
    };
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
    int held = -1;
    if (planted == "held") {
        QVERIFY(::chmod(native.constData(), 0644) == 0);
        held = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) == 0);
    }
    auto letGo = [&] {
        if (held >= 0)
            ::close(held);
        held = -1;
    };
    const bool blocks = false;
#endif
    const auto release = qScopeGuard(letGo);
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
        letGo();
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

void TestAInstallThread::oneJobAtATime_data()
{
    addModeRows();
}

// While another installer holds the extensions folder, a job shows the busy notice and changes nothing.
void TestAInstallThread::oneJobAtATime()
{
    QFETCH(QString, mode);
    makePreviousInstallation();
    {
        LockHolder other(extensions());
        QVERIFY(other.isLocked());
        const QMap<QString, QByteArray> before = snapshot(base());
        AInstallThread thread;
        const JobResult result = runJob(thread, mode);
        QCOMPARE(result.progress, QList<int>());
        QCOMPARE(result.notices, QStringList("安装正在执行，请等待执行完毕!"));
        QCOMPARE(snapshot(base()), before);
    }
    AInstallThread thread;
    const JobResult result = runJob(thread, mode);
    QCOMPARE(result.notices, QStringList());
    QVERIFY(!result.progress.isEmpty());
    QCOMPARE(result.progress.last(), 100);
}

// The same across processes: the job in a process of its own, while this one holds the lock.
void TestAInstallThread::secondProcessChangesNothing()
{
#ifndef KESTRUNE_INSTALL_CHILD
    QSKIP("Needs the child program");
#else
    makePreviousInstallation();
    QProcess child;
    {
        LockHolder other(extensions());
        QVERIFY(other.isLocked());
        const QMap<QString, QByteArray> before = snapshot(base());
        child.start(KESTRUNE_INSTALL_CHILD, {payloadArchivePath()});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(child.readAllStandardOutput()).remove('\r'),
                 QStringLiteral("notice 安装正在执行，请等待执行完毕!\n"));
        QCOMPARE(snapshot(base()), before);
    }
    child.start(KESTRUNE_INSTALL_CHILD, {payloadArchivePath()});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(QString::fromLocal8Bit(child.readAllStandardOutput()).remove('\r'),
             QStringLiteral("progress 10\nprogress 0\nprogress 100\n"));
    QCOMPARE(snapshot(installed()), m_payloadExtension);
#endif
}

void TestAInstallThread::unknownExtensionsFolderInstallsNothing_data()
{
    QTest::addColumn<QString>("dataFolder");
    QTest::newRow("relative") << "relative/data";
    // Cut to the path buffer's size, the path would name another folder.
    QTest::newRow("too long") << m_home.filePath(QString(240, 'a') + "/" + QString(240, 'b'));
}

// Where the system cannot say where Common Files is, nothing may be installed anywhere else.
void TestAInstallThread::unknownExtensionsFolderInstallsNothing()
{
#if !defined(KESTRUNE_INSTALL_CHILD) || defined(Q_OS_WIN)
    QSKIP("The shell's answer cannot be changed under Wine; the child's data folder can");
#else
    QFETCH(QString, dataFolder);
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", dataFolder);
    child.setProcessEnvironment(environment);
    child.setWorkingDirectory(scratch.path());
    child.start(KESTRUNE_INSTALL_CHILD, {payloadArchivePath()});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(QString::fromLocal8Bit(child.readAllStandardOutput()),
             "notice Tavrel插件安装失败!|%CommonProgramFiles%\\Adobe\\CEP\\extensions|"
                 + ownReason(Failure::Reason::UnknownFolder) + "\n");
    QCOMPARE(snapshot(scratch.path()), (QMap<QString, QByteArray>()));
    QVERIFY(!QFileInfo::exists(m_home.filePath(QString(240, 'a'))));
#endif
}

void TestAInstallThread::killedInstallRecovers_data()
{
    QTest::addColumn<QString>("phase");
    // Where the child cannot stop by itself, the test watches the extensions folder for the phase and kills
    // the child the moment it shows.
    QTest::addColumn<bool>("childStops");
    QTest::newRow("temporary folder made") << "temporary-folder" << true;
    QTest::newRow("unpacking") << "unpacking" << false;
    QTest::newRow("unpacked, not yet checked") << "unpacked" << true;
    QTest::newRow("old folder moved aside, new one not yet in") << "moved-aside" << true;
    QTest::newRow("new folder in, old one being deleted") << "deleting-old" << false;
    QTest::newRow("new folder in, temporary folder not yet removed") << "installed" << true;
}

// Whenever the process dies, the extension under its name is whole: the old one, the new one or, between
// the two renames of the swap, none, with the old one whole beside it. The next install completes and
// leaves nothing of the interrupted one behind, its temporary folder included.
void TestAInstallThread::killedInstallRecovers()
{
#ifndef KESTRUNE_INSTALL_CHILD
    QSKIP("Needs a child process to kill");
#else
    QFETCH(QString, phase);
    QFETCH(bool, childStops);
    // Large enough that unpacking takes a while to catch.
    static const QString payload = largePayload(400, 160 << 10);
    static QMap<QString, QByteArray> fresh;
    if (fresh.isEmpty())
        fresh = extensionTree(payload, kExtensionName);
    QVERIFY(!fresh.isEmpty());
    makePreviousInstallation();
    if (phase == "deleting-old") {
        // Enough files that deleting the old folder takes a while to catch.
        for (int i = 0; i < 3000; ++i) {
            const QString folder = installed() + QStringLiteral("/many/%1").arg(i % 30);
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(writeFile(folder + QStringLiteral("/%1.js").arg(i), "old"));
        }
    }
    const QMap<QString, QByteArray> previous = snapshot(installed());
    const QDir staging(extensions() + "/.kestrune-staging");
    const QDir::Filters hiddenFolders = QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot;
    auto temporaryFolders = [&] { return staging.entryList({"_Install_*"}, hiddenFolders); };
    auto fileCount = [](const QMap<QString, QByteArray>& tree) {
        return int(
            std::count_if(tree.keyBegin(), tree.keyEnd(), [](const QString& key) { return !key.endsWith('/'); }));
    };

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (childStops)
        environment.insert("INSTALL_CHILD_STOP_AT", phase);
    child.setProcessEnvironment(environment);
    child.start(KESTRUNE_INSTALL_CHILD, {payload});
    QVERIFY(child.waitForStarted());
    QDeadlineTimer deadline(60000);
    bool reached = false;
    if (childStops) {
        QByteArray output;
        while (!reached && child.waitForReadyRead(int(deadline.remainingTime()))) {
            output += child.readAllStandardOutput();
            reached = output.contains("stopped " + phase.toLatin1());
        }
    } else {
        while (!reached && !child.waitForFinished(0) && !deadline.hasExpired()) {
            if (phase == "unpacking")
                reached
                    = QDirIterator(staging.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories).hasNext();
            else
                reached = !staging.entryList({"_Removed_*"}, hiddenFolders).isEmpty();
            if (!reached)
                QThread::usleep(200);
        }
    }
    child.kill();
    QVERIFY(child.waitForFinished());
    QVERIFY2(reached, qPrintable("the child never reached " + phase));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    // The kill came in the phase: what it left shows that phase, not a later one.
    const QString aside = extensions() + "/.kestrune-previous/" + kExtensionName;
    const QStringList temporary = temporaryFolders();
    const QString unpacked
        = temporary.isEmpty() ? QString() : staging.filePath(temporary.first() + "/Install/Install/" + kExtensionName);
    if (phase == "temporary-folder") {
        QCOMPARE(temporary.size(), 1);
        QVERIFY(QDir(staging.filePath(temporary.first())).isEmpty());
    } else if (phase == "unpacking") {
        QCOMPARE(temporary.size(), 1);
        const int files = fileCount(snapshot(staging.filePath(temporary.first())));
        QVERIFY2(files > 0 && files < fileCount(fresh), qPrintable(QString::number(files)));
    } else if (phase == "unpacked") {
        QCOMPARE(snapshot(unpacked), fresh);
    } else if (phase == "moved-aside") {
        QCOMPARE(snapshot(unpacked), fresh);
        QCOMPARE(snapshot(aside), previous);
    } else if (phase == "deleting-old") {
        QVERIFY(!staging.entryList({"_Removed_*"}, hiddenFolders).isEmpty());
    } else {
        QCOMPARE(temporary.size(), 1);
    }
    // The whole extension that was there when the process died; between the renames it stands aside.
    const QMap<QString, QByteArray>& whole = phase == "deleting-old" || phase == "installed" ? fresh : previous;
    if (phase == "moved-aside")
        QVERIFY(!QFileInfo::exists(installed()));
    else
        QCOMPARE(snapshot(installed()), whole);

    // The next run has that extension whole under its name again before it unpacks anything.
    AInstallThread thread;
    thread.setPayloadPath(payload);
    QMap<QString, QByteArray> recovered;
    thread.setExtractedHook([&](const QString&) { recovered = snapshot(installed()); });
    const JobResult result = runJob(thread, "install");
    // Wine keeps no owner, so no moved-aside area there is found to be ours, and nothing comes back from one.
    if (underWine() && phase == "moved-aside")
        QCOMPARE(recovered, (QMap<QString, QByteArray>()));
    else
        QCOMPARE(recovered, whole);
    QCOMPARE(result.progress, QList<int>({10, 0, 100}));
    QCOMPARE(result.notices, QStringList());
    QCOMPARE(snapshot(installed()), fresh);
    QCOMPARE(reservedLeftovers(), QStringList());
    QCOMPARE(temporaryLeftovers(), QStringList());
#endif
}

void TestAInstallThread::uninstallRemovesOnlyNamedFolders_data()
{
    QTest::addColumn<QByteArray>("installedFolders");
    QTest::addColumn<QStringList>("removed");
    QTest::newRow("built-in") << QByteArray("TavrelPlugins8801") << QStringList{"TavrelPlugins8801/"};
    QTest::newRow("two names, first missing") << QByteArray("Missing;Second") << QStringList{"Second/"};
    QTest::newRow("two names") << QByteArray("TavrelPlugins8801;Second")
                               << QStringList{"TavrelPlugins8801/", "Second/"};
    QTest::newRow("names that reach beyond one folder")
        << QByteArray(";.;..;../..;Second/..;..\\x;/;TavrelPlugins8801;") << QStringList{"TavrelPlugins8801/"};
    QTest::newRow("empty") << QByteArray() << QStringList();
}

void TestAInstallThread::uninstallRemovesOnlyNamedFolders()
{
    QFETCH(QByteArray, installedFolders);
    QFETCH(QStringList, removed);
    QVERIFY(QDir().mkpath(installed() + "/nested/deeper"));
    QVERIFY(writeFile(installed() + "/nested/deeper/readonly.txt", "r"));
    QVERIFY(QFile::setPermissions(installed() + "/nested/deeper/readonly.txt", QFile::ReadOwner));
    QVERIFY(QDir().mkpath(extensions() + "/Second"));
    QVERIFY(QDir().mkpath(extensions() + "/Unrelated"));
#ifndef Q_OS_WIN
    QVERIFY(writeFile(extensions() + "/..\\x", "odd name"));
#endif
    QVERIFY(writeFile(base() + "/sentinel", "s"));
    catalogue()->first().installedFolders = installedFolders;

    QMap<QString, QByteArray> expected = snapshot(base());
    for (const QString& folder : removed) {
        for (const QString& key : expected.keys()) {
            if (key.startsWith("CEP/extensions/" + folder))
                expected.remove(key);
        }
    }

    AInstallThread thread;
    const JobResult result = runJob(thread, "uninstall");
    QCOMPARE(result.progress, QList<int>({0, 100}));
    QCOMPARE(result.notices, QStringList());
    QCOMPARE(snapshot(base()), expected);
    QVERIFY(QFileInfo(extensions()).isDir());
}

// A file the job cannot delete (a running host holds it) must not leave half an extension under its name:
// the whole folder leaves the host's sight first, and what cannot be deleted yet goes at a later run.
void TestAInstallThread::uninstallIsAllOrNothing()
{
#ifdef Q_OS_WIN
    QSKIP("Needs POSIX folder permissions");
#else
    makeLockedInstallation();
    JobResult result;
    {
        Unprivileged asUser;
        AInstallThread thread;
        result = runJob(thread, "uninstall");
    }
    QCOMPARE(result.progress, QList<int>({0, 100}));
    QCOMPARE(result.notices, QStringList());
    QVERIFY(!QFileInfo::exists(installed()));
    QCOMPARE(reservedLeftovers(), QStringList(".kestrune-staging"));

    releaseLockedInstallation();
    AInstallThread thread;
    QCOMPARE(runJob(thread, "uninstall").progress, QList<int>({0, 100}));
    QCOMPARE(reservedLeftovers(), QStringList());
#endif
}

// When the extension cannot even be moved, nothing of it is touched and the failure is reported.
void TestAInstallThread::uninstallThatCannotMoveChangesNothing()
{
#ifdef Q_OS_WIN
    QSKIP("Needs POSIX folder permissions");
#else
    makePreviousInstallation();
    QVERIFY(QDir().mkpath(extensions() + "/Second"));
    catalogue()->first().installedFolders = QByteArray(kExtensionName) + ";Second";
    // Everything inside the extensions could be deleted, but the extension folders themselves are read-only,
    // and moving a folder elsewhere rewrites its "..".
    QDirIterator folders(extensions(), QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (folders.hasNext())
        QVERIFY(QFile::setPermissions(folders.next(), QFile::Permissions(0x7777)));
    QVERIFY(QFile::setPermissions(extensions(), QFile::Permissions(0x7777)));
    const QMap<QString, QByteArray> before = snapshot(extensions());
    QVERIFY(QFile::setPermissions(installed(), QFile::Permissions(0x5555)));
    QVERIFY(QFile::setPermissions(extensions() + "/Second", QFile::Permissions(0x5555)));
    JobResult result;
    {
        Unprivileged asUser;
        AInstallThread thread;
        result = runJob(thread, "uninstall");
    }
    QVERIFY(QFile::setPermissions(installed(), QFile::Permissions(0x7777)));
    QVERIFY(QFile::setPermissions(extensions() + "/Second", QFile::Permissions(0x7777)));
    QCOMPARE(result.progress, QList<int>({0}));
    // Each path with its reason.
    QCOMPARE(result.notices,
             QStringList(uninstallFailure(installed(), systemText(EACCES)) + "\n" + extensions() + "/Second\n"
                         + systemText(EACCES)));
    QCOMPARE(snapshot(extensions()), before);
#endif
}

// Uninstall first cleans up after an interrupted install, as an install does.
void TestAInstallThread::uninstallRecoversFirst()
{
    makePreviousInstallation();
    QVERIFY(QDir(extensions()).mkdir(".kestrune-previous"));
    QVERIFY(QDir(extensions()).rename(kExtensionName, QStringLiteral(".kestrune-previous/%1").arg(kExtensionName)));
    QVERIFY(QDir().mkpath(extensions() + "/.kestrune-staging/_Install_0123/Install"));
    QVERIFY(writeFile(extensions() + "/.kestrune-staging/_Install_0123/Install/half.js", "half"));

    AInstallThread thread;
    const JobResult result = runJob(thread, "uninstall");
    QCOMPARE(result.progress, QList<int>({0, 100}));
    QCOMPARE(result.notices, QStringList());
    QVERIFY(!QFileInfo::exists(installed()));
    QCOMPARE(reservedLeftovers(), QStringList());
}

void TestAInstallThread::uninstallWithoutExtensionsFolder_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("nothingInstalled");
    QTest::addColumn<QString>("reason"); // why it cannot be examined
    QTest::newRow("absent below Common Files") << "absent" << true << QString();
    QTest::newRow("Adobe\\CEP there, extensions absent") << "cep" << true << QString();
    // A path that leads nowhere says nothing about what the host loads.
#ifdef Q_OS_WIN
    QTest::newRow("Common Files missing") << "common files missing" << false << QString();
    QTest::newRow("a file in the place of Adobe") << "file as Adobe" << false << systemText(ERROR_PATH_NOT_FOUND);
#else
    QTest::newRow("Common Files missing") << "common files missing" << false << systemText(ENOENT);
    QTest::newRow("a file in the place of Adobe") << "file as Adobe" << false << systemText(ENOTDIR);
#endif
    QTest::newRow("a file in its place") << "file" << false << ownReason(Failure::Reason::NotAFolder);
#ifndef Q_OS_WIN
    QTest::newRow("not searchable") << "unsearchable" << false << systemText(EACCES);
#endif
}

// Only an extensions folder that is certainly absent means that nothing is installed; one that cannot be
// examined makes the uninstall fail, naming it.
void TestAInstallThread::uninstallWithoutExtensionsFolder()
{
    QFETCH(QString, state);
    QFETCH(bool, nothingInstalled);
    QFETCH(QString, reason);
    const QString commonFiles = QDir::cleanPath(extensions() + "/../../..");
    QVERIFY(QDir().mkpath(commonFiles));
    if (state == "cep")
        QVERIFY(QDir().mkpath(base() + "/CEP"));
    if (state == "file")
        QVERIFY(QDir().mkpath(base() + "/CEP") && writeFile(extensions(), "not a folder"));
    if (state == "file as Adobe")
        QVERIFY(writeFile(base(), "not a folder"));
    if (state == "common files missing" || state == "unsearchable") {
#ifdef Q_OS_WIN
        QSKIP("Wine's Common Files folder stays, and Wine does not enforce access rights");
#else
        if (state == "common files missing")
            removeTestTree(commonFiles);
        else
            QVERIFY(QDir().mkpath(base()) && QFile::setPermissions(base(), QFile::ReadOwner | QFile::WriteOwner));
#endif
    }
    JobResult result;
    {
        Unprivileged asUser;
        AInstallThread thread;
        result = runJob(thread, "uninstall");
    }
    QFile::setPermissions(base(), QFile::Permissions(0x7777));
    QDir().mkpath(commonFiles);
    if (nothingInstalled) {
        QCOMPARE(result.progress, QList<int>({0, 100}));
        QCOMPARE(result.notices, QStringList());
    } else {
        QCOMPARE(result.progress, QList<int>());
        QCOMPARE(result.notices, QStringList(uninstallFailure(extensions(), reason)));
    }
    if (state == "file")
        QCOMPARE(readFile(extensions()), QByteArray("not a folder"));
}

// A Common Files folder whose name the local code page cannot hold: here a data folder whose name is not valid
// in the locale's encoding. Read as text and back, it would name another folder. Install and Uninstall must
// both act on the real folder, or both fail; neither may take another folder for it.
void TestAInstallThread::commonFilesOutsideCodePage()
{
#if !defined(KESTRUNE_INSTALL_CHILD) || defined(Q_OS_WIN)
    QSKIP("Under Wine the Common Files folder is set in the registry: tests/common-files-wine");
#else
    const QByteArray dataFolder = QFile::encodeName(m_home.path()) + "/data-\xe9\xff";
    const QByteArray realExtension = dataFolder + "/Adobe/CEP/extensions/" + kExtensionName;
    QVERIFY(QString::fromLocal8Bit(dataFolder).toLocal8Bit() != dataFolder);
    // Made by bytes: no QString can name these folders.
    for (int at = int(qstrlen(QFile::encodeName(m_home.path()))); at >= 0; at = realExtension.indexOf('/', at + 1)) {
        const QByteArray folder = realExtension.left(at);
        QVERIFY(::mkdir(folder.constData(), 0755) == 0 || errno == EEXIST);
    }
    QVERIFY(::mkdir(realExtension.constData(), 0755) == 0);
    const QByteArray marker = realExtension + "/installed-before";
    QVERIFY(::close(::open(marker.constData(), O_CREAT | O_WRONLY, 0644)) == 0);
    const QByteArray before = qgetenv("XDG_DATA_HOME");
    const auto runChild = [&](const char* mode) {
        qputenv("XDG_DATA_HOME", dataFolder);
        qputenv("INSTALL_CHILD_MODE", mode);
        QProcess child;
        child.start(KESTRUNE_INSTALL_CHILD, {payloadArchivePath()});
        const bool finished = child.waitForFinished(60000);
        qputenv("XDG_DATA_HOME", before);
        qunsetenv("INSTALL_CHILD_MODE");
        return finished ? QString::fromLocal8Bit(child.readAllStandardOutput()) : QStringLiteral("<timed out>");
    };
    const QStringList siblings = QDir(m_home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    const QString install = runChild("install");
    const bool installed = install.endsWith("progress 100\n");
    if (installed)
        QVERIFY2(::access((realExtension + "/CSXS/manifest.xml").constData(), F_OK) == 0, qPrintable(install));
    else
        QCOMPARE(install,
                 "notice Tavrel插件安装失败!|%CommonProgramFiles%\\Adobe\\CEP\\extensions|"
                     + ownReason(Failure::Reason::UnknownFolder) + "\n");
    const QString uninstall = runChild("uninstall");
    const bool uninstalled = uninstall.endsWith("progress 100\n");
    QCOMPARE(::access(realExtension.constData(), F_OK) == 0, !uninstalled);
    if (!uninstalled)
        QCOMPARE(uninstall,
                 "notice Tavrel插件卸载失败!|%CommonProgramFiles%\\Adobe\\CEP\\extensions|"
                     + ownReason(Failure::Reason::UnknownFolder) + "\n");
    QCOMPARE(installed, uninstalled);
    // No folder was made under a name read wrongly.
    QCOMPARE(QDir(m_home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), siblings);
    QCOMPARE(QProcess::execute("sh", {"-c", "rm -rf \"$0\"/data-*", m_home.path()}), 0);
#endif
}

// An old folder left aside by a killed install is not put back before an uninstall: if it cannot go, the
// uninstall says so, and once it is gone, nothing brings the extension back, not even a failed install.
void TestAInstallThread::uninstalledExtensionNeverComesBack()
{
#ifdef Q_OS_WIN
    QSKIP("Needs POSIX folder permissions");
#else
    makePreviousInstallation();
    const QString aside = extensions() + "/.kestrune-previous/" + kExtensionName;
    QVERIFY(QDir(extensions()).mkdir(".kestrune-previous"));
    QVERIFY(QDir(extensions()).rename(kExtensionName, QStringLiteral(".kestrune-previous/%1").arg(kExtensionName)));
    QVERIFY(QFile::setPermissions(extensions(), QFile::Permissions(0x7777)));
    // Left by a run of the user the job runs as: a folder of its own, which it works in and never sets aside.
    const QByteArray previousFolder = QFile::encodeName(extensions() + "/.kestrune-previous");
    QVERIFY(::chown(previousFolder.constData(), ::geteuid() == 0 ? 65534 : uid_t(-1), gid_t(-1)) == 0);
    QVERIFY(::chmod(previousFolder.constData(), 0755) == 0);
    // Moving a folder elsewhere rewrites its "..": a read-only folder stays where it is.
    QVERIFY(QFile::setPermissions(aside, QFile::Permissions(0x5555)));
    JobResult result;
    {
        Unprivileged asUser;
        AInstallThread thread;
        result = runJob(thread, "uninstall");
    }
    QVERIFY(QFile::setPermissions(aside, QFile::Permissions(0x7777)));
    QCOMPARE(result.notices, QStringList(uninstallFailure(aside, systemText(EACCES))));
    QVERIFY(!QFileInfo::exists(installed()));

    AInstallThread thread;
    QCOMPARE(runJob(thread, "uninstall").notices, QStringList());
    QCOMPARE(reservedLeftovers(), QStringList());
    thread.setPayloadPath(damagedPayload());
    QCOMPARE(runJob(thread, "install").notices,
             QStringList(installFailure(installed(), ownReason(Failure::Reason::DamagedArchive))));
    QVERIFY(!QFileInfo::exists(installed()));
#endif
}

void TestAInstallThread::fileHeldByHost_data()
{
    addModeRows();
}

// A running host holds its files open without FILE_SHARE_DELETE. Whether Windows lets the folder be moved
// then or not, the extension under its name is whole (the old one, the new one, or none after uninstalling),
// the notice says which, and the held copy never blocks a later run.
void TestAInstallThread::fileHeldByHost()
{
#ifndef Q_OS_WIN
    QSKIP("Windows share modes; the same cases run on folder permissions elsewhere");
#else
    QFETCH(QString, mode);
    makePreviousInstallation();
    const QMap<QString, QByteArray> previous = snapshot(installed());
    const std::wstring heldPath = QDir::toNativeSeparators(installed() + "/CSXS/manifest.xml").toStdWString();
    HANDLE held = CreateFileW(heldPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    QVERIFY(held != INVALID_HANDLE_VALUE);
    const QString failure = (mode == "install" ? "Tavrel插件安装失败!\n" : "Tavrel插件卸载失败!\n")
        + QDir::toNativeSeparators(installed());

    for (int run = 0; run < 2; ++run) {
        AInstallThread thread;
        const JobResult result = runJob(thread, mode);
        qInfo("%s, run %d: %s", qPrintable(mode), run + 1, result.notices.isEmpty() ? "moved aside" : "refused");
        if (!result.notices.isEmpty()) {
            // The folder could not be moved: nothing was changed. The notice says why, as the system does, and asks
            // for the holder to be closed: this process, which the Restart Manager's list leaves out.
            QCOMPARE(result.notices.size(), 1);
            const QStringList lines = result.notices.first().split('\n');
            QCOMPARE(lines.size(), 4);
            QCOMPARE(lines.mid(0, 2).join('\n'), failure);
            QVERIFY2(lines.at(2) == systemText(ERROR_ACCESS_DENIED)
                         || lines.at(2) == systemText(ERROR_SHARING_VIOLATION),
                     qPrintable(lines.at(2)));
            QCOMPARE(lines.at(3), holdersText(std::nullopt));
            QCOMPARE(snapshot(installed()), previous);
            continue;
        }
        // Moved aside: the held file waits in the staging area.
        QDirIterator it(extensions() + "/.kestrune-staging", {"manifest.xml"}, QDir::Files,
                        QDirIterator::Subdirectories);
        QVERIFY(it.hasNext());
        QCOMPARE(readFile(it.next()), previous.value("CSXS/manifest.xml"));
        if (mode == "install") {
            QCOMPARE(result.progress, QList<int>({10, 0, 100}));
            QCOMPARE(snapshot(installed()), m_payloadExtension);
        } else {
            QCOMPARE(result.progress, QList<int>({0, 100}));
            QVERIFY(!QFileInfo::exists(installed()));
        }
    }
    CloseHandle(held);

    AInstallThread thread;
    const JobResult result = runJob(thread, mode);
    QCOMPARE(result.notices, QStringList());
    QCOMPARE(reservedLeftovers(), QStringList());
#endif
}

void TestAInstallThread::faultsSayWhy_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("failedPath");
    QTest::addColumn<QString>("reason");
    const QString lock = extensions() + "/.kestrune-lock";
    const QString longName(300, 'n');
#ifdef Q_OS_WIN
    // Windows refuses a name part past 255 characters as an invalid name; Wine, which hands the name to the
    // build machine's file system, as not found.
    const quint32 nameTooLong = underWine() ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME;
#else
    const quint32 nameTooLong = ENAMETOOLONG;
#endif
    for (const QString mode : {"install", "uninstall"}) {
#ifndef Q_OS_WIN
        // Wine runs as the build machine's user and keeps no access rights of its own.
        QTest::addRow("%s, read-only extensions folder", qPrintable(mode))
            << mode << "read-only" << lock << systemText(EACCES);
#endif
        QTest::addRow("%s, link where a folder must be", qPrintable(mode))
            << mode << "link" << extensions() << ownReason(Failure::Reason::LinkInPlace);
#ifdef Q_OS_WIN
        // Held by another program as a host holds it: open without FILE_SHARE_DELETE, which keeps it in place under
        // Wine as well. No file of it is open, so the Restart Manager names nobody (nor does Wine's): the line asks
        // for Illustrator to be closed.
        QTest::addRow("%s, panel's folder held open", qPrintable(mode))
            << mode << "held folder" << installed()
            << systemText(ERROR_SHARING_VIOLATION) + "\n" + holdersText(std::nullopt);
#endif
    }
#ifdef Q_OS_WIN
    // A file just unpacked, held open by another program that shares no reading (a scanner, say): the check cannot
    // read it, and says why rather than calling the file altered.
    QTest::newRow("install, unpacked file held open")
        << "install"
        << "held unpacked file" << installed()
        << systemText(ERROR_SHARING_VIOLATION) + "\n" + holdersText(std::nullopt);
#endif
    QTest::newRow("install, name too long") << "install"
                                            << "long name" << extensions() + "/" + longName << systemText(nameTooLong);
}

// Each fault gives the fixed first line, the path concerned and the reason: the system's own text for its code,
// or ours for a check of ours. The extension is whole as before, and nothing a link leads to is touched.
void TestAInstallThread::faultsSayWhy()
{
    QFETCH(QString, mode);
    QFETCH(QString, fault);
    QFETCH(QString, failedPath);
    QFETCH(QString, reason);
    const QString victim = m_home.filePath("victim");
    AInstallThread thread;
    if (fault == "link") {
        // Adobe is a link to a tree that looks like the real one: through it, a path-based check sees a folder.
        QVERIFY(QDir().mkpath(victim + "/CEP/extensions/" + kExtensionName));
        QVERIFY(writeFile(victim + "/CEP/extensions/" + kExtensionName + "/kept.js", "kept"));
        QVERIFY(QDir().mkpath(QFileInfo(base()).path()));
        QVERIFY(makeLink(victim, base()));
    } else {
        makePreviousInstallation();
    }
    if (fault == "long name") {
        const QString extension = "Install/Install/" + QString(300, 'n') + "/";
        thread.setPayloadPath(
            archive("long.zip", {{"Install/", {}}, {"Install/Install/", {}}, {extension, {}}, {extension + "a", "a"}}));
    }
    const QMap<QString, QByteArray> before = snapshot(fault == "link" ? victim : extensions());
#ifdef KESTRUNE_HOLD_FOLDER
    QProcess holder;
    if (fault == "held folder") {
        holder.start(KESTRUNE_HOLD_FOLDER, {QDir::toNativeSeparators(installed())});
        QVERIFY(holder.waitForReadyRead(20000));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("held"));
    }
#endif
    if (fault == "read-only") {
        QVERIFY(QFile::setPermissions(extensions(), QFile::Permissions(0x5555)));
    }
#ifdef Q_OS_WIN
    HANDLE heldFile = INVALID_HANDLE_VALUE;
    if (fault == "held unpacked file") {
        const auto file = std::find_if(m_payloadExtension.keyBegin(), m_payloadExtension.keyEnd(),
                                       [](const QString& name) { return !name.endsWith('/'); });
        QVERIFY(file != m_payloadExtension.keyEnd());
        thread.setExtractedHook([&heldFile, name = *file](const QString& temporary) {
            const QString path = temporary + "/Install/Install/" + kExtensionName + "/" + name;
            heldFile = CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()),
                                   GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        });
    }
#endif

    JobResult result;
    if (fault == "read-only") {
        // Folder permissions bind only a user other than root.
        Unprivileged asUser;
        result = runJob(thread, mode);
        QFile::setPermissions(extensions(), QFile::Permissions(0x7777));
    } else {
        result = runJob(thread, mode);
    }
    // Line by line, so that a wrong reason shows as itself.
    const QString expected
        = mode == "install" ? installFailure(failedPath, reason) : uninstallFailure(failedPath, reason);
#ifdef Q_OS_WIN
    if (fault == "held unpacked file") {
        QVERIFY(heldFile != INVALID_HANDLE_VALUE);
        CloseHandle(heldFile);
    }
#endif
    QCOMPARE(result.notices.size(), 1);
    QCOMPARE(result.notices.first().split('\n'), expected.split('\n'));
    QVERIFY(!reason.isEmpty());
    QMap<QString, QByteArray> after = snapshot(fault == "link" ? victim : extensions());
    if (fault == "held unpacked file") {
        // Its temporary folder could not go while the file was held: it waits in the staging area.
        for (auto it = after.begin(); it != after.end();)
            it = it.key().startsWith(".kestrune-staging/") ? after.erase(it) : std::next(it);
    }
    QCOMPARE(after, before);
    if (fault == "link")
        removeTestTree(victim);
#ifdef Q_OS_WIN
    if (fault == "held unpacked file") {
        // With nothing held, the next run installs and clears what waited.
        thread.setExtractedHook(nullptr);
        QCOMPARE(runJob(thread, mode).notices, QStringList());
        QCOMPARE(snapshot(installed()), m_payloadExtension);
        QCOMPARE(temporaryLeftovers(), QStringList());
    }
#endif
#ifdef KESTRUNE_HOLD_FOLDER
    if (fault == "held folder") {
        // Once the holder has ended, the same job succeeds.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(20000));
        QCOMPARE(holder.exitCode(), 0);
        const JobResult again = runJob(thread, mode);
        QCOMPARE(again.notices, QStringList());
        if (mode == "install")
            QCOMPARE(snapshot(installed()), m_payloadExtension);
        else
            QVERIFY(!QFileInfo::exists(installed()));
    }
#endif
}

void TestAInstallThread::otherModesRunNothing_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("capital I") << "Install";
    QTest::newRow("leading blank") << " install";
    QTest::newRow("null") << QString();
    QTest::newRow("UNINSTALL") << "UNINSTALL";
}

void TestAInstallThread::otherModesRunNothing()
{
    QFETCH(QString, mode);
    QVERIFY(QDir().mkpath(installed()));
    AInstallThread thread;
    const JobResult result = runJob(thread, mode);
    QVERIFY(result.finished);
    QCOMPARE(result.progress, QList<int>());
    QCOMPARE(result.notices, QStringList());
    QVERIFY(QFileInfo::exists(installed()));
    QCOMPARE(temporaryLeftovers(), QStringList());
}

void TestAInstallThread::stopRequestDoesNotShortenJob()
{
    AInstallThread thread;
    QObject context;
    connect(
        &thread, &AInstallThread::progress, &context,
        [&](int value) {
            if (value == 10)
                thread.stopImmediately();
        },
        Qt::DirectConnection);
    const JobResult result = runJob(thread, "install");
    QCOMPARE(result.progress, QList<int>({10, 0, 100}));
    QCOMPARE(snapshot(installed()), m_payloadExtension);
}

void TestAInstallThread::sameObjectRunsEveryJob()
{
    AInstallThread thread;
    QCOMPARE(runJob(thread, "install").progress, QList<int>({10, 0, 100}));
    QVERIFY(QFileInfo::exists(installed()));
    QCOMPARE(runJob(thread, "uninstall").progress, QList<int>({0, 100}));
    QVERIFY(!QFileInfo::exists(installed()));
    QCOMPARE(runJob(thread, "install").progress, QList<int>({10, 0, 100}));
    QCOMPARE(snapshot(installed()), m_payloadExtension);
}

void TestAInstallThread::destructorWritesDebugLine()
{
    auto* thread = new AInstallThread;
    QTest::ignoreMessage(QtDebugMsg, "ThreadFromQThread::~ThreadFromQThread()");
    delete thread;
}

KESTRUNE_JOB_TEST_MAIN(TestAInstallThread)
#include "tst_ainstallthread.moc"
