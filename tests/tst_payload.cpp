/*
 * Checks the embedded plugin archive against the ZIP file and source folder named by the build
 * macros, and against the catalogue's first record. The archive's bytes are read once into
 * m_archive before the tests run, and the embedding and format tests share them; the two
 * extraction tests each unpack the resource into a temporary folder of their own. The format test
 * compares only entry counts with the source tree, and leaves names and contents to the extraction
 * test.
 */
#include "archive/ziparchive.h"
#include "catalogue/plugincatalogue.h"
#include "resources/payload.h"

#include "testsupport.h"

#include <QResource>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

namespace {

// Reads at any alignment but checks no range: at + 2 must not pass the end of data. The bytes 14
// 00 give 20.
quint16 u16(const QByteArray& data, int at)
{
    return qFromLittleEndian<quint16>(data.constData() + at);
}

quint32 u32(const QByteArray& data, int at)
{
    return qFromLittleEndian<quint32>(data.constData() + at);
}

// The extension's sources as the archive should hold them, below the top folder "Install".
QMap<QString, QByteArray> sourceTree()
{
    QMap<QString, QByteArray> source;
    const QMap<QString, QByteArray> top = testsupport::snapshot(QStringLiteral(KESTRUNE_PAYLOAD_ROOT));
    // The snapshot starts below the root, so the top folder is added by hand. As with every
    // folder, its key ends in '/' and its value is empty.
    source.insert("Install/", QByteArray());
    for (auto it = top.cbegin(); it != top.cend(); ++it)
        source.insert("Install/" + it.key(), it.value());
    return source;
}

} // namespace

class TestPayload : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void resourceIsEmbeddedUncompressed();
    void archiveMeetsFormat();
    void extractionGivesSourceTree();
    void layoutMatchesCatalogue();

private:
    QByteArray m_archive;
};

void TestPayload::initTestCase()
{
    // If this fails, Qt Test runs none of the test functions, so they can rely on m_archive being
    // filled.
    m_archive = testsupport::readFile(payloadArchivePath());
    QVERIFY(!m_archive.isEmpty());
}

void TestPayload::resourceIsEmbeddedUncompressed()
{
    QResource resource(payloadArchivePath());
    QVERIFY(resource.isValid());
    QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
    QCOMPARE(m_archive, testsupport::readFile(KESTRUNE_PAYLOAD_ZIP));
}

// Walks the raw bytes: local header first, end record last, and every entry as the installer's reader
// and the host expect it.
void TestPayload::archiveMeetsFormat()
{
    const QByteArray& zip = m_archive;
    // An end record without a comment takes 22 bytes, so this keeps end positive for the reads
    // below.
    QVERIFY(zip.size() > 22);
    QCOMPARE(u32(zip, 0), 0x04034b50u);
    const int end = zip.size() - 22;
    QCOMPARE(u32(zip, end), 0x06054b50u);
    QCOMPARE(u16(zip, end + 20), quint16(0)); // no comment, so the record really is last
    QCOMPARE(u16(zip, end + 4), quint16(0)); // single disk
    const int count = u16(zip, end + 10);
    const int centralSize = int(u32(zip, end + 12));
    int at = int(u32(zip, end + 16));
    QCOMPARE(at + centralSize, end); // no Zip64 locator or record in between
    QVERIFY(zip.indexOf(QByteArray::fromHex("504b0606")) < 0);

    QSet<QByteArray> seenFolders;
    int folders = 0;
    int files = 0;
    for (int i = 0; i < count; ++i) {
        QCOMPARE(u32(zip, at), 0x02014b50u);
        const quint16 madeBy = u16(zip, at + 4);
        const quint16 needed = u16(zip, at + 6);
        const quint16 flags = u16(zip, at + 8);
        const quint16 method = u16(zip, at + 10);
        const int nameLength = u16(zip, at + 28);
        const int extraLength = u16(zip, at + 30);
        const int commentLength = u16(zip, at + 32);
        const quint32 attributes = u32(zip, at + 38);
        const int localOffset = int(u32(zip, at + 42));
        const QByteArray name = zip.mid(at + 46, nameLength);
        // Moves on to the next central header before the checks, which use only values already
        // read. A header named "Install/" with no extra field or comment takes 46 + 8 = 54 bytes.
        at += 46 + nameLength + extraLength + commentLength;

        QVERIFY2(madeBy >> 8 == 0, name.constData()); // MS-DOS host
        QCOMPARE(needed, quint16(20));
        // Zero rules out encryption, sizes deferred to a data descriptor, and the UTF-8 name flag;
        // hence the names must be plain ASCII.
        QCOMPARE(flags, quint16(0));
        // Stored or deflated.
        QVERIFY(method == 0 || method == 8);
        for (char c : name)
            QVERIFY2(uchar(c) >= 0x20 && uchar(c) < 0x7f && c != '\\', name.constData());
        QVERIFY(!name.startsWith('/') && !name.contains("../"));
        if (name.endsWith('/')) {
            // The whole field is compared, so its upper half, where Unix modes would go, must be
            // zero too.
            QCOMPARE(attributes, 0x10u);
            // Names keep their final '/', to match the file check: "Install/a/b.txt" looks up
            // "Install/a/". A file outside any folder looks up an empty name and fails.
            seenFolders.insert(name);
            ++folders;
        } else {
            QCOMPARE(attributes, 0x20u);
            ++files;
            // Every file's folder has its own entry ahead of it.
            QVERIFY2(seenFolders.contains(name.left(name.lastIndexOf('/') + 1)), name.constData());
        }
        // The local header repeats flags and name, and must agree with the central one whichever a
        // reader uses.
        QCOMPARE(u32(zip, localOffset), 0x04034b50u);
        QCOMPARE(u16(zip, localOffset + 6), quint16(0));
        QCOMPARE(zip.mid(localOffset + 30, nameLength), name);
    }
    // The entry count and lengths must use up the central directory exactly.
    QCOMPARE(at, end);

    const QMap<QString, QByteArray> source = sourceTree();
    int sourceFolders = 0;
    for (auto it = source.cbegin(); it != source.cend(); ++it)
        sourceFolders += it.key().endsWith('/') ? 1 : 0;
    QCOMPARE(folders, sourceFolders);
    QCOMPARE(files, source.size() - sourceFolders);
}

void TestPayload::extractionGivesSourceTree()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(extractArchive(payloadArchivePath(), dir.path()));
    QCOMPARE(testsupport::snapshot(dir.path()), sourceTree());
}

void TestPayload::layoutMatchesCatalogue()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(extractArchive(payloadArchivePath(), dir.path()));
    const PluginRecord& record = resetCatalogue()->first();

    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList("Install"));
    const QDir package(dir.filePath("Install/" + QString::fromLocal8Bit(record.packageFolder)));
    QVERIFY(package.exists());
    // entryList sorts by name, so the record must list its folders in that order.
    QCOMPARE(package.entryList(QDir::Dirs | QDir::NoDotAndDotDot),
             QString::fromLocal8Bit(record.installedFolders).split(';'));
    // Takes installedFolders as a single name, so the record may hold no ';' here.
    const QDir extension(package.filePath(QString::fromLocal8Bit(record.installedFolders)));
    for (const char* required : {"CSXS/manifest.xml", "html/index.html", "jsx/tavrel.jsx"})
        QVERIFY2(extension.exists(required), required);
    // A missing folder counts as empty and fails as well.
    for (const char* folder : {"css", "js", "img"})
        QVERIFY2(!QDir(extension.filePath(folder)).isEmpty(), folder);
}

QTEST_GUILESS_MAIN(TestPayload)
#include "tst_payload.moc"
