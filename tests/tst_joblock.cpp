#include "jobfixture.h"

#include <QProcess>
#include <QtTest>

using namespace testsupport;

// One job at a time: while another installer, in this process or another, holds the extensions folder.
class TestJobLock : public JobFixture
{
    Q_OBJECT
private slots:
    void oneJobAtATime_data();
    void oneJobAtATime();
    void secondProcessChangesNothing();
};

void TestJobLock::oneJobAtATime_data()
{
    addModeRows();
}

// While another installer holds the extensions folder, a job shows the busy notice and changes nothing.
void TestJobLock::oneJobAtATime()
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
void TestJobLock::secondProcessChangesNothing()
{
#ifndef KESTRUNE_INSTALL_CHILD
    QSKIP("Needs the child program");
#else
    makePreviousInstallation();
    TestProcess child;
    {
        LockHolder other(extensions());
        QVERIFY(other.isLocked());
        const QMap<QString, QByteArray> before = snapshot(base());
        child.start(KESTRUNE_INSTALL_CHILD, {payloadArchivePath()});
        QVERIFY2(child.finishes(), qPrintable(child.seen()));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(child.readAllStandardOutput()).remove('\r'),
                 QStringLiteral("notice 安装正在执行，请等待执行完毕!\n"));
        QCOMPARE(snapshot(base()), before);
    }
    child.start(KESTRUNE_INSTALL_CHILD, {payloadArchivePath()});
    QVERIFY2(child.finishes(), qPrintable(child.seen()));
    QCOMPARE(QString::fromLocal8Bit(child.readAllStandardOutput()).remove('\r'),
             QStringLiteral("progress 10\nprogress 0\nprogress 100\n"));
    QCOMPARE(snapshot(installed()), m_payloadExtension);
#endif
}

QTEST_GUILESS_MAIN(TestJobLock)
#include "tst_joblock.moc"
