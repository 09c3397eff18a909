#include "jobfixture.h"

#include <QScopeGuard>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <iterator>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace testsupport;

namespace {

// The reserved folder being worked on, swapped for a link by its owner in the middle of the job.
QString g_raceExtensions;
QString g_raceReserved;
QString g_raceTarget;
QString g_raceMovedTo;
bool g_raceAttempted = false;
bool g_raceSwapped = false;

// Plays the owner of a reserved folder who waits until the installer is busy in it, then renames it away and
// puts a link to a folder outside in its place. A folder the installer has set aside already is found and
// swapped under its new name; once that has gone into the staging area, the staging area is swapped.
void swapReservedFolder(const QString& = QString())
{
    if (g_raceAttempted)
        return;
    QString folder = g_raceExtensions + "/" + g_raceReserved;
    if (!QFileInfo(folder).isDir() || platform::isLink(folder)) {
        const QStringList setAside
            = QDir(g_raceExtensions).entryList({".kestrune-staging-*"}, QDir::Dirs | QDir::Hidden);
        if (setAside.size() > 1)
            return;
        folder = g_raceExtensions + "/" + (setAside.isEmpty() ? QStringLiteral(".kestrune-staging") : setAside.first());
        if (!QFileInfo(folder).isDir() || platform::isLink(folder))
            return;
    }
    g_raceAttempted = true;
#ifdef Q_OS_WIN
    // Through the system, whose share modes bind it as they would bind another program: a folder the installer
    // holds cannot be renamed (Wine resolves opens relative to a held folder by its path, so a rename by the host,
    // which Windows would refuse, is no case to test there).
    g_raceSwapped = MoveFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(folder).utf16()),
                              reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(g_raceMovedTo).utf16()));
#else
    g_raceSwapped = QDir().rename(folder, g_raceMovedTo);
#endif
    g_raceSwapped = g_raceSwapped && makeLink(g_raceTarget, folder);
}

// The system's reason when a name is taken by the time the installer renames or makes something there.
#ifdef Q_OS_WIN
constexpr quint32 kNameTaken = ERROR_ALREADY_EXISTS;
#else
constexpr quint32 kNameTaken = EEXIST;
#endif

// How often a racer plants again when it is to do so at every try: more often than any bounded job tries.
constexpr int kEveryTry = 1000;

// Plays another account (where the tests may drop root's privileges) putting something at path: a folder with a
// file in it, a file, or a link to target.
bool plantAsAnotherAccount(const QString& path, const QString& what, const QString& target = QString())
{
    Unprivileged asAnother;
    if (what == "folder")
        return QDir().mkdir(path) && writeFile(path + "/planted.js", "planted");
    if (what == "file")
        return writeFile(path, "planted");
    return bool(makeLink(target, path));
}

// A racer at a reserved name: each time the installer has set aside what stood there, it plants a file there again,
// as long as it has plants left.
struct ReservedRacer
{
    QString path;
    int plantsLeft = 0;
    int freed = 0; // how often the installer set aside what stood at the name
    bool refused = false;
};
ReservedRacer g_reservedRacer;

void plantAgainAtReservedName(const QString& path)
{
    if (path != g_reservedRacer.path)
        return;
    ++g_reservedRacer.freed;
    if (g_reservedRacer.plantsLeft == 0)
        return;
    --g_reservedRacer.plantsLeft;
    if (!plantAsAnotherAccount(path, "file"))
        g_reservedRacer.refused = true;
}

} // namespace

// What others put in the extensions folder: links, reserved folders swapped for links in the middle of a job, and
// entries planted at the reserved names.
class TestPlantedEntries : public JobFixture
{
    Q_OBJECT
private slots:
    void linksAreNeverFollowed_data();
    void linksAreNeverFollowed();
    void swappedReservedFolderLeadsNowhere_data();
    void swappedReservedFolderLeadsNowhere();
    void plantedEntriesNeverBlock_data();
    void plantedEntriesNeverBlock();
    void racersBesideTheJob_data();
    void racersBesideTheJob();

private:
    QMap<QString, QByteArray> outsideExtensions() const;
};

// Everything two levels above the extensions folder but the extensions folder's contents.
QMap<QString, QByteArray> TestPlantedEntries::outsideExtensions() const
{
    QMap<QString, QByteArray> entries = snapshot(base());
    const QString inside = QDir(base()).relativeFilePath(extensions()) + "/";
    for (auto it = entries.begin(); it != entries.end();)
        it = it.key().startsWith(inside) && it.key() != inside ? entries.erase(it) : std::next(it);
    return entries;
}

void TestPlantedEntries::linksAreNeverFollowed_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("failedPath"); // where the job must fail
    QTest::addColumn<int>("reason"); // and why: a Failure::Reason of a check of ours
    const QString extension = kExtensionName;
    QTest::newRow("install over a link at the extension's name") << "install" << extension << "" << 0;
    // The link is put back as it was; the notice gives the system's reason for the move that failed.
    QTest::newRow("install over a link at the extension's name, failing after it")
        << "install" << extension + "|fails" << installed() << int(Failure::Reason::System);
    QTest::newRow("uninstall of a link at the extension's name") << "uninstall" << extension << "" << 0;
    QTest::newRow("install over a link inside the extension") << "install" << extension + "/linked"
                                                              << "" << 0;
    QTest::newRow("uninstall of a link inside the extension") << "uninstall" << extension + "/linked"
                                                              << "" << 0;
    QTest::newRow("install, link at the staging area") << "install"
                                                       << ".kestrune-staging"
                                                       << "" << 0;
    QTest::newRow("install, link at the moved-aside area") << "install"
                                                           << ".kestrune-previous"
                                                           << "" << 0;
    QTest::newRow("uninstall, link at the staging area") << "uninstall"
                                                         << ".kestrune-staging"
                                                         << "" << 0;
    QTest::newRow("uninstall, link at the moved-aside area") << "uninstall"
                                                             << ".kestrune-previous"
                                                             << "" << 0;
    QTest::newRow("install, link at the lock file") << "install"
                                                    << ".kestrune-lock"
                                                    << "" << 0;
    QTest::newRow("uninstall, link at the lock file") << "uninstall"
                                                      << ".kestrune-lock"
                                                      << "" << 0;
    QTest::newRow("install, temporary folder swapped for a link")
        << "install"
        << "<temporary>" << installed() << int(Failure::Reason::LinkInPlace);
    QTest::newRow("install, extracted folder swapped for a link")
        << "install"
        << "<extension>/js" << installed() << int(Failure::Reason::AlteredFile);
}

// Whatever the installer removes, replaces or moves aside, it never enters a link: the link's target stays
// as it was, byte for byte.
void TestPlantedEntries::linksAreNeverFollowed()
{
    QFETCH(QString, mode);
    QFETCH(QString, link);
    QFETCH(QString, failedPath);
    QFETCH(int, reason);
    // The victim looks like what the installer handles, so following the link would do visible harm.
    const QString victim = base() + "/victim";
    const QString victimExtension = victim + "/Install/Install/" + kExtensionName;
    QVERIFY(QDir().mkpath(victimExtension + "/CSXS"));
    QVERIFY(writeFile(victimExtension + "/CSXS/manifest.xml", "the developer's own"));
    QVERIFY(writeFile(victim + "/work.jsx", "unsaved work"));
    QVERIFY(QDir().mkpath(victim + "/js"));
    const QMap<QString, QByteArray> before = snapshot(victim);

    AInstallThread thread;
    // Made to fail once the link has gone out of the way: the staged folder is gone when it is to be moved in.
    QString unpackedTo;
    if (link.endsWith("|fails")) {
        link.chop(int(strlen("|fails")));
        thread.setExtractedHook([&](const QString& folder) { unpackedTo = folder; });
        thread.setMovedAsideHook([&] {
            const QString staged = unpackedTo + "/Install/Install/" + kExtensionName;
            QVERIFY(QDir().rename(staged, staged + "-gone"));
        });
    }
    if (link.contains('/') || link.startsWith('<') || link.endsWith("-lock"))
        makePreviousInstallation();
    Done swappedIn{true, {}};
    if (link.startsWith('<')) {
        thread.setExtractedHook([&](const QString& temporary) {
            const QString swapped = link == "<temporary>"
                ? temporary
                : temporary + "/Install/Install/" + kExtensionName + link.mid(link.indexOf('/'));
            QDir().rename(swapped, base() + "/moved-away");
            swappedIn = makeLink(link == "<temporary>" ? victim : victim + "/js", swapped);
        });
    } else {
        QVERIFY(QDir().mkpath(QFileInfo(extensions() + "/" + link).path()));
        VERIFY_DONE(makeLink(victim, extensions() + "/" + link));
        QVERIFY(platform::isLink(extensions() + "/" + link));
    }
    const QMap<QString, QByteArray> previous = snapshot(installed());

    const JobResult result = runJob(thread, mode);
    VERIFY_DONE(swappedIn);
    QCOMPARE(snapshot(victim), before);
    const QString failure = mode == "install" ? "Tavrel插件安装失败!\n" : "Tavrel插件卸载失败!\n";
    if (!failedPath.isEmpty()) {
        const QString where = failure + QDir::toNativeSeparators(failedPath) + "\n";
        if (Failure::Reason(reason) == Failure::Reason::System) {
            QCOMPARE(result.notices.size(), 1);
            QVERIFY2(result.notices.first().startsWith(where), qPrintable(result.notices.first()));
        } else {
            QCOMPARE(result.notices, QStringList(where + ownReason(Failure::Reason(reason))));
        }
        QCOMPARE(snapshot(installed()), previous);
        QCOMPARE(platform::isLink(installed()), link == QString(kExtensionName));
    } else if (underWine() && !result.notices.isEmpty()) {
        // Wine cannot remove a symbolic link to a folder: the job says so, names the link, and has changed
        // nothing under the extension's name.
        QCOMPARE(result.notices.size(), 1);
        QVERIFY2(result.notices.first().startsWith(failure), qPrintable(result.notices.first()));
        QVERIFY2(platform::isLink(result.notices.first().section('\n', 1, 1)), qPrintable(result.notices.first()));
        QCOMPARE(snapshot(installed()), previous);
        return;
    } else if (mode == "install") {
        QCOMPARE(result.notices, QStringList());
        QVERIFY(!platform::isLink(installed()));
        QCOMPARE(snapshot(installed()), m_payloadExtension);
    } else {
        QCOMPARE(result.notices, QStringList());
        QCOMPARE(result.progress, QList<int>({0, 100}));
        QVERIFY(!QFileInfo::exists(installed()) && !platform::isLink(installed()));
    }
    // Under Wine the links that could not be removed wait in the staging area.
    if (!underWine())
        QCOMPARE(reservedLeftovers(), QStringList());
}

void TestPlantedEntries::swappedReservedFolderLeadsNowhere_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("reserved");
    QTest::addColumn<QString>("step"); // when the folder is swapped
    QTest::addColumn<bool>("planted"); // made by a user (with rights of their own), or left by an earlier run
    QTest::newRow("staging leftovers before an install, planted") << "install"
                                                                  << ".kestrune-staging"
                                                                  << "removing the first leftover" << true;
    QTest::newRow("staging leftovers before an uninstall, planted") << "uninstall"
                                                                    << ".kestrune-staging"
                                                                    << "removing the first leftover" << true;
    QTest::newRow("moved-aside folders before an install, planted") << "install"
                                                                    << ".kestrune-previous"
                                                                    << "removing the first folder" << true;
    QTest::newRow("moved-aside folders before an uninstall, planted") << "uninstall"
                                                                      << ".kestrune-previous"
                                                                      << "removing the first folder" << true;
#ifndef Q_OS_WIN
    // Where a standard user may rename in the extensions folder (no share modes), even folders of ours.
    QTest::newRow("staging leftovers before an install, left by a run") << "install"
                                                                        << ".kestrune-staging"
                                                                        << "removing the first leftover" << false;
    QTest::newRow("moved-aside folders before an uninstall, left by a run") << "uninstall"
                                                                            << ".kestrune-previous"
                                                                            << "removing the first folder" << false;
    QTest::newRow("moved-aside area during the swap") << "install"
                                                      << ".kestrune-previous"
                                                      << "installed folder moved aside" << false;
#endif
}

// A reserved folder that the installer has looked at and is working in may be renamed away and replaced by a
// link (a junction under Windows) by whoever may rename in the extensions folder. What the installer does
// next in it still happens in the folder it holds: nothing outside the extensions folder is moved or deleted.
void TestPlantedEntries::swappedReservedFolderLeadsNowhere()
{
    QFETCH(QString, mode);
    QFETCH(QString, reserved);
    QFETCH(QString, step);
    QFETCH(bool, planted);
    // Outside: what a link in place of the reserved folder would lead the next steps to, under the same names.
    const QString outside = base() + "/outside";
    const QStringList names{"a", "victim", kExtensionName};
    for (const QString& name : names) {
        QVERIFY(QDir().mkpath(outside + "/" + name + "/inner"));
        QVERIFY(writeFile(outside + "/" + name + "/inner/work.txt", "not the installer's"));
    }
    const QMap<QString, QByteArray> before = snapshot(outside);

    AInstallThread thread;
    const QString folder = extensions() + "/" + reserved;
    if (step == "installed folder moved aside") {
        makePreviousInstallation();
        thread.setMovedAsideHook([] { swapReservedFolder(); });
    } else {
        // Each name is there twice: whichever the installer takes first, the next one would be reached
        // through the link.
        for (const QString& name : names) {
            QVERIFY(QDir().mkpath(folder + "/" + name + "/inner/deeper"));
            QVERIFY(writeFile(folder + "/" + name + "/inner/planted.txt", "planted"));
            // Taken by a newer folder, so that the old one goes.
            if (reserved == ".kestrune-previous")
                QVERIFY(QDir().mkpath(extensions() + "/" + name));
        }
        // Under Windows a folder made as here has inherited rights, never the installer's own.
#ifndef Q_OS_WIN
        if (planted)
            QVERIFY(QFile::setPermissions(folder, QFile::Permissions(0x7777)));
#else
        Q_UNUSED(planted)
#endif
        platform::setRemoveTreeHook(swapReservedFolder);
    }
    g_raceExtensions = extensions();
    g_raceReserved = reserved;
    g_raceTarget = outside;
    g_raceMovedTo = base() + "/moved-away";
    g_raceAttempted = false;
    g_raceSwapped = false;
    const JobResult result = runJob(thread, mode);
    platform::setRemoveTreeHook(nullptr);
    QVERIFY2(g_raceAttempted, "the folder was never swapped");
#ifdef Q_OS_WIN
    // Held without FILE_SHARE_DELETE, the folder cannot be renamed at all.
    QVERIFY(!g_raceSwapped);
#else
    QVERIFY(g_raceSwapped);
#endif
    QCOMPARE(snapshot(outside), before);
    QVERIFY(result.finished);
    VERIFY_DONE(removeTestTree(folder));
}

void TestPlantedEntries::plantedEntriesNeverBlock_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("name"); // where in the extensions folder
    QTest::addColumn<QString>("planted");
    const QString lock = platform::FolderLock::kLockFile;
    const QString staging = ".kestrune-staging";
    const QString previous = ".kestrune-previous";
    for (const QString mode : {"install", "uninstall"}) {
        auto row = [&](const QString& what, const QString& name, const QString& planted) {
            QTest::newRow(qPrintable(mode + ", " + what)) << mode << name << planted;
        };
        row("lock file of another", lock, "file");
        row("lock folder", lock, "folder");
        row("lock file held by its planter", lock, "held");
        row("staging file", staging, "file");
        row("moved-aside area with folders of another", previous, "previous");
#ifndef Q_OS_WIN
        row("lock FIFO", lock, "fifo");
        row("staging FIFO", staging, "fifo");
        row("staging folder of another user", staging, "other user");
#endif
        for (const QString& reserved : {lock, staging, previous})
            row("look-alike of " + reserved, QString(reserved).replace('k', QChar(0x212A)), "look-alike");
    }
}

// Whatever a user planted at the installer's reserved names (the lock file's included) is set aside whole and made
// anew: the job goes through, nothing planted ends up in the extensions folder, and nothing outside it changes.
// Only what its planter still holds open without sharing its deletion stops a job, and only until let go.
void TestPlantedEntries::plantedEntriesNeverBlock()
{
    QFETCH(QString, mode);
    QFETCH(QString, name);
    QFETCH(QString, planted);
    const QString outside = base() + "/outside";
    QVERIFY(QDir().mkpath(outside + "/inner"));
    QVERIFY(writeFile(outside + "/inner/work.txt", "not the installer's"));
    const QMap<QString, QByteArray> before = snapshot(outside);
    makePreviousInstallation();
    const QString at = extensions() + "/" + name;
    if (planted == "file" || planted == "held") {
        QVERIFY(writeFile(at, "planted"));
    } else if (planted == "folder" || planted == "look-alike") {
        if (!QDir().mkpath(at + "/" + kExtensionName)
            || !QDir(extensions()).entryList(QDir::Dirs | QDir::Hidden).contains(name))
            QSKIP("The file system cannot store the name");
        QVERIFY(writeFile(at + "/" + kExtensionName + "/planted.js", "planted"));
    } else if (planted == "previous") {
        for (const QString& folder : {QString(kExtensionName), QStringLiteral("Planted")}) {
            QVERIFY(QDir().mkpath(at + "/" + folder + "/CSXS"));
            QVERIFY(writeFile(at + "/" + folder + "/CSXS/manifest.xml", "planted"));
        }
    }
#ifdef Q_OS_WIN
    // As its planter would hold it: without sharing its deletion.
    platform::OwnedHandle held;
    if (planted == "held") {
        held = owned(CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(at).utf16()), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
        QVERIFY(held.isOpen());
    }
    const bool blocks = planted == "held";
#else
    const QByteArray native = QFile::encodeName(at);
    if (planted == "fifo")
        QVERIFY(::mkfifo(native.constData(), 0666) == 0);
    if (planted == "previous")
        QVERIFY(QFile::setPermissions(at, QFile::Permissions(0x7777)));
    if (planted == "other user") {
        QVERIFY(QDir().mkpath(at + "/" + kExtensionName));
        QVERIFY(writeFile(at + "/" + kExtensionName + "/planted.js", "planted"));
        if (::geteuid() != 0)
            QSKIP("Needs root to give the folder to another user");
        QVERIFY(::chown(native.constData(), 65534, 65534) == 0);
        QVERIFY(::chmod(native.constData(), 0755) == 0);
    }
    // A lock on the file itself does not keep it from being renamed.
    platform::OwnedHandle held;
    if (planted == "held") {
        QVERIFY(::chmod(native.constData(), 0644) == 0);
        held.reset(::open(native.constData(), O_RDONLY | O_CLOEXEC));
        QVERIFY(held.isOpen() && ::flock(int(held.get()), LOCK_EX | LOCK_NB) == 0);
    }
    const bool blocks = false;
#endif
    const bool kept = planted == "look-alike";
    const QMap<QString, QByteArray> lookAlike = kept ? snapshot(at) : QMap<QString, QByteArray>();

    AInstallThread thread;
    JobResult result = runJob(thread, mode);
    const QString failure = mode == "install" ? "Tavrel插件安装失败!\n" : "Tavrel插件卸载失败!\n";
    if (blocks) {
        // Wine reports this process's user as the owner of every file, so there the planter cannot be told from
        // another installer.
        QCOMPARE(result.notices,
                 QStringList(underWine() ? QStringLiteral("安装正在执行，请等待执行完毕!")
                                         : failure + QDir::toNativeSeparators(at)));
        held.reset();
        result = runJob(thread, mode);
    }
    QCOMPARE(result.notices, QStringList());
    QCOMPARE(result.progress.last(), 100);
    if (mode == "install")
        QCOMPARE(snapshot(installed()), m_payloadExtension);
    else
        QVERIFY(!QFileInfo::exists(installed()));
    QStringList expected;
    if (kept)
        expected << name;
    if (mode == "install")
        expected << kExtensionName;
    QStringList found
        = QDir(extensions()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
#ifdef Q_OS_WIN
    found.removeAll(platform::FolderLock::kLockFile);
#endif
    QCOMPARE(found, expected);
    if (kept)
        QCOMPARE(snapshot(at), lookAlike);
    QCOMPARE(snapshot(outside), before);
}

void TestPlantedEntries::racersBesideTheJob_data()
{
    QTest::addColumn<QString>("racer"); // "extension", "reserved" or "staged": where another account races the job
    QTest::addColumn<QString>("name"); // the name it takes (extension rows: the extension's)
    QTest::addColumn<QString>("planted"); // what it puts there, or what it does to the staged tree
    QTest::addColumn<int>("again"); // how many times it takes the name again once the installer has freed it
    QTest::addColumn<bool>("previousLink"); // the installed extension is a link to a folder elsewhere
    QTest::addColumn<int>("tries"); // how often the installer frees the name for it before it stops
    QTest::addColumn<QList<int>>("progress");
    QTest::addColumn<QString>("failedPath"); // empty: the job succeeds
    QTest::addColumn<QString>("reason");
    const QList<int> succeeded{10, 0, 100};
    const QString nameTaken = systemText(kNameTaken);
    const QString extension = kExtensionName;

    // Between the move aside and the move in: what is there is set aside and the move in tried again.
    QTest::newRow("extension's name taken once by a folder")
        << "extension" << extension << "folder" << 1 << false << 2 << succeeded << ""
        << "";
    QTest::newRow("extension's name taken once by a file")
        << "extension" << extension << "file" << 1 << false << 2 << succeeded << ""
        << "";
#ifndef Q_OS_WIN
    // Under Wine a link at the extension's name is removed rather than moved aside, and cannot come back.
    QTest::newRow("extension's name taken once by a link to a folder elsewhere")
        << "extension" << extension << "link" << 1 << false << 2 << succeeded << ""
        << "";
#endif
    // Three tries, then the last refusal; what took the name is set aside again, and the previous extension is back.
    QTest::newRow("extension's name taken at every try") << "extension" << extension << "folder" << kEveryTry << false
                                                         << 3 << QList<int>{10} << installed() << nameTaken;
#ifndef Q_OS_WIN
    QTest::newRow("extension's name taken at every try, previous extension a link")
        << "extension" << extension << "folder" << kEveryTry << true << 3 << QList<int>{10} << installed() << nameTaken;
#endif

    // Planted before the job (the moved-aside area: while the job unpacks), then again each time the installer has
    // set it aside, once or at every try. The lock is tried three times; the staging area is set aside by the
    // recovery first, then tried three times by the recovery's moving out and three times for the temporary folder.
    const QString lock = platform::FolderLock::kLockFile;
    const QString staging = ".kestrune-staging";
    const QString previous = ".kestrune-previous";
    QTest::newRow("lock file planted again once") << "reserved" << lock << "file" << 1 << false << 2 << succeeded << ""
                                                  << "";
    // Set aside a third time, the name is free: the lock is made then, not refused for a name that was taken.
    QTest::newRow("lock file planted again twice") << "reserved" << lock << "file" << 2 << false << 3 << succeeded << ""
                                                   << "";
    QTest::newRow("lock file planted again at every try") << "reserved" << lock << "file" << kEveryTry << false << 3
                                                          << QList<int>() << extensions() + "/" + lock << nameTaken;
    QTest::newRow("staging area planted again once")
        << "reserved" << staging << "file" << 1 << false << 2 << succeeded << ""
        << "";
    // Set aside by the recovery, then once more in the make's first try: the make's own retry is what clears it.
    QTest::newRow("staging area planted again twice")
        << "reserved" << staging << "file" << 2 << false << 3 << succeeded << ""
        << "";
    QTest::newRow("staging area planted again at every try")
        << "reserved" << staging << "file" << kEveryTry << false << 7 << QList<int>() << extensions() + "/" + staging
        << nameTaken;
    QTest::newRow("moved-aside area planted again once")
        << "reserved" << previous << "file" << 1 << false << 2 << succeeded << ""
        << "";
    QTest::newRow("moved-aside area planted again at every try")
        << "reserved" << previous << "file" << kEveryTry << false << 3 << QList<int>{10}
        << extensions() + "/" + previous << nameTaken;

    // The staged tree changed after it was unpacked, before it is moved in.
    const QString altered = ownReason(Failure::Reason::AlteredFile);
    QTest::newRow("staged file edited") << "staged" << extension << "edit" << 0 << false << 0 << QList<int>{10}
                                        << installed() << altered;
    QTest::newRow("staged file added") << "staged" << extension << "add" << 0 << false << 0 << QList<int>{10}
                                       << installed() << altered;
    QTest::newRow("staged file removed") << "staged" << extension << "remove" << 0 << false << 0 << QList<int>{10}
                                         << installed() << altered;
#ifndef Q_OS_WIN
    // The staged tree's own modes keep another account from changing it at all.
    QTest::newRow("staged tree changed by another account")
        << "staged" << extension << "another account" << 0 << false << 0 << succeeded << ""
        << "";
#endif
}

// Another account at work beside an install, at the moments when a name is free or the staged tree not yet moved in:
// whatever it plants is set aside and the step tried again, a bounded number of times; a run that still fails says
// where and why, and keeps the previous extension (or says where it waits); an altered staged tree is never moved
// in. Nothing outside the extensions folder changes either way.
void TestPlantedEntries::racersBesideTheJob()
{
    QFETCH(QString, racer);
    QFETCH(QString, name);
    QFETCH(QString, planted);
    QFETCH(int, again);
    QFETCH(bool, previousLink);
    QFETCH(int, tries);
    QFETCH(QList<int>, progress);
    QFETCH(QString, failedPath);
    QFETCH(QString, reason);
#ifdef Q_OS_WIN
    if (racer == "reserved")
        QSKIP("Under Wine every lock file and reserved folder is foreign and set aside on every run, so how often a "
              "name is freed is counted on Linux alone");
#else
    if (planted == "another account" && ::geteuid() != 0)
        QSKIP("Needs root to play another account");
#endif
    // What a planted link or the previous extension's link leads to, and what the job must not touch.
    const QString victim = base() + "/victim";
    QVERIFY(QDir().mkpath(victim + "/" + kExtensionName + "/CSXS"));
    QVERIFY(writeFile(victim + "/" + kExtensionName + "/CSXS/manifest.xml", "the developer's own"));
    QVERIFY(writeFile(victim + "/work.jsx", "unsaved work"));
    makePreviousInstallation();
    const QMap<QString, QByteArray> previousExtension = snapshot(installed());
    const QString linked = base() + "/linked/" + kExtensionName;
    if (previousLink) {
        QVERIFY(QDir().mkpath(QFileInfo(linked).path()));
        QVERIFY(QDir().rename(installed(), linked));
        QVERIFY(makeLink(linked, installed()));
    }
    // A folder every account may write in, as the racers need.
    QVERIFY(QFile::setPermissions(extensions(), QFile::Permissions(0x7777)));
    const QMap<QString, QByteArray> outsideBefore = outsideExtensions();

    AInstallThread thread;
    int freed = 0;
    bool refused = false;
    const QString at = extensions() + "/" + name;
    if (racer == "extension") {
        thread.setMoveInHook([&](const QString& movedIn, std::size_t) {
            if (movedIn != name || freed++ >= again)
                return;
            refused = refused || !plantAsAnotherAccount(at, planted, victim + "/" + kExtensionName);
        });
    } else if (racer == "reserved") {
        g_reservedRacer = ReservedRacer{at, again};
        if (name == ".kestrune-previous")
            thread.setExtractedHook([&](const QString&) { refused = !plantAsAnotherAccount(at, "file"); });
        else
            QVERIFY(plantAsAnotherAccount(at, "file"));
        platform::setSetAsideHook(plantAgainAtReservedName);
    } else {
        thread.setExtractedHook([&](const QString& temporary) {
            const QString staged = temporary + "/Install/Install/" + kExtensionName;
            if (planted == "edit")
                refused = !writeFile(staged + "/js/panel.js", "alert('planted');");
            else if (planted == "add")
                refused = !writeFile(staged + "/js/planted.js", "alert('planted');");
            else if (planted == "remove")
                refused = !QFile::remove(staged + "/css/theme.css");
            else
                refused = !plantAsAnotherAccount(staged + "/js/panel.js", "file")
                    && !plantAsAnotherAccount(staged + "/js/planted.js", "file");
        });
    }
    const JobResult result = runJob(thread, "install");
    platform::setSetAsideHook(nullptr);
    if (racer == "reserved") {
        freed = g_reservedRacer.freed;
        refused = refused || g_reservedRacer.refused;
    }

    QCOMPARE(outsideExtensions(), outsideBefore);
    QCOMPARE(result.progress, progress);
    // Only another account's change of the staged tree is to be refused, by the tree's own modes.
    QCOMPARE(refused, planted == "another account");
    if (racer != "staged")
        QCOMPARE(freed, tries);
    if (failedPath.isEmpty()) {
        QCOMPARE(result.notices, QStringList());
        QVERIFY(!platform::isLink(installed()));
        QCOMPARE(snapshot(installed()), m_payloadExtension);
        // Whatever was planted went out with the leftovers.
        QStringList left
            = QDir(extensions()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
#ifdef Q_OS_WIN
        left.removeAll(platform::FolderLock::kLockFile);
#endif
        QCOMPARE(left, QStringList(kExtensionName));
        return;
    }
    QCOMPARE(result.notices, QStringList(installFailure(failedPath, reason)));
    QCOMPARE(platform::isLink(installed()), previousLink);
    if (previousLink)
        QCOMPARE(QFileInfo(installed()).symLinkTarget(), linked);
    QCOMPARE(snapshot(installed()), previousExtension);
}

QTEST_GUILESS_MAIN(TestPlantedEntries)
#include "tst_plantedentries.moc"
