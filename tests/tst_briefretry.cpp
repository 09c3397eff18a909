#include "worker/briefretry.h"

#include "testsupport.h"

#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#endif

using namespace testsupport;

class TestBriefRetry : public QObject
{
    Q_OBJECT
private slots:
    void refusals_data();
    void refusals();
};

void TestBriefRetry::refusals_data()
{
    QTest::addColumn<quint32>("code"); // the system's refusal; 0: a check of our own
    QTest::addColumn<int>("refusals"); // before the step succeeds; -1: it never does
    QTest::addColumn<int>("tries");
#ifdef Q_OS_WIN
    const quint32 busy = ERROR_SHARING_VIOLATION;
    const quint32 notEmpty = ERROR_DIR_NOT_EMPTY;
    const quint32 lasting = ERROR_FILE_NOT_FOUND;
    // A folder with a file that a scanner holds cannot be renamed for that moment.
    QTest::newRow("access denied twice, then done") << quint32(ERROR_ACCESS_DENIED) << 2 << 3;
#else
    const quint32 busy = EBUSY;
    const quint32 notEmpty = ENOTEMPTY;
    const quint32 lasting = ENOENT;
    // Rights do not come and go by themselves here.
    QTest::newRow("access denied, not tried again") << quint32(EACCES) << -1 << 1;
#endif
    QTest::newRow("busy twice, then done") << busy << 2 << 3;
    QTest::newRow("not empty once, then done") << notEmpty << 1 << 2;
    QTest::newRow("not found, not tried again") << lasting << -1 << 1;
    QTest::newRow("a check of our own, not tried again") << quint32(0) << -1 << 1;
    // Waits of 10, 20, 40, 80, 160 ms, then 320 ms until 1.9 s have passed.
    QTest::newRow("busy for good, given up after about two seconds") << busy << -1 << 11;
}

// A refusal that may last a moment is tried again, a bounded number of times; any other outcome is the step's own,
// at once. A step that never gets through fails with its last refusal.
void TestBriefRetry::refusals()
{
    QFETCH(quint32, code);
    QFETCH(int, refusals);
    QFETCH(int, tries);
    int tried = 0;
    const Outcome done = retryWhileBrief([&]() -> Outcome {
        if (tried++ == refusals)
            return Outcome::success();
        return code == 0 ? Failure::own(QStringLiteral("held"), Failure::Reason::FolderChanged)
                         : Failure::system(QStringLiteral("held"), code);
    });
    QCOMPARE(tried, tries);
    if (refusals >= 0) {
        VERIFY_SUCCEEDS(done);
        return;
    }
    QVERIFY(!done);
    QCOMPARE(done.failure().path, QStringLiteral("held"));
    QCOMPARE(done.failure().reason, code == 0 ? Failure::Reason::FolderChanged : Failure::Reason::System);
    QCOMPARE(done.failure().code, code);
}

QTEST_GUILESS_MAIN(TestBriefRetry)
#include "tst_briefretry.moc"
