#include "jobfixture.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace testsupport;

// After a run that was killed or interrupted: the next install or uninstall finds the extension whole and leaves
// nothing of the earlier run behind, and an uninstalled extension never comes back.
class TestRecovery : public JobFixture
{
    Q_OBJECT
private slots:
    void killedInstallRecovers_data();
    void killedInstallRecovers();
    void uninstallRecoversFirst();
    void uninstalledExtensionNeverComesBack();
};

void TestRecovery::killedInstallRecovers_data()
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
void TestRecovery::killedInstallRecovers()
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

    TestProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (childStops)
        environment.insert("INSTALL_CHILD_STOP_AT", phase);
    child.setProcessEnvironment(environment);
    child.start(KESTRUNE_INSTALL_CHILD, {payload});
    QVERIFY2(child.waitForStarted(kDeadline), qPrintable(child.seen()));
    QDeadlineTimer deadline(kDeadline);
    bool reached = false;
    if (childStops) {
        reached = child.says("stopped " + phase.toLatin1());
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
    const QString seen = child.seen();
    child.kill();
    QVERIFY2(child.finishes(), qPrintable(child.seen()));
    QVERIFY2(reached, qPrintable("the child never reached " + phase + ": " + seen));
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

// Uninstall first cleans up after an interrupted install, as an install does.
void TestRecovery::uninstallRecoversFirst()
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

// An old folder left aside by a killed install is not put back before an uninstall: if it cannot go, the
// uninstall says so, and once it is gone, nothing brings the extension back, not even a failed install.
void TestRecovery::uninstalledExtensionNeverComesBack()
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

QTEST_GUILESS_MAIN(TestRecovery)
#include "tst_recovery.moc"
