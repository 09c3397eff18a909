/*
 * Runs whole jobs on an AInstallThread and checks the sequence of progress values, the notices and
 * the extension folder left on disk. Most tests set up the catalogue or the installed folder, call
 * runJob with a mode string and compare what it collected. Two work differently: one only creates
 * and deletes the thread object, and one starts a child process, because it has to watch an
 * application quit and exit while a job is running.
 */
#include "jobfixture.h"

#include <QtTest>

using namespace testsupport;

// The worker thread itself: which mode runs which job, the progress it signals, a stop request, one object for
// every job, and the line its destructor writes.
class TestWorkerThread : public JobFixture
{
    Q_OBJECT
private slots:
    void jobProgress_data();
    void jobProgress();
    void otherModesRunNothing_data();
    void otherModesRunNothing();
    void stopRequestDoesNotShortenJob();
    void sameObjectRunsEveryJob();
    void destructorWritesDebugLine();
    void quitDuringInstallWaitsForJob();

private:
    void useCatalogueOf(int records);
};

void TestWorkerThread::useCatalogueOf(int records)
{
    // Held by value, since clear() destroys the catalogue's own record before the copies are
    // appended.
    const PluginRecord builtIn = resetCatalogue()->first();
    catalogue()->clear();
    for (int i = 0; i < records; ++i)
        catalogue()->append(builtIn);
}

void TestWorkerThread::jobProgress_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("records");
    QTest::addColumn<QList<int>>("expected");
    // With no records the values around the loop remain: 10 and 100 for an install, 100 alone for
    // an uninstall.
    QTest::newRow("install, 0 records") << "install" << 0 << QList<int>{10, 100};
    QTest::newRow("install, 1 record") << "install" << 1 << QList<int>{10, 0, 100};
    QTest::newRow("install, 3 records") << "install" << 3 << QList<int>{10, 0, 30, 60, 100};
    // After the opening 10 the value drops back to 0, then record i of n gives i * 90 / n rounded
    // down: for the third of 7, 2 * 90 / 7 = 25.
    QTest::newRow("install, 7 records") << "install" << 7 << QList<int>{10, 0, 12, 25, 38, 51, 64, 77, 100};
    QTest::newRow("uninstall, 0 records") << "uninstall" << 0 << QList<int>{100};
    QTest::newRow("uninstall, 1 record") << "uninstall" << 1 << QList<int>{0, 100};
    QTest::newRow("uninstall, 3 records") << "uninstall" << 3 << QList<int>{0, 33, 66, 100};
    // An uninstall has no opening step and spreads its records over the full 100: the third of 7
    // gives 2 * 100 / 7 = 28.
    QTest::newRow("uninstall, 7 records") << "uninstall" << 7 << QList<int>{0, 14, 28, 42, 57, 71, 85, 100};
}

// Every record names the built-in extension: with any record an install puts it in place and an uninstall
// takes it away; with none, neither touches it.
void TestWorkerThread::jobProgress()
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
    // Covers four cases at once: the folder exists after an install with records or an uninstall
    // without, and is absent after an install without records or an uninstall with them.
    QCOMPARE(QFileInfo::exists(installed()), install == (records > 0));
    QCOMPARE(temporaryLeftovers(), QStringList());
}

void TestWorkerThread::otherModesRunNothing_data()
{
    // The mode is matched exactly, so another case or a leading blank makes it unknown.
    QTest::addColumn<QString>("mode");
    QTest::newRow("capital I") << "Install";
    QTest::newRow("leading blank") << " install";
    QTest::newRow("null") << QString();
    QTest::newRow("UNINSTALL") << "UNINSTALL";
}

void TestWorkerThread::otherModesRunNothing()
{
    QFETCH(QString, mode);
    // Gives a wrongly started uninstall something to remove, which the last checks would notice.
    QVERIFY(QDir().mkpath(installed()));
    AInstallThread thread;
    const JobResult result = runJob(thread, mode);
    QVERIFY(result.finished);
    QCOMPARE(result.progress, QList<int>());
    QCOMPARE(result.notices, QStringList());
    QVERIFY(QFileInfo::exists(installed()));
    QCOMPARE(temporaryLeftovers(), QStringList());
}

void TestWorkerThread::stopRequestDoesNotShortenJob()
{
    AInstallThread thread;
    QObject context;
    // A direct connection runs the lambda in the emitting thread, in the middle of the job, so the
    // request is in place before the first record. A queued one could arrive after the job had
    // ended.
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

void TestWorkerThread::sameObjectRunsEveryJob()
{
    // The thread is started anew for each job, so anything a run left behind in the object, such
    // as a finished state, would show in the next one.
    AInstallThread thread;
    QCOMPARE(runJob(thread, "install").progress, QList<int>({10, 0, 100}));
    QVERIFY(QFileInfo::exists(installed()));
    QCOMPARE(runJob(thread, "uninstall").progress, QList<int>({0, 100}));
    QVERIFY(!QFileInfo::exists(installed()));
    QCOMPARE(runJob(thread, "install").progress, QList<int>({10, 0, 100}));
    QCOMPARE(snapshot(installed()), m_payloadExtension);
}

void TestWorkerThread::destructorWritesDebugLine()
{
    auto* thread = new AInstallThread;
    // Must be registered before the delete. The test fails if the exact text is never written.
    QTest::ignoreMessage(QtDebugMsg, "ThreadFromQThread::~ThreadFromQThread()");
    delete thread;
}

// Whatever ends the application, the worker is destroyed only once its job is done: quit during an Install, the
// process still ends normally, after the job, with the extension whole.
void TestWorkerThread::quitDuringInstallWaitsForJob()
{
#ifndef KESTRUNE_INSTALL_CHILD
    QSKIP("Needs the child program");
#else
    makePreviousInstallation();
    TestProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("INSTALL_CHILD_QUIT_AT", "moved-aside");
    child.setProcessEnvironment(environment);
    // The child is a process of its own and shares no catalogue with this one, so it is given the
    // archive's path.
    child.start(KESTRUNE_INSTALL_CHILD, {payloadArchivePath()});
    QVERIFY2(child.finishes(), qPrintable(child.seen()));
    // Windows ends the child's lines with a carriage return and a line feed; dropping the former
    // lets one expected text serve every platform.
    const QString output = QString::fromLocal8Bit(child.readAllStandardOutput()).remove('\r');
    // Qt aborts the process when a QThread is destroyed while still running, which would show here
    // as a crash.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    // The event loop ends between 10 and 0, so the record's work and the final 100 come after the
    // quit.
    QCOMPARE(output, QStringLiteral("progress 10\nleft the event loop\nprogress 0\nprogress 100\n"));
    QCOMPARE(snapshot(installed()), m_payloadExtension);
    QCOMPARE(temporaryLeftovers(), QStringList());
#endif
}

QTEST_GUILESS_MAIN(TestWorkerThread)
#include "tst_workerthread.moc"
