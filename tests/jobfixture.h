#pragma once

// The fixture of the programs that run the worker's jobs: a job run with what it signals, the failure notices as
// the user reads them, and a home of the test's own with an extensions folder, archives and earlier installations.

#include "app/statusmessage.h"
#include "catalogue/plugincatalogue.h"
#include "host/failure.h"
#include "resources/payload.h"
#include "worker/ainstallthread.h"
#include "worker/jobmessages.h"

#include "testsupport.h"

#include <QDir>
#include <QObject>
#include <QRandomGenerator>
#include <QtTest>

#include <cstring>

namespace testsupport {

struct JobResult
{
    QList<int> progress;
    QStringList notices; // the text each status message would show
    bool finished = false;
};

inline JobResult runJob(AInstallThread& thread, const QString& mode)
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

// Our own reason for one of our checks, as the notice gives it.
inline QString ownReason(Failure::Reason reason)
{
    return reasonText(Failure::own(QString(), reason));
}

// A failure notice as the user reads it: the fixed first line, then the path and its reason.
inline QString installFailure(const QString& path, const QString& reason)
{
    return "Tavrel插件安装失败!\n" + QDir::toNativeSeparators(path) + "\n" + reason;
}

inline QString uninstallFailure(const QString& path, const QString& reason)
{
    return "Tavrel插件卸载失败!\n" + QDir::toNativeSeparators(path) + "\n" + reason;
}

// One row per job.
inline void addModeRows()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("install") << "install";
    QTest::newRow("uninstall") << "uninstall";
}

// The fixture of a job test: a home of its own (see InstallFolders) and, before each test, nothing two levels above
// the extensions folder, empty folders for archives and temporary files, and the built-in catalogue.
class JobFixture : public QObject, protected InstallFolders
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(m_home.isValid(), qPrintable(m_home.errorString()));
        // Open to every user, so that the tests that drop root's privileges can still work in it.
        QVERIFY(QFile::setPermissions(m_home.path(), QFile::Permissions(0x7777)));
        const QString missing = isolate();
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
    }

    void init()
    {
        QFile::remove(base()); // a blocker file left by a failure test
        VERIFY_DONE(removeTestTree(base()));
        QDir(m_home.filePath("tmp")).removeRecursively();
        QDir(m_home.filePath("archives")).removeRecursively();
        QVERIFY(QDir(m_home.path()).mkdir("tmp"));
        QVERIFY(QDir(m_home.path()).mkdir("archives"));
        QVERIFY(QFile::setPermissions(m_home.filePath("tmp"), QFile::Permissions(0x7777)));
        QCOMPARE(QDir::tempPath(), m_home.filePath("tmp"));
        resetCatalogue();
    }

protected:
    // Two levels above the extensions folder: what the tests may touch around it.
    QString base() const { return QDir::cleanPath(m_extensions + "/../.."); }

    QStringList temporaryLeftovers() const
    {
        return QDir(m_home.filePath("tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // Entries of the extensions folder that only the installer's own bookkeeping makes.
    QStringList reservedLeftovers() const
    {
        QStringList leftovers
            = QDir(extensions()).entryList({".kestrune*"}, QDir::AllEntries | QDir::Hidden | QDir::System);
#ifdef Q_OS_WIN
        leftovers.removeAll(platform::FolderLock::kLockFile); // it stays there, empty, so that nobody else can hold it
#endif
        return leftovers;
    }

    // An older version of the extension: other contents, a file the payload lacks, a read-only file.
    void makePreviousInstallation()
    {
        QVERIFY(QDir().mkpath(installed() + "/CSXS"));
        QVERIFY(QDir().mkpath(installed() + "/old/empty"));
        QVERIFY(writeFile(installed() + "/CSXS/manifest.xml", "<ExtensionManifest Version=\"6.0\"/>"));
        QVERIFY(writeFile(installed() + "/old/only-in-old.js", QByteArray(50000, 'o')));
        QVERIFY(writeFile(installed() + "/readonly.txt", "r"));
        QVERIFY(QFile::setPermissions(installed() + "/readonly.txt", QFile::ReadOwner | QFile::ReadOther));
    }

    // The built-in payload with one byte of a deflated entry's data flipped.
    QString damagedPayload()
    {
        QByteArray zip = readFile(payloadArchivePath());
        const int header = zip.indexOf("Install/Install/TavrelPlugins8801/js/panel.js");
        const int data = header + int(strlen("Install/Install/TavrelPlugins8801/js/panel.js")) + 40;
        if (header < 30 || zip.at(header - 30 + 8) != 8)
            return QString(); // not the deflated local entry the damage is meant for
        zip[data] = char(zip.at(data) ^ 0x10);
        const QString path = m_home.filePath("archives/damaged.zip");
        return writeFile(path, zip) ? path : QString();
    }

    // An archive laid out as the built-in one, with many larger files (half of them incompressible), written
    // once per test run.
    QString largePayload(int files, int fileSize)
    {
        QList<QPair<QString, QByteArray>> entries{{"Install/", {}}, {"Install/Install/", {}}};
        const QString root = QStringLiteral("Install/Install/") + kExtensionName + "/";
        entries.append({root, {}});
        entries.append({root + "CSXS/", {}});
        entries.append({root + "CSXS/manifest.xml", "<ExtensionManifest Version=\"7.0\"/>"});
        QRandomGenerator random(42);
        for (int i = 0; i < files; ++i) {
            const QString folder = root + QStringLiteral("data%1/").arg(i % 10);
            if (i < 10)
                entries.append({folder, {}});
            QByteArray contents(fileSize, Qt::Uninitialized);
            if (i % 2)
                random.fillRange(reinterpret_cast<quint32*>(contents.data()), fileSize / 4);
            else
                contents.fill(char('a' + i % 26));
            entries.append({folder + QStringLiteral("file%1.bin").arg(i), contents});
        }
        const QString path = QDir::temp().filePath(QStringLiteral("../large-%1-%2.zip").arg(files).arg(fileSize));
        return writeZip(path, entries) ? QDir::cleanPath(path) : QString();
    }

    QString archive(const QString& name, const QList<QPair<QString, QByteArray>>& entries)
    {
        const QString path = m_home.filePath("archives/" + name);
        return writeZip(path, entries) ? path : QString();
    }
};

} // namespace testsupport
