#include "host/folderutils.h"
#include "host/localtext.h"
#include "host/platform.h"

#include "testsupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <QThread>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include "host/win/winfiles.h"

#include <windows.h>

#include <sddl.h>
#endif

using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Every file and folder below root, as relative paths; folders end with "/".
QStringList tree(const QString& root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        entries << QDir(root).relativeFilePath(it.filePath()) + (it.fileInfo().isDir() ? "/" : "");
    }
    entries.sort();
    return entries;
}

#ifdef Q_OS_WIN
// The SID of the user this process runs as, in SDDL.
QString processUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return QString();
    const platform::OwnedHandle ownedToken = testsupport::owned(token);
    std::vector<LONGLONG> buffer(128);
    DWORD size = 0;
    wchar_t* text = nullptr;
    QString sid;
    if (GetTokenInformation(token, TokenUser, buffer.data(), DWORD(buffer.size() * sizeof(LONGLONG)), &size)
        && ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        sid = QString::fromWCharArray(text);
    LocalFree(text);
    return sid;
}
#endif

} // namespace

class TestFolderUtils : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void extensionsFolderPathIsCachedAndUnderCommonFiles();
    void extensionsFolderPathComesBackWhole_data();
    void extensionsFolderPathComesBackWhole();
    void listSubfoldersOrderAndFilter();
    void listSubfoldersModes_data();
    void listSubfoldersModes();
    void listSubfoldersOfMissingFolder();
    void listSubfoldersWithTrailingSeparator();
    void copyFolderCopiesTree();
    void copyFolderMerges_data();
    void copyFolderMerges();
    void copyFolderNeedsTargetParent();
    void copyFolderFromMissingSource();
    void copyFolderStopsAtLinkLoop();
    void ordinaryEntriesAreNoLinks();
    void removeTreeNeverEntersLinks_data();
    void removeTreeNeverEntersLinks();
    void removeTreeLeavesHardLinkedFileAlone();
    void removeTreeHoldsEachFolder();
    void removeTreeWorksFromHeldFolders_data();
    void removeTreeWorksFromHeldFolders();
    void removeTreeWalksDeepTrees();
    void removeTreeReportsWhatItLeaves_data();
    void removeTreeReportsWhatItLeaves();
    void foreignLockFileIsNotTrusted_data();
    void foreignLockFileIsNotTrusted();
    void protectedFolderDescriptors_data();
    void protectedFolderDescriptors();
    void lockFileDescriptors_data();
    void lockFileDescriptors();
    void lockFileNeverLeftDeletePending();
    void localTextEndsAtNul_data();
    void localTextEndsAtNul();
    void namesComparedAsNtfs_data();
    void namesComparedAsNtfs();

private:
    QTemporaryDir m_home;
};

void TestFolderUtils::initTestCase()
{
    QVERIFY2(m_home.isValid(), qPrintable(m_home.errorString()));
    // The extensions folder lives below the user's data folder; keep it inside the test's own folder.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath("data")));
}

void TestFolderUtils::extensionsFolderPathIsCachedAndUnderCommonFiles()
{
    const char* first = extensionsFolderPath();
    QVERIFY(first);
    QCOMPARE(extensionsFolderPath(), first);
#ifdef Q_OS_WIN
    // From the shell: the 64-bit Common Files folder of the (Wine) system drive.
    QCOMPARE(QByteArray(first), QByteArray("C:\\Program Files\\Common Files\\Adobe\\CEP\\extensions"));
#else
    QCOMPARE(QString::fromLocal8Bit(first), m_home.filePath("data/Adobe/CEP/extensions"));
#endif
}

void TestFolderUtils::extensionsFolderPathComesBackWhole_data()
{
    QTest::addColumn<QByteArray>("dataHome");
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("data folder") << QByteArray("/srv/data") << QByteArray("/home/u")
                                 << QByteArray("/srv/data/Adobe/CEP/extensions");
    QTest::newRow("home") << QByteArray() << QByteArray("/home/u")
                          << QByteArray("/home/u/.local/share/Adobe/CEP/extensions");
    QTest::newRow("letters the locale holds") << QByteArray("/srv/\xed\x95\x9c\xea\xb8\x80") << QByteArray("/home/u")
                                              << QByteArray("/srv/\xed\x95\x9c\xea\xb8\x80/Adobe/CEP/extensions");
    // Read as text, these bytes would come back as others: another folder.
    QTest::newRow("bytes the locale cannot read")
        << QByteArray("/srv/data-\xe9") << QByteArray("/home/u") << QByteArray();
    QTest::newRow("home the locale cannot read") << QByteArray() << QByteArray("/home/\xff") << QByteArray();
    QTest::newRow("relative") << QByteArray("data") << QByteArray("/home/u") << QByteArray();
    QTest::newRow("no home") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("too long") << "/" + QByteArray(520, 'a') << QByteArray("/home/u") << QByteArray();
}

// The stand-in's Common Files folder, taken as bytes and given only when it reads back as the same bytes.
void TestFolderUtils::extensionsFolderPathComesBackWhole()
{
#ifdef Q_OS_WIN
    QSKIP("Under Windows the folder is the shell's: tests/common-files-wine");
#else
    QFETCH(QByteArray, dataHome);
    QFETCH(QByteArray, home);
    QFETCH(QByteArray, expected);
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("XDG_DATA_HOME", dataHome);
    qputenv("HOME", home);
    char buffer[512] = {};
    platform::writeExtensionsFolderPath(buffer, sizeof(buffer));
    qputenv("XDG_DATA_HOME", savedData);
    qputenv("HOME", savedHome);
    QCOMPARE(QByteArray(buffer), expected);
#endif
}

void TestFolderUtils::listSubfoldersOrderAndFilter()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    for (const char* name : {"b", "Z", "a", ".hidden"})
        QVERIFY(QDir(dir.path()).mkdir(name));
    QVERIFY(testsupport::makeHidden(dir.filePath(".hidden")));
    writeFile(dir.filePath("A-file"), "x");
    QCOMPARE(listSubfolders(dir.path(), "Short"), QStringList({"Z", "a", "b"}));
}

void TestFolderUtils::listSubfoldersModes_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("bare");
    QTest::newRow("Short") << "Short" << true;
    QTest::newRow("short") << "short" << false;
    QTest::newRow("Full") << "Full" << false;
    QTest::newRow("FULL") << "FULL" << false;
    QTest::newRow("empty") << "" << false;
}

void TestFolderUtils::listSubfoldersModes()
{
    QFETCH(QString, mode);
    QFETCH(bool, bare);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(QDir(dir.path()).mkdir("Install"));

    const QStringList listed = listSubfolders(dir.path(), mode);
#ifdef Q_OS_WIN
    const QString prefix = QString(dir.path()).replace('/', '\\') + "/";
#else
    const QString prefix = dir.path() + "/";
#endif
    QCOMPARE(listed, QStringList(bare ? "Install" : prefix + "Install"));
}

void TestFolderUtils::listSubfoldersOfMissingFolder()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(listSubfolders(dir.filePath("missing"), "Full").isEmpty());
    writeFile(dir.filePath("file"), "x");
    QVERIFY(listSubfolders(dir.filePath("file"), "Short").isEmpty());
    QVERIFY(listSubfolders(dir.path(), "Short").isEmpty());
}

void TestFolderUtils::listSubfoldersWithTrailingSeparator()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(QDir(dir.path()).mkdir("y"));
    const QStringList listed = listSubfolders(dir.path() + "/", "Full");
    QCOMPARE(listed.size(), 1);
#ifdef Q_OS_WIN
    QCOMPARE(listed.first(), QString(dir.path()).replace('/', '\\') + "\\/y");
#else
    QCOMPARE(listed.first(), dir.path() + "//y");
#endif
    QVERIFY(QFileInfo(listed.first()).isDir());
}

void TestFolderUtils::copyFolderCopiesTree()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QDir root(dir.path());
    QVERIFY(root.mkpath("src/css"));
    QVERIFY(root.mkpath("src/jsx"));
    QVERIFY(root.mkpath("src/.git/objects"));
    writeFile(dir.filePath("src/index.html"), "<html>");
    writeFile(dir.filePath("src/css/a.css"), QByteArray(100000, 'c'));
    writeFile(dir.filePath("src/.hidden"), "secret");
    QVERIFY(testsupport::makeHidden(dir.filePath("src/.hidden")));
    QVERIFY(testsupport::makeHidden(dir.filePath("src/.git")));

    QVERIFY(copyFolder(dir.filePath("src"), dir.filePath("dst"), false));
    QCOMPARE(tree(dir.filePath("dst")), QStringList({"css/", "css/a.css", "index.html", "jsx/"}));
    QCOMPARE(readFile(dir.filePath("dst/css/a.css")), QByteArray(100000, 'c'));
}

void TestFolderUtils::copyFolderMerges_data()
{
    QTest::addColumn<bool>("overwrite");
    QTest::newRow("overwrite") << true;
    QTest::newRow("no overwrite") << false;
}

void TestFolderUtils::copyFolderMerges()
{
    QFETCH(bool, overwrite);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QDir root(dir.path());
    QVERIFY(root.mkpath("src"));
    QVERIFY(root.mkpath("dst"));
    writeFile(dir.filePath("src/shared.txt"), "new");
    writeFile(dir.filePath("dst/shared.txt"), "old");
    writeFile(dir.filePath("dst/only-target.txt"), "keep");

    QCOMPARE(copyFolder(dir.filePath("src"), dir.filePath("dst"), overwrite), overwrite);
    QCOMPARE(readFile(dir.filePath("dst/shared.txt")), overwrite ? QByteArray("new") : QByteArray("old"));
    QCOMPARE(readFile(dir.filePath("dst/only-target.txt")), QByteArray("keep"));
}

void TestFolderUtils::copyFolderNeedsTargetParent()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(QDir(dir.path()).mkdir("src"));
    writeFile(dir.filePath("src/f"), "x");
    QVERIFY(!copyFolder(dir.filePath("src"), dir.filePath("missing/dst"), true));
    QVERIFY(!QFileInfo::exists(dir.filePath("missing")));

    // A file standing where the target folder must go.
    writeFile(dir.filePath("blocked"), "x");
    QVERIFY(!copyFolder(dir.filePath("src"), dir.filePath("blocked"), true));
}

void TestFolderUtils::copyFolderFromMissingSource()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(copyFolder(dir.filePath("missing"), dir.filePath("dst"), true));
    QVERIFY(QFileInfo(dir.filePath("dst")).isDir());
    QVERIFY(tree(dir.filePath("dst")).isEmpty());
}

void TestFolderUtils::copyFolderStopsAtLinkLoop()
{
#ifdef Q_OS_WIN
    QSKIP("Folder links need extra privileges on Windows");
#else
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QDir root(dir.path());
    QVERIFY(root.mkpath("src/a/b"));
    writeFile(dir.filePath("src/a/b/f.txt"), "f");
    QVERIFY(QFile::link(dir.filePath("src"), dir.filePath("src/a/b/up")));
    QVERIFY(QFile::link(dir.filePath("src/a/b"), dir.filePath("src/sibling")));

    QVERIFY(copyFolder(dir.filePath("src"), dir.filePath("dst"), true));
    // The link back up is not followed; a link to a folder elsewhere in the tree is an ordinary folder.
    QCOMPARE(tree(dir.filePath("dst")), QStringList({"a/", "a/b/", "a/b/f.txt", "sibling/", "sibling/f.txt"}));
#endif
}

void TestFolderUtils::ordinaryEntriesAreNoLinks()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    QVERIFY(writeFile(dir.filePath("file.txt"), "f"));
    QVERIFY(!platform::isLink(dir.path()));
    QVERIFY(!platform::isLink(dir.filePath("folder")));
    QVERIFY(!platform::isLink(dir.filePath("file.txt")));
    QVERIFY(!platform::isLink(dir.filePath("missing")));
    // Not a link, so not removed as one.
    QVERIFY(!platform::removeLink(dir.filePath("folder")));
    QVERIFY(QFileInfo(dir.filePath("folder")).isDir());
}

void TestFolderUtils::removeTreeNeverEntersLinks_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("target");
    QTest::newRow("link to a folder at the top") << ""
                                                 << "victim";
    QTest::newRow("link to a folder inside") << "inner/linked"
                                             << "victim";
    QTest::newRow("link to a file inside") << "inner/linked.txt"
                                           << "victim/keep.txt";
    QTest::newRow("link that leads nowhere") << "inner/dangling"
                                             << "missing";
}

// The link goes, as a link; what it leads to stays byte for byte.
void TestFolderUtils::removeTreeNeverEntersLinks()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    if (target != "victim" && testsupport::underWine())
        QSKIP("Wine shows a link to a file as that file, and none at a link that leads nowhere");
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QDir root(dir.path());
    QVERIFY(root.mkpath("victim/deep"));
    QVERIFY(writeFile(dir.filePath("victim/keep.txt"), "keep"));
    QVERIFY(writeFile(dir.filePath("victim/deep/keep.txt"), "deep"));
    // The tree to remove, with a read-only file; or, in the first row, only the link.
    if (!link.isEmpty()) {
        QVERIFY(root.mkpath("tree/inner/folder"));
        QVERIFY(writeFile(dir.filePath("tree/inner/folder/readonly.txt"), "r"));
        QVERIFY(QFile::setPermissions(dir.filePath("tree/inner/folder/readonly.txt"), QFile::ReadOwner));
    }
    const QString linkPath = dir.filePath(link.isEmpty() ? QStringLiteral("tree") : "tree/" + link);
    VERIFY_DONE(testsupport::makeLink(dir.filePath(target), linkPath));
    QVERIFY(platform::isLink(linkPath));
    const QStringList victim = tree(dir.filePath("victim"));

    const bool removed = bool(platform::removeTree(dir.filePath("tree")));
    QCOMPARE(tree(dir.filePath("victim")), victim);
    QCOMPARE(readFile(dir.filePath("victim/keep.txt")), QByteArray("keep"));
    QCOMPARE(readFile(dir.filePath("victim/deep/keep.txt")), QByteArray("deep"));
    if (testsupport::underWine()) {
        // Wine cannot remove a link to a folder; it must have left it, and all it leads to, alone.
        qInfo("removed under Wine: %s", removed ? "yes" : "no");
        VERIFY_DONE(testsupport::removeTestTree(dir.path()));
        return;
    }
    QVERIFY(removed);
    QVERIFY(!QFileInfo::exists(dir.filePath("tree")) && !platform::isLink(dir.filePath("tree")));
    QVERIFY(platform::removeTree(dir.filePath("tree"))); // nothing there: nothing to do
}

// A file that cannot go (its folder is read-only) may be a hard link to a file elsewhere: its permissions
// belong to that file too, so they stay as they are.
void TestFolderUtils::removeTreeLeavesHardLinkedFileAlone()
{
#ifdef Q_OS_WIN
    QSKIP("Needs POSIX folder permissions");
#else
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(QDir(dir.path()).mkpath("tree/locked"));
    QVERIFY(writeFile(dir.filePath("notes.txt"), "private"));
    QVERIFY(QFile::setPermissions(dir.filePath("notes.txt"), QFile::ReadOwner));
    QVERIFY(::link(QFile::encodeName(dir.filePath("notes.txt")).constData(),
                   QFile::encodeName(dir.filePath("tree/locked/notes.txt")).constData())
            == 0);
    for (const char* folder : {"", "tree"})
        QVERIFY(QFile::setPermissions(dir.filePath(folder), QFile::Permissions(0x7777)));
    QVERIFY(QFile::setPermissions(dir.filePath("tree/locked"), QFile::Permissions(0x5555)));

    bool removed = true;
    {
        testsupport::Unprivileged asUser;
        removed = bool(platform::removeTree(dir.filePath("tree")));
    }
    QVERIFY(!removed);
    QCOMPARE(QFile::permissions(dir.filePath("notes.txt")) & QFile::Permissions(0x7077), QFile::ReadOwner);
    QVERIFY(QFile::setPermissions(dir.filePath("tree/locked"), QFile::Permissions(0x7777)));
    QVERIFY(platform::removeTree(dir.filePath("tree")));
    QCOMPARE(readFile(dir.filePath("notes.txt")), QByteArray("private"));
#endif
}

#ifdef Q_OS_WIN
namespace {

QStringList g_heldFolders;
QStringList g_movedFolders;

// Tries, as another program could, to move the folder being emptied away, so that a link could take its place.
void tryToMoveHeldFolder(const QString& folder)
{
    g_heldFolders << QFileInfo(folder).fileName();
    const std::wstring from = QDir::toNativeSeparators(folder).toStdWString();
    const std::wstring to = QDir::toNativeSeparators(folder + "-moved").toStdWString();
    if (MoveFileW(from.c_str(), to.c_str())) {
        g_movedFolders << QFileInfo(folder).fileName();
        MoveFileW(to.c_str(), from.c_str());
    }
}

} // namespace
#endif

// While a folder is emptied, nobody can rename it (and so put a link in its place).
void TestFolderUtils::removeTreeHoldsEachFolder()
{
#ifndef Q_OS_WIN
    QSKIP("Windows share modes; elsewhere removal works relative to open folders");
#else
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(QDir(dir.path()).mkpath("tree/inner/deeper"));
    QVERIFY(writeFile(dir.filePath("tree/inner/file.txt"), "f"));
    QVERIFY(writeFile(dir.filePath("tree/inner/deeper/file.txt"), "f"));
    g_heldFolders.clear();
    g_movedFolders.clear();
    platform::setRemoveTreeHook(tryToMoveHeldFolder);
    const bool removed = bool(platform::removeTree(dir.filePath("tree")));
    platform::setRemoveTreeHook(nullptr);
    QCOMPARE(g_heldFolders, QStringList({"tree", "inner", "deeper"}));
    QCOMPARE(g_movedFolders, QStringList());
    QVERIFY(removed);
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
#endif
}

#ifdef Q_OS_WIN
namespace {

QString g_swapFolder; // the held folder whose listing is acted on
QString g_swapEntry; // what is replaced by a link to g_swapTarget: that folder itself, or one of its children
QString g_swapTarget;
bool g_swapped = false;

// Plays the owner of a folder being emptied: once the installer has listed it, what it listed (or the folder
// itself, emptied) is replaced by a link to a folder outside the tree. The host does it, since Wine's share
// modes do not bind it, as they would not bind a mount point made on the emptied folder under Windows.
void swapAfterListing(const QString& folder)
{
    if (g_swapped || QFileInfo(folder).fileName() != g_swapFolder)
        return;
    g_swapped = true;
    const QString entry = g_swapEntry.isEmpty() ? folder : folder + "/" + g_swapEntry;
    const testsupport::Done removed = testsupport::runOnHost({"rm", "-rf", testsupport::wineUnixPath(entry)});
    if (!removed)
        qWarning("swapAfterListing: %s", qPrintable(removed.seen));
    if (!removed || !testsupport::makeLink(g_swapTarget, entry))
        g_swapped = false;
}

} // namespace
#endif

void TestFolderUtils::removeTreeWorksFromHeldFolders_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("target");
    QTest::newRow("emptied folder made a link") << "tree"
                                                << ""
                                                << "victim";
    QTest::newRow("emptied inner folder made a link") << "inner"
                                                      << ""
                                                      << "victim/inner";
    QTest::newRow("child folder swapped for a link") << "tree"
                                                     << "inner"
                                                     << "victim/inner";
}

// Once a folder is listed, its entries are looked up in the folder held, never through its path: a link put
// in place of the folder or of one of its entries leads nothing out of the tree.
void TestFolderUtils::removeTreeWorksFromHeldFolders()
{
#ifndef Q_OS_WIN
    QSKIP("Windows only; elsewhere removal works relative to open folders");
#else
    QFETCH(QString, folder);
    QFETCH(QString, entry);
    QFETCH(QString, target);
    if (!testsupport::underWine())
        QSKIP("Needs the host's tools to replace a held folder");
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QDir root(dir.path());
    for (const char* folderPath : {"tree/inner/deeper", "victim/inner/deeper"})
        QVERIFY(root.mkpath(folderPath));
    for (const char* file : {"inner/file.txt", "inner/deeper/file.txt", "z.txt"}) {
        QVERIFY(writeFile(dir.filePath(QStringLiteral("tree/") + file), "tree"));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("victim/") + file), "victim"));
    }
    const QStringList victim = tree(dir.filePath("victim"));
    g_swapFolder = folder;
    g_swapEntry = entry;
    g_swapTarget = dir.filePath(target);
    g_swapped = false;
    platform::setRemoveTreeHook(swapAfterListing);
    const bool removed = bool(platform::removeTree(dir.filePath("tree")));
    platform::setRemoveTreeHook(nullptr);
    QVERIFY(g_swapped);
    qInfo("removed: %s", removed ? "yes" : "no");
    QCOMPARE(tree(dir.filePath("victim")), victim);
    for (const char* file : {"inner/file.txt", "inner/deeper/file.txt", "z.txt"})
        QCOMPARE(readFile(dir.filePath(QStringLiteral("victim/") + file)), QByteArray("victim"));
    VERIFY_DONE(testsupport::removeTestTree(dir.path()));
#endif
}

namespace {

// Makes a chain of levels folders "d" below root, one at a time: the path soon grows past what a path look-up
// takes whole.
bool makeDeepTree(const QString& root, int levels)
{
#ifdef Q_OS_WIN
    std::wstring path = L"\\\\?\\" + QDir::toNativeSeparators(root).toStdWString();
    if (!CreateDirectoryW(path.c_str(), nullptr))
        return false;
    for (int level = 0; level < levels; ++level) {
        path += L"\\d";
        if (!CreateDirectoryW(path.c_str(), nullptr))
            return false;
    }
    return true;
#else
    if (::mkdir(QFile::encodeName(root).constData(), 0755) != 0)
        return false;
    platform::OwnedHandle folder(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY));
    for (int level = 0; folder.isOpen() && level < levels; ++level) {
        const int fd = int(folder.get());
        folder = platform::OwnedHandle(::mkdirat(fd, "d", 0755) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY) : -1);
    }
    return folder.isOpen() && folder.close();
#endif
}

} // namespace

// A tree thousands of levels deep (a few kilobytes of archive) is removed whole, on a thread whose stack is
// smaller than an elevated process's 2 MB: removal keeps its own stack rather than recursing.
void TestFolderUtils::removeTreeWalksDeepTrees()
{
    if (testsupport::underWine())
        QSKIP("Wine stores a path of at most 4,096 bytes on the host: about 2,000 levels");
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(makeDeepTree(dir.filePath("deep"), 5000));
    platform::raiseOpenFileLimit();
    bool removed = false;
    QThread* remover = QThread::create([&] { removed = bool(platform::removeTree(dir.filePath("deep"))); });
    remover->setStackSize(1 << 20);
    remover->start();
    QVERIFY(remover->wait());
    delete remover;
    QVERIFY(removed);
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

void TestFolderUtils::removeTreeReportsWhatItLeaves_data()
{
    QTest::addColumn<int>("spare");
    // With so few descriptors to spare, some level cannot be opened, or opened but not listed.
    for (int spare = 1; spare <= 6; ++spare)
        QTest::newRow(qPrintable(QString::number(spare) + " spare descriptors")) << spare;
}

// A walk that cannot open or list a level never reports success: the failure names a folder left, with the
// system's reason, and with descriptors enough the same tree goes whole.
void TestFolderUtils::removeTreeReportsWhatItLeaves()
{
#ifdef Q_OS_WIN
    QSKIP("Open-file limits are a POSIX matter");
#else
    QFETCH(int, spare);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString top = dir.filePath("tree");
    QVERIFY(makeDeepTree(top, 12));
    QVERIFY(testsupport::writeFile(top + QString("/d").repeated(12) + "/bottom.txt", "bottom"));

    struct rlimit saved;
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
    platform::OwnedHandle probe(::dup(0));
    const int lowestFree = int(probe.get());
    QVERIFY(probe.isOpen() && probe.close());
    struct rlimit low = saved;
    low.rlim_cur = rlim_t(lowestFree + spare);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
    const Outcome removed = platform::removeTree(top);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &saved) == 0);

    QVERIFY(!removed);
    QCOMPARE(removed.failure().reason, Failure::Reason::System);
    QCOMPARE(removed.failure().code, quint32(EMFILE));
    QVERIFY2(removed.failure().path.startsWith(top), qPrintable(removed.failure().path));
    QVERIFY(QFileInfo::exists(removed.failure().path));
    QVERIFY(QFileInfo(top).isDir());
    VERIFY_SUCCEEDS(platform::removeTree(top));
    QVERIFY(!QFileInfo::exists(top));
#endif
}

void TestFolderUtils::foreignLockFileIsNotTrusted_data()
{
    QTest::addColumn<QString>("found");
    QTest::newRow("none") << "none";
    QTest::newRow("left by an earlier run") << "ours";
    QTest::newRow("made by another user") << "other owner";
    QTest::newRow("others may open it") << "open to others";
}

// A lock file that someone else made could be held by them whenever they like; the lock is never taken on one.
// Its owner and rights are read before it is locked, and one not ours is set aside whole and the file made anew.
void TestFolderUtils::foreignLockFileIsNotTrusted()
{
#ifdef Q_OS_WIN
    QSKIP("Needs a second account; Wine has one");
#else
    QFETCH(QString, found);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString lockFile = dir.filePath(platform::FolderLock::kLockFile);
    if (found != "none") {
        QVERIFY(writeFile(lockFile, found.toLatin1()));
        QVERIFY(::chmod(QFile::encodeName(lockFile).constData(), found == "open to others" ? 0666 : 0600) == 0);
    }
    if (found == "other owner") {
        if (::geteuid() != 0)
            QSKIP("Needs root to give the file to another user");
        QVERIFY(::chown(QFile::encodeName(lockFile).constData(), 65534, 65534) == 0);
    }
    const bool trusted = found == "none" || found == "ours";
    platform::FolderLock lock;
    VERIFY_SUCCEEDS(lock.tryLock(dir.path()));
    struct stat locked;
    QVERIFY(::stat(QFile::encodeName(lockFile).constData(), &locked) == 0);
    QCOMPARE(locked.st_mode & 0777, mode_t(0600));
    QCOMPARE(locked.st_uid, ::geteuid());
    lock.release();
    QVERIFY(!QFileInfo::exists(lockFile));
    const QStringList setAside = QDir(dir.path()).entryList({".kestrune-staging-*"}, QDir::Files | QDir::Hidden);
    QCOMPARE(setAside.size(), trusted ? 0 : 1);
    if (!trusted)
        QCOMPARE(readFile(dir.filePath(setAside.first())), found.toLatin1());
#endif
}

void TestFolderUtils::protectedFolderDescriptors_data()
{
    QTest::addColumn<QString>("descriptor");
    QTest::addColumn<bool>("kept");
    const QString ours = "D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;S-1-15-2-1)";
    QTest::newRow("ours, owned by Administrators") << "O:BA" + ours << true;
    QTest::newRow("ours, owned by SYSTEM") << "O:SY" + ours << true;
    QTest::newRow("ours, owned by a standard user") << "O:S-1-5-21-1-2-3-1001" + ours << false;
#ifdef Q_OS_WIN
    // An administrator's unelevated programs run as that user, and could make such a folder.
    QTest::newRow("ours, owned by the process's user") << "O:" + processUserSid() + ours << false;
#endif
    QTest::newRow("ours, no owner") << ours << false;
    QTest::newRow("not protected from inheritance") << "O:BA" + QString(ours).remove("D:P").prepend("D:") << false;
    QTest::newRow("users may change it")
        << "O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;BU)(A;OICI;0x1200a9;;;S-1-15-2-1)" << false;
    QTest::newRow("one entry more") << "O:BA" + ours + "(A;OICI;FA;;;WD)" << false;
    QTest::newRow("one entry less") << "O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)" << false;
    QTest::newRow("not inherited below")
        << "O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;0x1200a9;;;BU)(A;;0x1200a9;;;S-1-15-2-1)" << false;
    QTest::newRow("no DACL: open to all") << "O:BAD:NO_ACCESS_CONTROL" << false;
    QTest::newRow("no DACL given") << "O:BA" << false;
}

// Which folders at a reserved name the installer keeps: only ones that no standard user made or may change.
void TestFolderUtils::protectedFolderDescriptors()
{
#ifndef Q_OS_WIN
    QSKIP("Windows security descriptors");
#else
    QFETCH(QString, descriptor);
    QFETCH(bool, kept);
    QCOMPARE(platform::keepsFolderWithDescriptor(descriptor), kept);
#endif
}

void TestFolderUtils::lockFileDescriptors_data()
{
    QTest::addColumn<QString>("descriptor");
    QTest::addColumn<bool>("taken");
    const QString ours = "D:P(A;;FA;;;BA)(A;;FA;;;SY)";
    QTest::newRow("ours, owned by Administrators") << "O:BA" + ours << true;
    QTest::newRow("ours, owned by SYSTEM") << "O:SY" + ours << true;
    QTest::newRow("ours, owned by a standard user") << "O:S-1-5-21-1-2-3-1001" + ours << false;
    QTest::newRow("users may read it") << "O:BA" + ours + "(A;;FR;;;BU)" << false;
    QTest::newRow("users may change its rights") << "O:BAD:P(A;;FA;;;BA)(A;;WD;;;BU)" << false;
    QTest::newRow("not protected from inheritance") << "O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)" << false;
    QTest::newRow("the protected folders' rights")
        << "O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;S-1-15-2-1)" << false;
    QTest::newRow("no DACL: open to all") << "O:BAD:NO_ACCESS_CONTROL" << false;
}

// Which lock file the installer takes for its own: only one with the owner and the rights it gives it.
void TestFolderUtils::lockFileDescriptors()
{
#ifndef Q_OS_WIN
    QSKIP("Windows security descriptors");
#else
    QFETCH(QString, descriptor);
    QFETCH(bool, taken);
    QCOMPARE(platform::keepsLockFileWithDescriptor(descriptor), taken);
#endif
}

// Any user may open the lock file for its attributes. A removal of it that waited for every such handle to close
// would leave it "delete pending", and the next run could not make it; so it is kept or its name goes at once.
void TestFolderUtils::lockFileNeverLeftDeletePending()
{
#ifndef Q_OS_WIN
    QSKIP("Windows deletion semantics");
#else
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const std::wstring lockFile
        = QDir::toNativeSeparators(dir.filePath(platform::FolderLock::kLockFile)).toStdWString();
    platform::FolderLock first;
    QVERIFY(first.tryLock(dir.path()));
    platform::OwnedHandle reader = testsupport::owned(
        CreateFileW(lockFile.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr));
    QVERIFY(reader.isOpen());
    first.release(platform::FolderLock::Release::RemoveFile);

    platform::FolderLock next;
    VERIFY_SUCCEEDS(next.tryLock(dir.path()));
    QVERIFY(reader.close());
    // Still held by the next run once the reader has gone: the file it holds was not deleted under it.
    platform::FolderLock third;
    const Outcome refused = third.tryLock(dir.path());
    QVERIFY(!refused);
    QCOMPARE(refused.failure().reason, Failure::Reason::LockHeld);
    next.release(platform::FolderLock::Release::RemoveFile);
    VERIFY_SUCCEEDS(third.tryLock(dir.path()));
#endif
}

void TestFolderUtils::namesComparedAsNtfs_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");
    QTest::newRow("letter case") << ".Kestrune-Staging"
                                 << ".kestrune-staging" << true;
    QTest::newRow("Kelvin sign and k") << QString(".kestrune-lock").replace('k', QChar(0x212A)) << ".kestrune-lock"
                                       << false;
    QTest::newRow("Kelvin sign and K") << QString(QChar(0x212A)) << "K" << false;
    QTest::newRow("sharp s and SS") << QString::fromUtf8("stra\xc3\x9f"
                                                         "e")
                                    << "STRASSE" << false;
    QTest::newRow("Greek final sigma") << QString(QChar(0x03C2)) << QString(QChar(0x03A3)) << true;
    QTest::newRow("one name longer") << ".kestrune-lock"
                                     << ".kestrune-lock." << false;
}

// Reserved names are looked up as NTFS compares names: each UTF-16 unit upper-cased one to one. Case folding joins
// names NTFS keeps apart, so a look-alike could pass for a reserved name.
void TestFolderUtils::namesComparedAsNtfs()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);
    QCOMPARE(platform::sameNtfsName(a, b), same);
    QCOMPARE(platform::sameNtfsName(b, a), same);
}

void TestFolderUtils::localTextEndsAtNul_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kept");
    QTest::newRow("no NUL") << QStringLiteral("Tavrel插件") << QStringLiteral("Tavrel插件");
    QTest::newRow("NUL inside") << QStringLiteral("Tavrel") + QChar(0) + QStringLiteral("插件") << "Tavrel";
    QTest::newRow("NUL first") << QString(QChar(0)) + "x"
                               << "";
    QTest::newRow("empty") << ""
                           << "";
}

// Both directions drop what follows the first NUL, also where a byte array would carry it along.
void TestFolderUtils::localTextEndsAtNul()
{
    QFETCH(QString, text);
    QFETCH(QString, kept);
    QCOMPARE(toLocalText(text), kept.toLocal8Bit());
    QCOMPARE(fromLocalText(text.toLocal8Bit()), kept);
}

QTEST_GUILESS_MAIN(TestFolderUtils)
#include "tst_folderutils.moc"
