/*
 * Runs uninstall jobs on an AInstallThread and checks the progress values signalled, the notices
 * raised and what is left on disk. Each test first lays out the folder tree and, where it matters,
 * the folder names in the catalogue's first record, then calls runJob and compares. Tests that
 * take access rights away run the job in a scope of Unprivileged and give the rights back before
 * comparing, because a failed comparison leaves the function at once.
 */
#include "jobfixture.h"

#include <QDirIterator>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <cerrno>
#endif

using namespace testsupport;

// The uninstall job: only the named folders go, an extension that cannot be moved stays whole, and an extensions
// folder that is absent or cannot be examined.
class TestUninstallJob : public JobFixture
{
    Q_OBJECT
private slots:
    void uninstallRemovesOnlyNamedFolders_data();
    void uninstallRemovesOnlyNamedFolders();
    void uninstallThatCannotMoveChangesNothing();
    void uninstallWithoutExtensionsFolder_data();
    void uninstallWithoutExtensionsFolder();
};

void TestUninstallJob::uninstallRemovesOnlyNamedFolders_data()
{
    QTest::addColumn<QByteArray>("installedFolders");
    QTest::addColumn<QStringList>("removed");
    QTest::newRow("built-in") << QByteArray("TavrelPlugins8801") << QStringList{"TavrelPlugins8801/"};
    QTest::newRow("two names, first missing") << QByteArray("Missing;Second") << QStringList{"Second/"};
    QTest::newRow("two names") << QByteArray("TavrelPlugins8801;Second")
                               << QStringList{"TavrelPlugins8801/", "Second/"};
    // Followed literally, "../.." is base() and "Second/.." is the extensions folder itself. Such
    // entries, and the empty ones around the semicolons, must remove nothing, yet they do not stop
    // the proper name near the end from being handled.
    QTest::newRow("names that reach beyond one folder")
        << QByteArray(";.;..;../..;Second/..;..\\x;/;TavrelPlugins8801;") << QStringList{"TavrelPlugins8801/"};
    QTest::newRow("empty") << QByteArray() << QStringList();
}

void TestUninstallJob::uninstallRemovesOnlyNamedFolders()
{
    QFETCH(QByteArray, installedFolders);
    QFETCH(QStringList, removed);
    QVERIFY(QDir().mkpath(installed() + "/nested/deeper"));
    QVERIFY(writeFile(installed() + "/nested/deeper/readonly.txt", "r"));
    QVERIFY(QFile::setPermissions(installed() + "/nested/deeper/readonly.txt", QFile::ReadOwner));
    QVERIFY(QDir().mkpath(extensions() + "/Second"));
    QVERIFY(QDir().mkpath(extensions() + "/Unrelated"));
#ifndef Q_OS_WIN
    // Outside Windows a backslash is an ordinary character, so this file bears exactly a name from
    // the list above and must survive all the same.
    QVERIFY(writeFile(extensions() + "/..\\x", "odd name"));
#endif
    QVERIFY(writeFile(base() + "/sentinel", "s"));
    catalogue()->first().installedFolders = installedFolders;

    QMap<QString, QByteArray> expected = snapshot(base());
    // The slash that ends each removed name keeps "Second/" from also matching a longer name such
    // as "Second2". keys() returns a copy, so removing entries does not disturb the inner loop.
    for (const QString& folder : removed) {
        for (const QString& key : expected.keys()) {
            if (key.startsWith("CEP/extensions/" + folder))
                expected.remove(key);
        }
    }

    AInstallThread thread;
    const JobResult result = runJob(thread, "uninstall");
    // A single record gives 0 and then 100, also in the rows where a name is missing or the list
    // is empty.
    QCOMPARE(result.progress, QList<int>({0, 100}));
    QCOMPARE(result.notices, QStringList());
    QCOMPARE(snapshot(base()), expected);
    QVERIFY(QFileInfo(extensions()).isDir());
}

// When the extension cannot even be moved, nothing of it is touched and the failure is reported.
void TestUninstallJob::uninstallThatCannotMoveChangesNothing()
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
    // Qt's permission flags use one hex digit each for owner, user, group and other: 0x7777 is
    // full access, 0x5555 is read and search without write.
    while (folders.hasNext())
        QVERIFY(QFile::setPermissions(folders.next(), QFile::Permissions(0x7777)));
    QVERIFY(QFile::setPermissions(extensions(), QFile::Permissions(0x7777)));
    const QMap<QString, QByteArray> before = snapshot(extensions());
    QVERIFY(QFile::setPermissions(installed(), QFile::Permissions(0x5555)));
    QVERIFY(QFile::setPermissions(extensions() + "/Second", QFile::Permissions(0x5555)));
    JobResult result;
    {
        // Permission bits do not hold root back: with root's rights the move would succeed and the
        // test would prove nothing.
        Unprivileged asUser;
        AInstallThread thread;
        result = runJob(thread, "uninstall");
    }
    // Restored ahead of the comparisons, so that a failing one does not leave read-only folders
    // behind.
    QVERIFY(QFile::setPermissions(installed(), QFile::Permissions(0x7777)));
    QVERIFY(QFile::setPermissions(extensions() + "/Second", QFile::Permissions(0x7777)));
    // A failed job stops short of 100. The single notice below lists both folders, so failing on
    // the first must not keep the job from trying the second.
    QCOMPARE(result.progress, QList<int>({0}));
    // Each path with its reason.
    QCOMPARE(result.notices,
             QStringList(uninstallFailure(installed(), systemText(EACCES)) + "\n" + extensions() + "/Second\n"
                         + systemText(EACCES)));
    QCOMPARE(snapshot(extensions()), before);
#endif
}

void TestUninstallJob::uninstallWithoutExtensionsFolder_data()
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
    // Here the parent of Adobe is gone as well, so the same "not found" answer counts as a
    // failure, unlike in the two rows that expect nothing installed.
    QTest::newRow("Common Files missing") << "common files missing" << false << systemText(ENOENT);
    QTest::newRow("a file in the place of Adobe") << "file as Adobe" << false << systemText(ENOTDIR);
#endif
    // The system finds the path without an error here, so the reason is the program's own and not
    // a system text.
    QTest::newRow("a file in its place") << "file" << false << ownReason(Failure::Reason::NotAFolder);
#ifndef Q_OS_WIN
    // base() keeps read and write but loses search permission, so looking up anything below it
    // fails with EACCES.
    QTest::newRow("not searchable") << "unsearchable" << false << systemText(EACCES);
#endif
}

// Only an extensions folder that is certainly absent means that nothing is installed; one that cannot be
// examined makes the uninstall fail, naming it.
void TestUninstallJob::uninstallWithoutExtensionsFolder()
{
    QFETCH(QString, state);
    QFETCH(bool, nothingInstalled);
    QFETCH(QString, reason);
    // Three levels up from Adobe/CEP/extensions is the folder that holds Adobe. cleanPath works on
    // the text alone, so the levels between need not exist.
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
            VERIFY_DONE(removeTestTree(commonFiles));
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
    // Undoes the setup before anything is compared. The results go unchecked because in some rows
    // base() does not exist and there is nothing to change.
    QFile::setPermissions(base(), QFile::Permissions(0x7777));
    QDir().mkpath(commonFiles);
    if (nothingInstalled) {
        QCOMPARE(result.progress, QList<int>({0, 100}));
        QCOMPARE(result.notices, QStringList());
    } else {
        // The failure comes before the first record, so not even the 0 is signalled.
        QCOMPARE(result.progress, QList<int>());
        QCOMPARE(result.notices, QStringList(uninstallFailure(extensions(), reason)));
    }
    if (state == "file")
        QCOMPARE(readFile(extensions()), QByteArray("not a folder"));
}

QTEST_GUILESS_MAIN(TestUninstallJob)
#include "tst_uninstalljob.moc"
