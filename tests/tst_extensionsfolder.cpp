#include "jobfixture.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace testsupport;

// An extensions folder the system cannot name: Common Files unknown, or outside the local code page.
class TestExtensionsFolder : public JobFixture
{
    Q_OBJECT
private slots:
    void unknownExtensionsFolderInstallsNothing_data();
    void unknownExtensionsFolderInstallsNothing();
    void commonFilesOutsideCodePage();
};

void TestExtensionsFolder::unknownExtensionsFolderInstallsNothing_data()
{
    QTest::addColumn<QString>("dataFolder");
    QTest::newRow("relative") << "relative/data";
    // Cut to the path buffer's size, the path would name another folder.
    QTest::newRow("too long") << m_home.filePath(QString(240, 'a') + "/" + QString(240, 'b'));
}

// Where the system cannot say where Common Files is, nothing may be installed anywhere else.
void TestExtensionsFolder::unknownExtensionsFolderInstallsNothing()
{
#if !defined(KESTRUNE_INSTALL_CHILD) || defined(Q_OS_WIN)
    QSKIP("The shell's answer cannot be changed under Wine; the child's data folder can");
#else
    QFETCH(QString, dataFolder);
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    TestProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", dataFolder);
    child.setProcessEnvironment(environment);
    child.setWorkingDirectory(scratch.path());
    child.start(KESTRUNE_INSTALL_CHILD, {payloadArchivePath()});
    QVERIFY2(child.finishes(), qPrintable(child.seen()));
    QCOMPARE(QString::fromLocal8Bit(child.readAllStandardOutput()),
             "notice Tavrel插件安装失败!|%CommonProgramFiles%\\Adobe\\CEP\\extensions|"
                 + ownReason(Failure::Reason::UnknownFolder) + "\n");
    QCOMPARE(snapshot(scratch.path()), (QMap<QString, QByteArray>()));
    QVERIFY(!QFileInfo::exists(m_home.filePath(QString(240, 'a'))));
#endif
}

// A Common Files folder whose name the local code page cannot hold: here a data folder whose name is not valid
// in the locale's encoding. Read as text and back, it would name another folder. Install and Uninstall must
// both act on the real folder, or both fail; neither may take another folder for it.
void TestExtensionsFolder::commonFilesOutsideCodePage()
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
    platform::OwnedHandle made(::open(marker.constData(), O_CREAT | O_WRONLY, 0644));
    QVERIFY(made.isOpen() && made.close());
    const QByteArray before = qgetenv("XDG_DATA_HOME");
    const auto runChild = [&](const char* mode) {
        qputenv("XDG_DATA_HOME", dataFolder);
        qputenv("INSTALL_CHILD_MODE", mode);
        TestProcess child;
        child.start(KESTRUNE_INSTALL_CHILD, {payloadArchivePath()});
        const bool finished = child.finishes();
        qputenv("XDG_DATA_HOME", before);
        qunsetenv("INSTALL_CHILD_MODE");
        return finished ? QString::fromLocal8Bit(child.readAllStandardOutput()) : "<did not end: " + child.seen() + ">";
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

QTEST_GUILESS_MAIN(TestExtensionsFolder)
#include "tst_extensionsfolder.moc"
