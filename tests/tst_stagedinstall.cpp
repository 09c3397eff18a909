#include "worker/stagedinstall.h"

#include "testsupport.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace testsupport;

namespace {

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

} // namespace

class TestStagedInstall : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void recoverAfterInterruption();
    void stageAndCommitReplaces();
    void failedSwapRestoresEveryFolder();
    void blockedReservedNames_data();
    void blockedReservedNames();

private:
    QString extensions() const { return m_dir->filePath("extensions"); }
    void makeExtension(const QString& root, const QString& name, const QByteArray& marker);

    std::unique_ptr<QTemporaryDir> m_dir;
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

void TestStagedInstall::recoverAfterInterruption()
{
    const QString ext = extensions();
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

    ReservedArea area(ext);
    QString failed;
    QVERIFY(area.recover(ReservedArea::Recovery::RestoreMovedAside, &failed));
    QCOMPARE(QDir(ext).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList({"Replaced", "Restored", "Unrelated"}));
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

    ReservedArea area(extensions());
    QString failed;
    const QString temporary = area.makeTemporaryFolder(&failed);
    QVERIFY2(temporary.startsWith(extensions() + "/" + ReservedArea::kStagingFolder + "/_Install_"),
             qPrintable(temporary));
    makeExtension(temporary, "Ext", "new");
    StagedInstall install(area, temporary);
    QVERIFY(install.stage(temporary + "/Ext", "Ext", listing, "Ext", &failed));
    // Until the swap, the installed folder is untouched.
    QCOMPARE(readFile(extensions() + "/Ext/only-old.txt"), QByteArray("gone after the install"));
    QVERIFY(install.commit(&failed));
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

    ReservedArea area(extensions());
    QString failed;
    const QString temporary = area.makeTemporaryFolder(&failed);
    makeExtension(temporary, "A", "new");
    makeExtension(temporary, "B", "new");
    StagedInstall install(area, temporary);
    QVERIFY(install.stage(temporary + "/A", "A", listing, "A", &failed));
    QVERIFY(install.stage(temporary + "/B", "B", listing, "B", &failed));
    QVERIFY(!install.commit(&failed));
    QCOMPARE(failed, extensions() + "/B");
    QCOMPARE(snapshot(temporary), snapshot(reference));
    QVERIFY(QDir(temporary).removeRecursively());
    area.tidy();
    QCOMPARE(snapshot(extensions()), before);
}

void TestStagedInstall::blockedReservedNames_data()
{
    QTest::addColumn<QString>("blocked");
    QTest::newRow("staging") << ReservedArea::kStagingFolder;
    QTest::newRow("moved aside") << ReservedArea::kPreviousFolder;
}

void TestStagedInstall::blockedReservedNames()
{
    QFETCH(QString, blocked);
    makeExtension(extensions(), "Ext", "old");
    QVERIFY(writeFile(extensions() + "/" + blocked, "not ours"));
    const QMap<QString, QByteArray> before = snapshot(extensions());

    ReservedArea area(extensions());
    QString failed;
    QVERIFY(area.recover(ReservedArea::Recovery::RestoreMovedAside, &failed));
    const QString temporary = area.makeTemporaryFolder(&failed);
    if (!temporary.isEmpty()) {
        makeExtension(temporary, "Ext", "new");
        StagedInstall install(area, temporary);
        QVERIFY(install.stage(temporary + "/Ext", "Ext", listingOf(temporary, "Ext"), "Ext", &failed));
        QVERIFY(!install.commit(&failed));
        QVERIFY(QDir(temporary).removeRecursively());
    }
    area.tidy();
    QCOMPARE(failed, extensions() + "/" + blocked);
    QCOMPARE(snapshot(extensions()), before);
}

QTEST_GUILESS_MAIN(TestStagedInstall)
#include "tst_stagedinstall.moc"
