#include "jobfixture.h"

#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <cerrno>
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

// The install job: the extension replaced, records skipped, the source root in the archive, failures that stop
// the job, faults in what was extracted, extraction refused, a write limit.
class TestInstallJob : public JobFixture
{
    Q_OBJECT
private slots:
    void installReplacesExtension();
    void installWithoutSourceRoot_data();
    void installWithoutSourceRoot();
    void installUsesFirstTopFolderAndOnlyFolders();
    void installSkipsRecord_data();
    void installSkipsRecord();
    void installFailureStopsJob_data();
    void installFailureStopsJob();
    void temporaryFolderIsInStagingArea();
    void installFaultMatrix_data();
    void installFaultMatrix();
    void extractionFailureIsReported_data();
    void extractionFailureIsReported();
    void writeLimitStopsInstall();

private:
    QList<QPair<QString, QByteArray>> payloadEntries();
};

// The built-in payload's entries, folders first, to build altered archives from.
QList<QPair<QString, QByteArray>> TestInstallJob::payloadEntries()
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

void TestInstallJob::installReplacesExtension()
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

void TestInstallJob::installWithoutSourceRoot_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("reason");
    QTest::newRow("only files at the top") << "files-only.zip" << ownReason(Failure::Reason::DamagedArchive);
    QTest::newRow("missing archive") << "missing.zip" << systemText(kNotFound);
    QTest::newRow("not a zip archive") << "not-a-zip.zip" << ownReason(Failure::Reason::DamagedArchive);
}

void TestInstallJob::installWithoutSourceRoot()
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

void TestInstallJob::installUsesFirstTopFolderAndOnlyFolders()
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

void TestInstallJob::installSkipsRecord_data()
{
    QTest::addColumn<QByteArray>("packageFolder");
    QTest::addColumn<bool>("selected");
    QTest::newRow("not selected") << QByteArray("Install") << false;
    QTest::newRow("package folder differs in case") << QByteArray("install") << true;
    QTest::newRow("package folder missing") << QByteArray("Elsewhere") << true;
}

void TestInstallJob::installSkipsRecord()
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

void TestInstallJob::installFailureStopsJob_data()
{
    QTest::addColumn<QString>("blocker");
    QTest::addColumn<QString>("failedPath");
    QTest::addColumn<QList<int>>("progress");
    QTest::newRow("file where the extension goes") << installed() << installed() << QList<int>{10};
    // Before the extensions folder is there, not even the temporary folder can be made.
    QTest::newRow("file where the extensions folder goes") << extensions() << extensions() << QList<int>{};
    QTest::newRow("file where a parent goes") << base() << extensions() << QList<int>{};
}

void TestInstallJob::installFailureStopsJob()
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
void TestInstallJob::temporaryFolderIsInStagingArea()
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

void TestInstallJob::installFaultMatrix_data()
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
void TestInstallJob::installFaultMatrix()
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

void TestInstallJob::extractionFailureIsReported_data()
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
void TestInstallJob::extractionFailureIsReported()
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

void TestInstallJob::writeLimitStopsInstall()
{
#if !defined(KESTRUNE_INSTALL_CHILD) || defined(Q_OS_WIN)
    QSKIP("Needs POSIX resource limits");
#else
    makePreviousInstallation();
    const QMap<QString, QByteArray> previous = snapshot(installed());
    const QString payload = largePayload(4, 3 << 20);

    TestProcess child;
    child.start(KESTRUNE_INSTALL_CHILD, {payload, QString::number(1 << 20)});
    QVERIFY2(child.finishes(), qPrintable(child.seen()));
    QCOMPARE(child.exitCode(), 0);
    const QString output = QString::fromLocal8Bit(child.readAllStandardOutput());
    // The system's refusal, for the file that went past the limit.
    QCOMPARE(output, "progress 10\nnotice " + installFailure(installed(), systemText(EFBIG)).replace('\n', '|') + "\n");
    QCOMPARE(snapshot(installed()), previous);
    QCOMPARE(reservedLeftovers(), QStringList());
    QCOMPARE(temporaryLeftovers(), QStringList());
#endif
}

QTEST_GUILESS_MAIN(TestInstallJob)
#include "tst_installjob.moc"
