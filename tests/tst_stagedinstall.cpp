#include "worker/jobmessages.h"
#include "worker/stagedinstall.h"

#include "testsupport.h"

#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace testsupport;

namespace {

// A name another account takes again each time the installer has set aside what stood there (see
// platform::setSetAsideHook).
QString g_takenAgain;

void takeNameAgain(const QString& freed)
{
    if (freed == g_takenAgain)
        QDir().mkdir(freed);
}

// A listing as the archive's central directory gives it, for the tree below root/folder.
ArchiveListing listingOf(const QString& root, const QString& folder)
{
    ArchiveListing listing;
    listing.insert(folder, ArchiveEntry{true, 0, 0});
    const QMap<QString, QByteArray> tree = snapshot(root + "/" + folder);
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        const bool isFolder = it.key().endsWith('/');
        const QString name = folder + "/" + (isFolder ? it.key().chopped(1) : it.key());
        listing.insert(name, ArchiveEntry{isFolder, it.value().size(), isFolder ? 0 : zipCrc32(it.value())});
    }
    return listing;
}

#ifdef Q_OS_WIN
// The DACL of path as the system reads it back, in SDDL, without the automatic-inheritance flag (which the
// system adds as it sees fit).
QString daclOf(const QString& path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &descriptor)
        != ERROR_SUCCESS)
        return QString();
    wchar_t* text = nullptr;
    QString sddl;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr))
        sddl = QString::fromWCharArray(text);
    const int entries = sddl.indexOf('(');
    if (entries > 0)
        sddl = sddl.left(entries).remove("AI") + sddl.mid(entries);
    LocalFree(text);
    LocalFree(descriptor);
    return sddl;
}

bool setDacl(const QString& path, const QString& sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    const bool set = ConvertStringSecurityDescriptorToSecurityDescriptorW(
                         reinterpret_cast<const wchar_t*>(sddl.utf16()), SDDL_REVISION_1, &descriptor, nullptr)
        && GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)
        && SetNamedSecurityInfoW(
               const_cast<wchar_t*>(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16())),
               SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
               dacl, nullptr)
            == ERROR_SUCCESS;
    LocalFree(descriptor);
    return set;
}
#endif

} // namespace

class TestStagedInstall : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void recoverAfterInterruption_data();
    void recoverAfterInterruption();
    void stageAndCommitReplaces();
    void failedSwapRestoresEveryFolder();
    void failedMoveInPutsBack_data();
    void failedMoveInPutsBack();
    void nameTakenDuringSwap_data();
    void nameTakenDuringSwap();
    void reservedNamePlantedAgain_data();
    void reservedNamePlantedAgain();
    void plantedReservedNames_data();
    void plantedReservedNames();
    void deepTreeCheckNamesWhatItCannotReach();
    void reservedFoldersAreProtected_data();
    void reservedFoldersAreProtected();

private:
    QString extensions() const { return m_dir->filePath("extensions"); }
    void makeExtension(const QString& root, const QString& name, const QByteArray& marker);

    std::unique_ptr<QTemporaryDir> m_dir;
};

// The extensions folder held as the job holds it, and its reserved area.
struct HeldArea
{
    explicit HeldArea(const QString& path)
        : folder(holdPath(path))
        , area(folder)
    {
    }
    platform::HeldFolder folder;
    ReservedArea area;
};

void TestStagedInstall::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    QVERIFY(QDir(m_dir->path()).mkdir("extensions"));
}

void TestStagedInstall::makeExtension(const QString& root, const QString& name, const QByteArray& marker)
{
    QVERIFY(QDir(root).mkpath(name + "/CSXS"));
    QVERIFY(QDir(root).mkpath(name + "/jsx"));
    QVERIFY(writeFile(root + "/" + name + "/CSXS/manifest.xml", "<ExtensionManifest/>" + marker));
    QVERIFY(writeFile(root + "/" + name + "/index.html", QByteArray(70000, 'h') + marker));
}

void TestStagedInstall::recoverAfterInterruption_data()
{
    QTest::addColumn<int>("recovery"); // a ReservedArea::Recovery
    QTest::addColumn<QStringList>("kept");
    QTest::newRow("before an install") << int(ReservedArea::Recovery::RestoreMovedAside)
                                       << QStringList{"Replaced", "Restored", "Unrelated"};
    // What an uninstall is to remove never comes back under its name first.
    QTest::newRow("before an uninstall") << int(ReservedArea::Recovery::DiscardMovedAside)
                                         << QStringList{"Replaced", "Unrelated"};
}

void TestStagedInstall::recoverAfterInterruption()
{
#ifdef Q_OS_WIN
    if (underWine())
        QSKIP(
            "Wine keeps no owner or DACL, so no reserved folder there is found to be ours, and none is restored from");
#endif
    QFETCH(int, recovery);
    QFETCH(QStringList, kept);
    const QString ext = extensions();
    {
        // Left by runs of ours, so made as those make them.
        HeldArea heldArea(ext);
        ReservedArea& area = heldArea.area;
        VERIFY_SUCCEEDS(area.makeReservedFolder(ReservedArea::kPreviousFolder));
        VERIFY_SUCCEEDS(area.makeReservedFolder(ReservedArea::kStagingFolder));
    }
    // Killed between moving the old folder aside and moving the new one in: the old one comes back.
    makeExtension(ext + "/" + ReservedArea::kPreviousFolder, "Restored", "old");
    // Killed after the new one was in place: the old one goes.
    makeExtension(ext + "/" + ReservedArea::kPreviousFolder, "Replaced", "old");
    makeExtension(ext, "Replaced", "new");
    // Killed while staging: the half-made copy goes.
    makeExtension(ext + "/" + ReservedArea::kStagingFolder, "Replaced", "partial");
    makeExtension(ext, "Unrelated", "kept");
    const QMap<QString, QByteArray> restored = snapshot(ext + "/" + ReservedArea::kPreviousFolder + "/Restored");
    const QMap<QString, QByteArray> replaced = snapshot(ext + "/Replaced");

    HeldArea heldArea(ext);
    ReservedArea& area = heldArea.area;
    VERIFY_SUCCEEDS(area.recover(ReservedArea::Recovery(recovery)));
    QCOMPARE(QDir(ext).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), kept);
    if (kept.contains("Restored"))
        QCOMPARE(snapshot(ext + "/Restored"), restored);
    QCOMPARE(snapshot(ext + "/Replaced"), replaced);
}

void TestStagedInstall::stageAndCommitReplaces()
{
    const QString reference = m_dir->filePath("archive");
    makeExtension(reference, "Ext", "new");
    const ArchiveListing listing = listingOf(reference, "Ext");
    makeExtension(extensions(), "Ext", "old");
    QVERIFY(writeFile(extensions() + "/Ext/only-old.txt", "gone after the install"));

    HeldArea heldArea(extensions());
    ReservedArea& area = heldArea.area;
    const Result<QString> made = area.makeTemporaryFolder();
    VERIFY_SUCCEEDS(made);
    const QString temporary = *made;
    QVERIFY2(temporary.startsWith(extensions() + "/" + ReservedArea::kStagingFolder + "/_Install_"),
             qPrintable(temporary));
    makeExtension(temporary, "Ext", "new");
    StagedInstall install(area, temporary);
    VERIFY_SUCCEEDS(install.stage(temporary + "/Ext", "Ext", listing, "Ext"));
    // Until the swap, the installed folder is untouched.
    QCOMPARE(readFile(extensions() + "/Ext/only-old.txt"), QByteArray("gone after the install"));
    VERIFY_SUCCEEDS(install.commit());
    QVERIFY(QDir(temporary).removeRecursively());
    area.tidy();

    QCOMPARE(snapshot(extensions() + "/Ext"), snapshot(reference + "/Ext"));
    QCOMPARE(QDir(extensions()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList("Ext"));
}

void TestStagedInstall::failedSwapRestoresEveryFolder()
{
    const QString reference = m_dir->filePath("archive");
    makeExtension(reference, "A", "new");
    makeExtension(reference, "B", "new");
    ArchiveListing listing = listingOf(reference, "A");
    listing.insert(listingOf(reference, "B"));
    makeExtension(extensions(), "A", "old");
    QVERIFY(writeFile(extensions() + "/B", "a file, not an installation"));
    const QMap<QString, QByteArray> before = snapshot(extensions());

    HeldArea heldArea(extensions());
    ReservedArea& area = heldArea.area;
    const Result<QString> made = area.makeTemporaryFolder();
    VERIFY_SUCCEEDS(made);
    const QString temporary = *made;
    makeExtension(temporary, "A", "new");
    makeExtension(temporary, "B", "new");
    StagedInstall install(area, temporary);
    VERIFY_SUCCEEDS(install.stage(temporary + "/A", "A", listing, "A"));
    VERIFY_SUCCEEDS(install.stage(temporary + "/B", "B", listing, "B"));
    const Outcome committed = install.commit();
    QVERIFY(!committed);
    QCOMPARE(committed.failure().path, extensions() + "/B");
    QCOMPARE(committed.failure().reason, Failure::Reason::NotAFolder);
    QCOMPARE(snapshot(temporary), snapshot(reference));
    QVERIFY(QDir(temporary).removeRecursively());
    area.tidy();
    QCOMPARE(snapshot(extensions()), before);
}

void TestStagedInstall::failedMoveInPutsBack_data()
{
    QTest::addColumn<QStringList>("installed"); // "A" an ordinary folder, "A>" a link to one elsewhere
    QTest::addColumn<QStringList>("staged");
    QTest::addColumn<QString>("failing"); // the staged folder whose move in fails
    // Taken by a folder of someone else's: "" never, "move in" just before each move in, "always" also again
    // whenever the installer has set aside what stood there.
    QTest::addColumn<QString>("nameTaken");

    QTest::newRow("over an ordinary folder") << QStringList{"A"} << QStringList{"A"} << "A"
                                             << "";
#ifndef Q_OS_WIN
    // Under Wine a link is removed rather than moved aside, so there is nothing to put back.
    QTest::newRow("over a link") << QStringList{"A>"} << QStringList{"A"} << "A"
                                 << "";
#endif
    QTest::newRow("over nothing") << QStringList() << QStringList{"A"} << "A"
                                  << "";
    QTest::newRow("second of two, after the first moved in") << QStringList{"A", "B"} << QStringList{"A", "B"} << "B"
                                                             << "";
    QTest::newRow("second of two, one of them new") << QStringList{"B"} << QStringList{"A", "B"} << "B"
                                                    << "";
    QTest::newRow("name taken at every move in, previous comes back") << QStringList{"A"} << QStringList{"A"} << "A"
                                                                      << "move in";
    QTest::newRow("name taken at every move in, second of two") << QStringList{"A", "B"} << QStringList{"A", "B"} << "B"
                                                                << "move in";
    QTest::newRow("name taken always, previous cannot come back") << QStringList{"A"} << QStringList{"A"} << "A"
                                                                  << "always";
#ifndef Q_OS_WIN
    QTest::newRow("name taken at every move in, previous link comes back")
        << QStringList{"A>"} << QStringList{"A"} << "A"
        << "move in";
    QTest::newRow("name taken always, previous link cannot come back") << QStringList{"A>"} << QStringList{"A"} << "A"
                                                                       << "always";
#endif
}

// A move in that fails puts back everything the swap changed: the folders already moved in go back out, and what
// was installed (an ordinary folder, a link) comes back byte for byte. What cannot come back is named in the
// notice, with where it waits, and the next run's recovery puts it back.
void TestStagedInstall::failedMoveInPutsBack()
{
    QFETCH(QStringList, installed);
    QFETCH(QStringList, staged);
    QFETCH(QString, failing);
    QFETCH(QString, nameTaken);
    const QString reference = m_dir->filePath("archive");
    const QString elsewhere = m_dir->filePath("elsewhere");
    ArchiveListing listing;
    for (const QString& name : staged) {
        makeExtension(reference, name, "new");
        listing.insert(listingOf(reference, name));
    }
    QStringList links;
    for (const QString& entry : installed) {
        const QString name = entry.chopped(entry.endsWith('>') ? 1 : 0);
        if (entry.endsWith('>')) {
            makeExtension(elsewhere, name, "linked");
            VERIFY_DONE(makeLink(elsewhere + "/" + name, extensions() + "/" + name));
            links << name;
        } else {
            makeExtension(extensions(), name, "old");
        }
    }
    const QMap<QString, QByteArray> before = snapshot(extensions());
    const QMap<QString, QByteArray> linkedBefore = snapshot(elsewhere);

    HeldArea heldArea(extensions());
    ReservedArea& area = heldArea.area;
    const Result<QString> made = area.makeTemporaryFolder();
    VERIFY_SUCCEEDS(made);
    const QString temporary = *made;
    StagedInstall install(area, temporary);
    for (const QString& name : staged) {
        makeExtension(temporary, name, "new");
        VERIFY_SUCCEEDS(install.stage(temporary + "/" + name, name, listing, name));
    }
    // The staged folder goes before its move in; or a folder of someone else's takes the name, and, taken always,
    // keeps the previous one from coming back.
    int attempts = 0;
    install.setMoveInHook([&](const QString& name, std::size_t) {
        if (name != failing)
            return;
        ++attempts;
        if (nameTaken.isEmpty())
            QVERIFY(QDir(temporary).rename(name, name + "-gone"));
        else if (!QFileInfo::exists(extensions() + "/" + name))
            QVERIFY(QDir(extensions()).mkdir(name));
    });
    if (nameTaken == "always") {
        g_takenAgain = extensions() + "/" + failing;
        platform::setSetAsideHook(takeNameAgain);
    }
    const Outcome committed = install.commit();
    platform::setSetAsideHook(nullptr);
    QVERIFY(!committed);
    // A name taken every time is set aside and the move in tried again, three times in all; a staged folder that
    // is gone is not tried again.
    QCOMPARE(attempts, nameTaken.isEmpty() ? 1 : 3);
    const Failure& failure = committed.failure();
    QCOMPARE(failure.path, extensions() + "/" + failing);
    QCOMPARE(failure.reason, Failure::Reason::System);
    const QString notice = installFailureText(failure);
    QVERIFY2(notice.contains(QDir::toNativeSeparators(extensions() + "/" + failing)), qPrintable(notice));

    const bool wasLink = links.contains(failing);
    const bool restorable = nameTaken != "always" || !(wasLink || installed.contains(failing));
    if (restorable) {
        QVERIFY2(failure.alsoFailed.empty(), qPrintable(describe(failure)));
        // Every staged folder is back where it was staged, none under an extension's name.
        for (const QString& name : staged) {
            if (name != failing)
                QCOMPARE(snapshot(temporary + "/" + name), snapshot(reference + "/" + name));
        }
        QVERIFY(QDir(temporary).removeRecursively());
        area.tidy();
        QCOMPARE(snapshot(extensions()), before);
        for (const QString& link : qAsConst(links))
            QVERIFY(platform::isLink(extensions() + "/" + link));
        QCOMPARE(snapshot(elsewhere), linkedBefore);
        return;
    }

    // The previous extension waits whole in the moved-aside area (a link as a link), and the notice says where.
    const QString waits = extensions() + "/" + ReservedArea::kPreviousFolder + "/" + failing;
    QCOMPARE(int(failure.alsoFailed.size()), 1);
    QCOMPARE(failure.alsoFailed.front().reason, Failure::Reason::NotRestored);
    QCOMPARE(failure.alsoFailed.front().path, waits);
    QVERIFY2(notice.contains(QDir::toNativeSeparators(waits)), qPrintable(notice));
    QVERIFY2(notice.contains(reasonText(failure.alsoFailed.front())), qPrintable(notice));
    QMap<QString, QByteArray> old = wasLink ? snapshot(elsewhere + "/" + failing) : QMap<QString, QByteArray>();
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (it.key().startsWith(failing + "/") && it.key() != failing + "/")
            old.insert(it.key().mid(failing.size() + 1), it.value());
    }
    QCOMPARE(snapshot(waits), old);
    QCOMPARE(platform::isLink(waits), wasLink);

    // Once the name is free again, the next run's recovery puts it back.
#ifdef Q_OS_WIN
    if (underWine())
        return; // Wine keeps no DACL: no moved-aside area there is found to be ours, and none is restored from
#endif
    QVERIFY(QDir(extensions()).rmdir(failing));
    VERIFY_SUCCEEDS(area.recover(ReservedArea::Recovery::RestoreMovedAside));
    QCOMPARE(snapshot(extensions() + "/" + failing), old);
    QCOMPARE(platform::isLink(extensions() + "/" + failing), wasLink);
    QCOMPARE(snapshot(elsewhere), linkedBefore);
}

void TestStagedInstall::nameTakenDuringSwap_data()
{
    QTest::addColumn<QString>("planted");
    QTest::newRow("a folder") << "folder";
    QTest::newRow("a file") << "file";
#ifndef Q_OS_WIN
    QTest::newRow("a link to a folder elsewhere") << "link";
#endif
}

// What another account puts at the extension's name between the move aside and the move in is not the installer's:
// it is set aside and moved out whole (a link as a link, what it leads to untouched), and the new extension goes in.
void TestStagedInstall::nameTakenDuringSwap()
{
    QFETCH(QString, planted);
    const QString reference = m_dir->filePath("archive");
    const QString elsewhere = m_dir->filePath("elsewhere");
    makeExtension(reference, "Ext", "new");
    makeExtension(extensions(), "Ext", "old");
    makeExtension(elsewhere, "Ext", "elsewhere");
    const QMap<QString, QByteArray> outside = snapshot(elsewhere);

    HeldArea heldArea(extensions());
    ReservedArea& area = heldArea.area;
    const Result<QString> made = area.makeTemporaryFolder();
    VERIFY_SUCCEEDS(made);
    const QString temporary = *made;
    makeExtension(temporary, "Ext", "new");
    StagedInstall install(area, temporary);
    VERIFY_SUCCEEDS(install.stage(temporary + "/Ext", "Ext", listingOf(reference, "Ext"), "Ext"));
    int attempts = 0;
    install.setMoveInHook([&](const QString& name, std::size_t) {
        if (attempts++ > 0)
            return;
        const QString at = extensions() + "/" + name;
        if (planted == "folder")
            QVERIFY(QDir().mkpath(at + "/planted"));
        else if (planted == "file")
            QVERIFY(writeFile(at, "planted"));
        else
            VERIFY_DONE(makeLink(elsewhere + "/Ext", at));
    });
    VERIFY_SUCCEEDS(install.commit());
    QCOMPARE(attempts, 2);
    QCOMPARE(snapshot(extensions() + "/Ext"), snapshot(reference + "/Ext"));
    QVERIFY(!platform::isLink(extensions() + "/Ext"));
    QCOMPARE(snapshot(elsewhere), outside);
    QVERIFY(QDir(temporary).removeRecursively());
    area.tidy();
    QCOMPARE(QDir(extensions()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList("Ext"));
}

void TestStagedInstall::reservedNamePlantedAgain_data()
{
    QTest::addColumn<QString>("reserved");
    QTest::addColumn<bool>("everyTime");
    for (const QString& reserved : {ReservedArea::kStagingFolder, ReservedArea::kPreviousFolder}) {
        QTest::newRow(qPrintable(reserved + ", once")) << reserved << false;
        QTest::newRow(qPrintable(reserved + ", every time")) << reserved << true;
    }
}

// Something planted at a reserved name again, between setting aside what stood there and making the folder, is
// set aside again; planted every time, the failure names the reserved folder with the system's reason.
void TestStagedInstall::reservedNamePlantedAgain()
{
    QFETCH(QString, reserved);
    QFETCH(bool, everyTime);
    const QString at = extensions() + "/" + reserved;
    QVERIFY(writeFile(at, "planted"));
    HeldArea heldArea(extensions());
    ReservedArea& area = heldArea.area;
    int setAside = 0;
    area.setSetAsideHook([&](const QString& name) {
        QCOMPARE(name, reserved);
        if (setAside++ == 0 || everyTime)
            QVERIFY(writeFile(at, "planted again"));
    });
    const Outcome made = area.makeReservedFolder(reserved);
    if (everyTime) {
        QVERIFY(!made);
        QCOMPARE(made.failure().path, at);
        QCOMPARE(made.failure().reason, Failure::Reason::System);
#ifdef Q_OS_WIN
        QCOMPARE(made.failure().code, quint32(ERROR_ALREADY_EXISTS));
#else
        QCOMPARE(made.failure().code, quint32(EEXIST));
#endif
        QCOMPARE(setAside, 3);
        return;
    }
    VERIFY_SUCCEEDS(made);
    QCOMPARE(setAside, 2);
    QVERIFY(QFileInfo(at).isDir());
    area.tidy();
    // What was set aside went with the leftovers.
    QCOMPARE(QDir(extensions()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList());
}

void TestStagedInstall::plantedReservedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("planted");
    for (const QString& reserved : {ReservedArea::kStagingFolder, ReservedArea::kPreviousFolder}) {
        QTest::newRow(qPrintable(reserved + ", a file")) << reserved << "file";
#ifndef Q_OS_WIN
        QTest::newRow(qPrintable(reserved + ", a FIFO")) << reserved << "fifo";
#endif
        // NTFS upper-cases each unit and keeps the Kelvin sign apart from "k"; case folding would join them.
        QTest::newRow(qPrintable(reserved + ", a look-alike"))
            << QString(reserved).replace('k', QChar(0x212A)) << "folder";
    }
    // Never restored from: nothing in it was moved aside by a run of ours.
    QTest::newRow(".kestrune-previous, open to users, with folders") << ReservedArea::kPreviousFolder << "previous";
}

// Whatever someone else put at a reserved name is set aside whole and the name made anew; nothing planted ends up
// in the extensions folder, and the install goes through. A look-alike name is no reserved name and stays.
void TestStagedInstall::plantedReservedNames()
{
    QFETCH(QString, name);
    QFETCH(QString, planted);
    const QString reference = m_dir->filePath("archive");
    makeExtension(reference, "Ext", "new");
    makeExtension(extensions(), "Ext", "old");
    const QString at = extensions() + "/" + name;
    if (planted == "file") {
        QVERIFY(writeFile(at, "not ours"));
    } else if (planted == "fifo") {
#ifndef Q_OS_WIN
        QVERIFY(::mkfifo(QFile::encodeName(at).constData(), 0666) == 0);
#endif
    } else if (planted == "folder") {
        if (!QDir(extensions()).mkdir(name) || !QDir(extensions()).entryList(QDir::Dirs | QDir::Hidden).contains(name))
            QSKIP("The file system cannot store the name");
        QVERIFY(writeFile(at + "/planted.txt", "planted"));
    } else {
        makeExtension(at, "Ext", "planted");
        makeExtension(at, "Planted", "planted");
#ifdef Q_OS_WIN
        Q_UNUSED(planted)
#else
        QVERIFY(QFile::setPermissions(at, QFile::Permissions(0x7777)));
#endif
    }
    const bool kept = planted == "folder";
    const QMap<QString, QByteArray> lookAlike = kept ? snapshot(at) : QMap<QString, QByteArray>();

    HeldArea heldArea(extensions());
    ReservedArea& area = heldArea.area;
    const Outcome recovered = area.recover(ReservedArea::Recovery::RestoreMovedAside);
    VERIFY_SUCCEEDS(recovered);
    const Result<QString> made = area.makeTemporaryFolder();
    VERIFY_SUCCEEDS(made);
    const QString temporary = *made;
    makeExtension(temporary, "Ext", "new");
    {
        StagedInstall install(area, temporary);
        VERIFY_SUCCEEDS(install.stage(temporary + "/Ext", "Ext", listingOf(temporary, "Ext"), "Ext"));
        const Outcome committed = install.commit();
        VERIFY_SUCCEEDS(committed);
    }
    VERIFY_SUCCEEDS(area.removeTemporaryFolder(temporary));
    area.tidy();
    QCOMPARE(snapshot(extensions() + "/Ext"), snapshot(reference + "/Ext"));
    QCOMPARE(QDir(extensions()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             kept ? QStringList({name, "Ext"}) : QStringList("Ext"));
    if (kept)
        QCOMPARE(snapshot(at), lookAlike);
}

// The check walks the tree with one open folder per level. Where it cannot open the next level (too few open
// files allowed), it fails naming the first entry it could not reach, rather than with no name; with the limit
// raised as the job raises it, the same tree passes.
void TestStagedInstall::deepTreeCheckNamesWhatItCannotReach()
{
#ifdef Q_OS_WIN
    QSKIP("Open-file limits are a POSIX matter");
#else
    const QString root = m_dir->filePath("archive");
    const QString deepest = "Ext" + QString("/d").repeated(100);
    QVERIFY(QDir().mkpath(root + "/" + deepest));
    QVERIFY(writeFile(root + "/" + deepest + "/bottom.txt", "bottom"));
    const ArchiveListing listing = listingOf(root, "Ext");

    struct rlimit saved;
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
    struct rlimit low = saved;
    low.rlim_cur = 64;
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
    const Outcome matched = matchesArchive(root + "/Ext", listing, "Ext");
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &saved) == 0);
    QVERIFY(!matched);
    // The system's reason, at the first folder it could not open.
    QCOMPARE(matched.failure().reason, Failure::Reason::System);
    QCOMPARE(matched.failure().code, quint32(EMFILE));
    const QString unreached = matched.failure().path;
    QVERIFY2(unreached.startsWith(root + "/Ext/d") && (root + "/" + deepest + "/bottom.txt").startsWith(unreached),
             qPrintable(unreached));

    low.rlim_cur = 64;
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
    platform::raiseOpenFileLimit();
    const Outcome raised = matchesArchive(root + "/Ext", listing, "Ext");
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &saved) == 0);
    VERIFY_SUCCEEDS(raised);
#endif
}

void TestStagedInstall::reservedFoldersAreProtected_data()
{
    QTest::addColumn<QString>("reserved");
    QTest::addColumn<QString>("found");
    for (const QString& reserved : {ReservedArea::kStagingFolder, ReservedArea::kPreviousFolder}) {
        QTest::newRow(qPrintable(reserved + ", none yet")) << reserved << "none";
        QTest::newRow(qPrintable(reserved + ", ours, with a leftover")) << reserved << "ours";
        QTest::newRow(qPrintable(reserved + ", open to users, with a planted file")) << reserved << "weak";
    }
#ifdef Q_OS_WIN
    // What cannot go yet is moved whole into the new staging area, as any leftover waits there.
    QTest::newRow(".kestrune-staging, open to users, with a file held open") << ReservedArea::kStagingFolder << "held";
    // Set aside all the same: deleting it is a right over the extensions folder, not over it.
    for (const QString& reserved : {ReservedArea::kStagingFolder, ReservedArea::kPreviousFolder})
        QTest::newRow(qPrintable(reserved + ", closed to administrators")) << reserved << "denied";
#endif
}

// The reserved folders are readable by everyone and changeable by administrators alone, whatever the extensions
// folder allows, and the unpacked tree inherits that. One found with weaker rights is never used: whatever was
// planted in it is gone and the folder is new.
void TestStagedInstall::reservedFoldersAreProtected()
{
    QFETCH(QString, reserved);
    QFETCH(QString, found);
    const QString folder = extensions() + "/" + reserved;
    const bool staging = reserved == ReservedArea::kStagingFolder;
#ifdef Q_OS_WIN
    // What Program Files grants by default, protected from inheritance and inherited by what is below.
    const QString protectedDacl = "D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;AC)";
    const QString inheritedDacl
        = "D:(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)(A;OICIID;0x1200a9;;;AC)";
    if ((found == "ours" || found == "denied") && underWine())
        QSKIP("Wine keeps no DACL (it derives one from the Unix mode), so no folder there is found to be ours");
#endif
    {
        // Made as the installer makes it, then given something inside.
        HeldArea heldArea(extensions());
        ReservedArea& area = heldArea.area;
        if (found == "ours")
            VERIFY_SUCCEEDS(area.makeReservedFolder(reserved));
        else if (found == "weak")
            QVERIFY(QDir(extensions()).mkdir(reserved));
    }
    const bool weak = found == "weak" || found == "held";
    if (found == "held" || found == "denied")
        QVERIFY(QDir(extensions()).mkdir(reserved));
#ifdef Q_OS_WIN
    if (found == "denied") {
        QVERIFY(writeFile(folder + "/leftover.txt", found.toLatin1()));
        QVERIFY(setDacl(folder, "D:P(D;OICI;FA;;;BA)(A;OICI;FA;;;BU)"));
    }
#endif
    if (weak) {
#ifdef Q_OS_WIN
        QVERIFY(setDacl(folder, "D:(A;OICI;FA;;;BU)(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)"));
#else
        QVERIFY(QFile::setPermissions(folder, QFile::Permissions(0x7777)));
#endif
    }
    if (found != "none" && found != "denied")
        QVERIFY(writeFile(folder + "/leftover.txt", found.toLatin1()));
#ifdef Q_OS_WIN
    // As a running host holds its files: without FILE_SHARE_DELETE.
    platform::OwnedHandle held;
    if (found == "held") {
        held = owned(
            CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(folder + "/leftover.txt").utf16()),
                        GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
        QVERIFY(held.isOpen());
    }
#endif

    // What the folder holds and the rights it has while the installer works in it.
    bool leftoverKept = false;
    QString temporary;
#ifdef Q_OS_WIN
    QString dacl;
    QString temporaryDacl;
    auto observe = [&] {
        leftoverKept = QFileInfo::exists(folder + "/leftover.txt");
        dacl = daclOf(folder);
        temporaryDacl = daclOf(temporary);
    };
#else
    struct stat info = {};
    struct stat temporaryInfo = {};
    auto observe = [&] {
        leftoverKept = QFileInfo::exists(folder + "/leftover.txt");
        QVERIFY(::lstat(QFile::encodeName(folder).constData(), &info) == 0);
        QVERIFY(temporary.isEmpty() || ::lstat(QFile::encodeName(temporary).constData(), &temporaryInfo) == 0);
    };
#endif
    HeldArea heldArea(extensions());
    ReservedArea& area = heldArea.area;
    if (staging) {
#ifndef Q_OS_WIN
        // With no umask, a folder made with the system's default mode would be open to every account.
        const mode_t savedMask = ::umask(0);
#endif
        const Result<QString> made = area.makeTemporaryFolder();
#ifndef Q_OS_WIN
        ::umask(savedMask);
#endif
        VERIFY_SUCCEEDS(made);
        temporary = *made;
        observe();
    } else {
        const QString reference = m_dir->filePath("archive");
        makeExtension(reference, "Ext", "new");
        makeExtension(extensions(), "Ext", "old");
        StagedInstall install(area, reference);
        VERIFY_SUCCEEDS(install.stage(reference + "/Ext", "Ext", listingOf(reference, "Ext"), "Ext"));
        // The installed folder lies in the moved-aside area at that moment, with the rights it had.
        install.setMovedAsideHook(observe);
        const Outcome committed = install.commit();
        VERIFY_SUCCEEDS(committed);
    }
    QCOMPARE(leftoverKept, found == "ours");
    if (found == "held") {
        QDirIterator it(folder, {"leftover.txt"}, QDir::Files, QDirIterator::Subdirectories);
        QVERIFY(it.hasNext());
        QCOMPARE(readFile(it.next()), QByteArray("held"));
        QCOMPARE(QDir(extensions()).entryList({".kestrune-staging*"}, QDir::AllEntries | QDir::Hidden),
                 QStringList(ReservedArea::kStagingFolder));
    }
#ifdef Q_OS_WIN
    if (underWine())
        return; // Wine keeps no DACL: the rights read back are the Unix mode's
    QCOMPARE(dacl, protectedDacl);
    if (staging)
        QCOMPARE(temporaryDacl, inheritedDacl);
#else
    QCOMPARE(info.st_mode & 07777, mode_t(0755));
    QCOMPARE(info.st_uid, ::geteuid());
    if (staging)
        QCOMPARE(temporaryInfo.st_mode & 07777, mode_t(0755));
#endif
}

QTEST_GUILESS_MAIN(TestStagedInstall)
#include "tst_stagedinstall.moc"
