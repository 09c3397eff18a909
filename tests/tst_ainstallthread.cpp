#include "app/statusmessage.h"
#include "catalogue/plugincatalogue.h"
#include "host/folderutils.h"
#include "resources/payload.h"
#include "worker/ainstallthread.h"

#include "testsupport.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace testsupport;

namespace {

struct JobResult
{
    QList<int> progress;
    QStringList notices; // the text each status message would show
    bool finished = false;
};

JobResult runJob(AInstallThread& thread, const QString& mode)
{
    JobResult result;
    QObject context;
    QObject::connect(
        &thread, &AInstallThread::progress, &context, [&](int value) { result.progress << value; },
        Qt::DirectConnection);
    QObject::connect(
        &thread, &AInstallThread::message, &context,
        [&](const QString& message) { result.notices << noticeForStatusMessage(message).value_or("<no notice>"); },
        Qt::DirectConnection);
    QObject::connect(
        &thread, &AInstallThread::finished, &context, [&] { result.finished = true; }, Qt::DirectConnection);
    thread.mode = mode;
    thread.start();
    thread.wait();
    return result;
}

const char* const kExtensionName = "TavrelPlugins8801";

} // namespace

class TestAInstallThread : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void installProgress_data();
    void installProgress();
    void uninstallProgress_data();
    void uninstallProgress();
    void installReplacesExtension();
    void installWithoutSourceRoot_data();
    void installWithoutSourceRoot();
    void installUsesFirstTopFolderAndOnlyFolders();
    void installSkipsRecord_data();
    void installSkipsRecord();
    void installFailureStopsJob_data();
    void installFailureStopsJob();
    void installFailureWhenOldTargetStays();
    void uninstallRemovesOnlyNamedFolders_data();
    void uninstallRemovesOnlyNamedFolders();
    void uninstallReportsFolderThatStays();
    void otherModesRunNothing_data();
    void otherModesRunNothing();
    void stopRequestDoesNotShortenJob();
    void sameObjectRunsEveryJob();
    void destructorWritesDebugLine();

private:
    QString extensions() const { return m_extensions; }
    // Two levels above the extensions folder: what the tests may touch around it.
    QString base() const { return QDir::cleanPath(m_extensions + "/../.."); }
    QString installed() const { return extensions() + "/" + kExtensionName; }
    QStringList temporaryLeftovers() const;
    void useCatalogueOf(int records);
    QString archive(const QString& name, const QList<QPair<QString, QByteArray>>& entries);

    QTemporaryDir m_home;
    QString m_extensions;
    QMap<QString, QByteArray> m_payloadExtension;
};

void TestAInstallThread::initTestCase()
{
    QVERIFY2(m_home.isValid(), qPrintable(m_home.errorString()));
    // Open to every user, so that the tests that drop root's privileges can still work in it.
    QVERIFY(QFile::setPermissions(m_home.path(), QFile::Permissions(0x7777)));
    m_extensions = isolateFolders(m_home.path());
#ifndef Q_OS_WIN
    QCOMPARE(m_extensions, m_home.filePath("data/Adobe/CEP/extensions"));
#endif

    QTemporaryDir unpacked;
    QVERIFY2(unpacked.isValid(), qPrintable(unpacked.errorString()));
    QVERIFY(extractArchive(payloadArchivePath(), unpacked.path()));
    m_payloadExtension = snapshot(unpacked.filePath(QStringLiteral("Install/Install/") + kExtensionName));
    QVERIFY(m_payloadExtension.contains("CSXS/manifest.xml"));
}

void TestAInstallThread::init()
{
    QFile::remove(base()); // a blocker file left by a failure test
    QDir(base()).removeRecursively();
    QDir(m_home.filePath("tmp")).removeRecursively();
    QDir(m_home.filePath("archives")).removeRecursively();
    QVERIFY(QDir(m_home.path()).mkdir("tmp"));
    QVERIFY(QDir(m_home.path()).mkdir("archives"));
    QVERIFY(QFile::setPermissions(m_home.filePath("tmp"), QFile::Permissions(0x7777)));
    QCOMPARE(QDir::tempPath(), m_home.filePath("tmp"));
    resetCatalogue();
}

QStringList TestAInstallThread::temporaryLeftovers() const
{
    return QDir(m_home.filePath("tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

void TestAInstallThread::useCatalogueOf(int records)
{
    const PluginRecord builtIn = resetCatalogue()->first();
    catalogue()->clear();
    for (int i = 0; i < records; ++i)
        catalogue()->append(builtIn);
}

QString TestAInstallThread::archive(const QString& name, const QList<QPair<QString, QByteArray>>& entries)
{
    const QString path = m_home.filePath("archives/" + name);
    return writeZip(path, entries) ? path : QString();
}

void TestAInstallThread::installProgress_data()
{
    QTest::addColumn<int>("records");
    QTest::addColumn<QList<int>>("expected");
    QTest::newRow("0 records") << 0 << QList<int>{10, 100};
    QTest::newRow("1 record") << 1 << QList<int>{10, 0, 100};
    QTest::newRow("3 records") << 3 << QList<int>{10, 0, 30, 60, 100};
    QTest::newRow("7 records") << 7 << QList<int>{10, 0, 12, 25, 38, 51, 64, 77, 100};
}

void TestAInstallThread::installProgress()
{
    QFETCH(int, records);
    QFETCH(QList<int>, expected);
    useCatalogueOf(records);
    AInstallThread thread;
    const JobResult result = runJob(thread, "install");
    QCOMPARE(result.progress, expected);
    QCOMPARE(result.notices, QStringList());
    QCOMPARE(QFileInfo::exists(installed()), records > 0);
    QCOMPARE(temporaryLeftovers(), QStringList());
}

void TestAInstallThread::uninstallProgress_data()
{
    QTest::addColumn<int>("records");
    QTest::addColumn<QList<int>>("expected");
    QTest::newRow("0 records") << 0 << QList<int>{100};
    QTest::newRow("1 record") << 1 << QList<int>{0, 100};
    QTest::newRow("3 records") << 3 << QList<int>{0, 33, 66, 100};
    QTest::newRow("7 records") << 7 << QList<int>{0, 14, 28, 42, 57, 71, 85, 100};
}

void TestAInstallThread::uninstallProgress()
{
    QFETCH(int, records);
    QFETCH(QList<int>, expected);
    QVERIFY(QDir().mkpath(installed()));
    useCatalogueOf(records);
    AInstallThread thread;
    const JobResult result = runJob(thread, "uninstall");
    QCOMPARE(result.progress, expected);
    QCOMPARE(result.notices, QStringList());
    QCOMPARE(QFileInfo::exists(installed()), records == 0);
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
    QTest::newRow("only files at the top") << "files-only.zip";
    QTest::newRow("missing archive") << "missing.zip";
    QTest::newRow("not a zip archive") << "not-a-zip.zip";
}

void TestAInstallThread::installWithoutSourceRoot()
{
    QFETCH(QString, payload);
    archive("files-only.zip", {{"readme.txt", "a"}, {"Install", "not a folder"}});
    QVERIFY(writeFile(m_home.filePath("archives/not-a-zip.zip"), "PK but not really"));

    AInstallThread thread;
    thread.setPayloadPath(m_home.filePath("archives/" + payload));
    const JobResult result = runJob(thread, "install");
    QCOMPARE(result.progress, QList<int>({10}));
    QCOMPARE(result.notices, QStringList("安装文件错误!"));
    QVERIFY(!QFileInfo::exists(extensions()));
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
    QVERIFY(!QFileInfo::exists(extensions()));
    QCOMPARE(temporaryLeftovers(), QStringList());
}

void TestAInstallThread::installFailureStopsJob_data()
{
    QTest::addColumn<QString>("blocker");
    QTest::addColumn<QString>("failedPath");
    QTest::newRow("file where the extension goes") << installed() << installed();
    QTest::newRow("file where the extensions folder goes") << extensions() << extensions();
    QTest::newRow("file where a parent goes") << base() << extensions();
}

void TestAInstallThread::installFailureStopsJob()
{
    QFETCH(QString, blocker);
    QFETCH(QString, failedPath);
    QVERIFY(QDir().mkpath(QFileInfo(blocker).path()));
    QVERIFY(writeFile(blocker, "in the way"));

    AInstallThread thread;
    const JobResult result = runJob(thread, "install");
    QCOMPARE(result.progress, QList<int>({10}));
    QCOMPARE(result.notices, QStringList("Tavrel插件安装失败!\n" + QDir::toNativeSeparators(failedPath)));
    QCOMPARE(readFile(blocker), QByteArray("in the way"));
    QCOMPARE(temporaryLeftovers(), QStringList());
}

void TestAInstallThread::installFailureWhenOldTargetStays()
{
#ifdef Q_OS_WIN
    QSKIP("Needs POSIX folder permissions");
#else
    QVERIFY(QDir().mkpath(installed() + "/locked"));
    QVERIFY(writeFile(installed() + "/locked/held.js", "held"));
    QVERIFY(QFile::setPermissions(installed() + "/locked",
                                  QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    QVERIFY(QFile::setPermissions(extensions(), QFile::Permissions(0x7777)));
    QVERIFY(QFile::setPermissions(installed(), QFile::Permissions(0x7777)));

    JobResult result;
    {
        Unprivileged asUser;
        AInstallThread thread;
        result = runJob(thread, "install");
    }
    QVERIFY(QFile::setPermissions(installed() + "/locked", QFile::Permissions(0x7777)));
    QCOMPARE(result.progress, QList<int>({10}));
    QCOMPARE(result.notices, QStringList("Tavrel插件安装失败!\n" + installed()));
    QCOMPARE(readFile(installed() + "/locked/held.js"), QByteArray("held"));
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

void TestAInstallThread::uninstallReportsFolderThatStays()
{
#ifdef Q_OS_WIN
    QSKIP("Needs POSIX folder permissions");
#else
    QVERIFY(QDir().mkpath(installed() + "/locked"));
    QVERIFY(QDir().mkpath(extensions() + "/Second"));
    QVERIFY(writeFile(installed() + "/locked/held.js", "held"));
    QVERIFY(QFile::setPermissions(installed() + "/locked",
                                  QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    QVERIFY(QFile::setPermissions(extensions(), QFile::Permissions(0x7777)));
    QVERIFY(QFile::setPermissions(installed(), QFile::Permissions(0x7777)));
    QVERIFY(QFile::setPermissions(extensions() + "/Second", QFile::Permissions(0x7777)));
    catalogue()->first().installedFolders = "TavrelPlugins8801;Second";

    JobResult result;
    {
        Unprivileged asUser;
        AInstallThread thread;
        result = runJob(thread, "uninstall");
    }
    QVERIFY(QFile::setPermissions(installed() + "/locked", QFile::Permissions(0x7777)));
    QCOMPARE(result.progress, QList<int>({0}));
    QCOMPARE(result.notices, QStringList("Tavrel插件卸载失败!\n" + installed()));
    QVERIFY(QFileInfo::exists(installed() + "/locked/held.js"));
    QVERIFY(!QFileInfo::exists(extensions() + "/Second"));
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

QTEST_GUILESS_MAIN(TestAInstallThread)
#include "tst_ainstallthread.moc"
