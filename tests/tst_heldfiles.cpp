#include "jobfixture.h"

#include <QDirIterator>
#include <QProcess>
#include <QtTest>

#include <algorithm>
#include <thread>

#ifdef Q_OS_UNIX
#include <cerrno>
#endif

using namespace testsupport;

// Files and folders that a running host or another program holds, and the notices that say why a job failed.
class TestHeldFiles : public JobFixture
{
    Q_OBJECT
private slots:
    void heldOldFolderNeverBlocks();
    void uninstallIsAllOrNothing();
    void fileHeldByHost_data();
    void fileHeldByHost();
    void faultsSayWhy_data();
    void faultsSayWhy();
    void briefHoldDoesNotFailInstall();

private:
    void makeLockedInstallation();
    void releaseLockedInstallation();
};

// An installation holding a folder whose file an ordinary user cannot delete; the folders around it are
// open to every user, so only that file resists.
void TestHeldFiles::makeLockedInstallation()
{
    QVERIFY(QDir().mkpath(installed() + "/locked"));
    QVERIFY(writeFile(installed() + "/locked/held.js", "held"));
    QVERIFY(QFile::setPermissions(installed() + "/locked",
                                  QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    QVERIFY(QFile::setPermissions(extensions(), QFile::Permissions(0x7777)));
    QVERIFY(QFile::setPermissions(installed(), QFile::Permissions(0x7777)));
}

// Lets every copy of the locked folder go again, wherever the installer has moved it.
void TestHeldFiles::releaseLockedInstallation()
{
    QDirIterator it(extensions(), {"locked"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        QVERIFY(QFile::setPermissions(it.next(), QFile::Permissions(0x7777)));
}

// An old folder that cannot be deleted after the swap (a host holding one of its files) leaves the host's
// sight and never makes a later run fail; a run after it has been let go removes it.
void TestHeldFiles::heldOldFolderNeverBlocks()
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

// A file the job cannot delete (a running host holds it) must not leave half an extension under its name:
// the whole folder leaves the host's sight first, and what cannot be deleted yet goes at a later run.
void TestHeldFiles::uninstallIsAllOrNothing()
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

void TestHeldFiles::fileHeldByHost_data()
{
    addModeRows();
}

// A running host holds its files open without FILE_SHARE_DELETE. Whether Windows lets the folder be moved
// then or not, the extension under its name is whole (the old one, the new one, or none after uninstalling),
// the notice says which, and the held copy never blocks a later run.
void TestHeldFiles::fileHeldByHost()
{
#ifndef Q_OS_WIN
    QSKIP("Windows share modes; the same cases run on folder permissions elsewhere");
#else
    QFETCH(QString, mode);
    makePreviousInstallation();
    const QMap<QString, QByteArray> previous = snapshot(installed());
    const std::wstring heldPath = QDir::toNativeSeparators(installed() + "/CSXS/manifest.xml").toStdWString();
    platform::OwnedHandle held = owned(CreateFileW(heldPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    QVERIFY(held.isOpen());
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
    QVERIFY(held.close());

    AInstallThread thread;
    const JobResult result = runJob(thread, mode);
    QCOMPARE(result.notices, QStringList());
    QCOMPARE(reservedLeftovers(), QStringList());
#endif
}

void TestHeldFiles::faultsSayWhy_data()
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
void TestHeldFiles::faultsSayWhy()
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
        VERIFY_DONE(makeLink(victim, base()));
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
    TestProcess holder;
    if (fault == "held folder") {
        holder.start(KESTRUNE_HOLD_FOLDER, {QDir::toNativeSeparators(installed())});
        QVERIFY2(holder.says("held"), qPrintable(holder.seen()));
    }
#endif
    if (fault == "read-only") {
        QVERIFY(QFile::setPermissions(extensions(), QFile::Permissions(0x5555)));
    }
#ifdef Q_OS_WIN
    platform::OwnedHandle heldFile;
    if (fault == "held unpacked file") {
        const auto file = std::find_if(m_payloadExtension.keyBegin(), m_payloadExtension.keyEnd(),
                                       [](const QString& name) { return !name.endsWith('/'); });
        QVERIFY(file != m_payloadExtension.keyEnd());
        thread.setExtractedHook([&heldFile, name = *file](const QString& temporary) {
            const QString path = temporary + "/Install/Install/" + kExtensionName + "/" + name;
            heldFile = owned(CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()),
                                         GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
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
        QVERIFY(heldFile.isOpen());
        heldFile.reset();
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
        VERIFY_DONE(removeTestTree(victim));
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
        QVERIFY2(holder.finishes(), qPrintable(holder.seen()));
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

// A virus scanner that opens the installed folder, without sharing its deletion, just as the swap begins and lets
// go of it a moment later makes the move aside wait, not fail.
void TestHeldFiles::briefHoldDoesNotFailInstall()
{
#ifndef Q_OS_WIN
    QSKIP("Open folders block renaming only under Windows");
#else
    makePreviousInstallation();
    AInstallThread thread;
    bool held = false;
    std::thread scanner;
    thread.setExtractedHook([&](const QString&) {
        platform::OwnedHandle folder = owned(CreateFileW(
            reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(installed()).utf16()), GENERIC_READ,
            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        held = folder.isOpen();
        scanner = std::thread([folder = std::move(folder)]() mutable {
            Sleep(200);
            folder.reset();
        });
    });
    const JobResult result = runJob(thread, "install");
    if (scanner.joinable())
        scanner.join();
    QVERIFY(held);
    QCOMPARE(result.notices, QStringList());
    QCOMPARE(result.progress, QList<int>({10, 0, 100}));
    QCOMPARE(snapshot(installed()), m_payloadExtension);
#endif
}

QTEST_GUILESS_MAIN(TestHeldFiles)
#include "tst_heldfiles.moc"
