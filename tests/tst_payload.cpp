#include "catalogue/plugincatalogue.h"
#include "resources/payload.h"
#include "worker/stagedinstall.h"

#include "testsupport.h"

#include <QResource>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#ifdef Q_OS_WIN
#include <QtZlib/zlib.h>
#else
#include <zlib.h>
#endif

namespace {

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
    source.insert("Install/", QByteArray());
    for (auto it = top.cbegin(); it != top.cend(); ++it)
        source.insert("Install/" + it.key(), it.value());
    return source;
}

template<typename T> void append(QByteArray& data, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    data.append(bytes, sizeof(T));
}

// A zip archive of one file whose deflated data is given as it is.
QByteArray zipOfDeflated(const QByteArray& name, const QByteArray& deflated, const QByteArray& contents)
{
    const quint32 crc = zipCrc32(contents);
    QByteArray zip;
    append<quint32>(zip, 0x04034b50);
    for (quint16 field : {20, 0, 8, 0, 0})
        append(zip, field);
    for (quint32 field : {crc, quint32(deflated.size()), quint32(contents.size())})
        append(zip, field);
    append<quint16>(zip, quint16(name.size()));
    append<quint16>(zip, 0);
    zip += name + deflated;
    const quint32 directory = quint32(zip.size());
    append<quint32>(zip, 0x02014b50);
    for (quint16 field : {20, 20, 0, 8, 0, 0})
        append(zip, field);
    for (quint32 field : {crc, quint32(deflated.size()), quint32(contents.size())})
        append(zip, field);
    for (quint16 field : {quint16(name.size()), quint16(0), quint16(0), quint16(0), quint16(0)})
        append(zip, field);
    append<quint32>(zip, 0);
    append<quint32>(zip, 0);
    zip += name;
    const quint32 directorySize = quint32(zip.size()) - directory;
    append<quint32>(zip, 0x06054b50);
    for (quint16 field : {0, 0, 1, 1})
        append(zip, field);
    append(zip, directorySize);
    append(zip, directory);
    append<quint16>(zip, 0);
    return zip;
}

// Raw deflate of count zeros, ended byte-aligned by a full flush, so that more blocks can follow.
QByteArray deflatedZeros(int count)
{
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray zeros(count, '\0');
    QByteArray out(count + 1024, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
    stream.avail_in = uInt(zeros.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FULL_FLUSH);
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return out;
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
    void extractionRules_data();
    void extractionRules();
    void inflateAcrossChunkEnd();

private:
    QByteArray m_archive;
};

void TestPayload::initTestCase()
{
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
        at += 46 + nameLength + extraLength + commentLength;

        QVERIFY2(madeBy >> 8 == 0, name.constData()); // MS-DOS host
        QCOMPARE(needed, quint16(20));
        QCOMPARE(flags, quint16(0));
        QVERIFY(method == 0 || method == 8);
        for (char c : name)
            QVERIFY2(uchar(c) >= 0x20 && uchar(c) < 0x7f && c != '\\', name.constData());
        QVERIFY(!name.startsWith('/') && !name.contains("../"));
        if (name.endsWith('/')) {
            QCOMPARE(attributes, 0x10u);
            seenFolders.insert(name);
            ++folders;
        } else {
            QCOMPARE(attributes, 0x20u);
            ++files;
            // Every file's folder has its own entry ahead of it.
            QVERIFY2(seenFolders.contains(name.left(name.lastIndexOf('/') + 1)), name.constData());
        }
        QCOMPARE(u32(zip, localOffset), 0x04034b50u);
        QCOMPARE(u16(zip, localOffset + 6), quint16(0));
        QCOMPARE(zip.mid(localOffset + 30, nameLength), name);
    }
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
    QCOMPARE(package.entryList(QDir::Dirs | QDir::NoDotAndDotDot),
             QString::fromLocal8Bit(record.installedFolders).split(';'));
    const QDir extension(package.filePath(QString::fromLocal8Bit(record.installedFolders)));
    for (const char* required : {"CSXS/manifest.xml", "html/index.html", "jsx/tavrel.jsx"})
        QVERIFY2(extension.exists(required), required);
    for (const char* folder : {"css", "js", "img"})
        QVERIFY2(!QDir(extension.filePath(folder)).isEmpty(), folder);
}

void TestPayload::extractionRules_data()
{
    using Entries = QList<QPair<QString, QByteArray>>;
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("extracted");
    const QByteArray big = QByteArray(300000, 'z') + QByteArray(300000, 'y');
    QTest::newRow("folders and files") << Entries{{"A/", {}}, {"A/B/", {}}, {"A/B/f.txt", big}, {"A/g", ""}}
                                       << QByteArray() << true << QStringList{"A/", "A/B/", "A/B/f.txt", "A/g"};
    QTest::newRow("folder entry creates its parents") << Entries{{"A/B/C/", {}}, {"A/B/f", "x"}} << QByteArray() << true
                                                      << QStringList{"A/", "A/B/", "A/B/C/", "A/B/f"};
    QTest::newRow("file without its folder stops extraction")
        << Entries{{"A/", {}}, {"A/first", "1"}, {"B/second", "2"}, {"A/third", "3"}} << QByteArray() << false
        << QStringList{"A/", "A/first"};
    QTest::newRow("name leaving the destination")
        << Entries{{"A/", {}}, {"A/../../evil", "x"}} << QByteArray() << false << QStringList{"A/"};
    QTest::newRow("data ahead of the first header")
        << Entries{{"A/", {}}, {"A/f", "x"}} << QByteArray("MZ stub") << false << QStringList();
}

void TestPayload::extractionRules()
{
    using Entries = QList<QPair<QString, QByteArray>>;
    QFETCH(Entries, entries);
    QFETCH(QByteArray, prefix);
    QFETCH(bool, ok);
    QFETCH(QStringList, extracted);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString zip = dir.filePath("archive.zip");
    QVERIFY(testsupport::writeZip(zip, entries));
    if (!prefix.isEmpty())
        QVERIFY(testsupport::writeFile(zip, prefix + testsupport::readFile(zip)));
    QVERIFY(QDir(dir.path()).mkdir("out"));

    QCOMPARE(extractArchive(zip, dir.filePath("out")), ok);
    const QMap<QString, QByteArray> tree = testsupport::snapshot(dir.filePath("out"));
    QCOMPARE(tree.keys(), extracted);
    for (const auto& entry : entries) {
        if (tree.contains(entry.first) && !entry.first.endsWith('/'))
            QCOMPARE(tree.value(entry.first), entry.second);
    }
    QVERIFY(!QFileInfo::exists(dir.filePath("evil")));
}

// A deflated entry whose input chunk and output buffer of 256 KiB run out at the same byte: inflate then asks
// for more input, which is no error. Made of a compressed run of zeros and stored blocks, sized so that
// exactly 256 KiB come out of the first 256 KiB of data.
void TestPayload::inflateAcrossChunkEnd()
{
    constexpr int kChunk = 256 * 1024;
    constexpr int kBlock = 60000; // stored bytes per block, behind a 5-byte header
    QByteArray head;
    int zeros = 0;
    for (int count = 1; count < 2000 && zeros == 0; ++count) {
        head = deflatedZeros(count);
        const int stored = kChunk - head.size();
        const int inBlock = stored % (kBlock + 5);
        if (inBlock > 5 && count + stored / (kBlock + 5) * kBlock + inBlock - 5 == kChunk)
            zeros = count;
    }
    QVERIFY(zeros > 0);
    QByteArray contents(zeros, '\0');
    QByteArray deflated = head;
    for (int block = 0; block < 6; ++block) {
        QByteArray data(kBlock, Qt::Uninitialized);
        for (int i = 0; i < kBlock; ++i)
            data[i] = char((i * 7 + block) % 251);
        deflated.append(char(block == 5 ? 1 : 0)); // the last block ends the stream
        append<quint16>(deflated, quint16(kBlock));
        append<quint16>(deflated, quint16(~kBlock));
        deflated += data;
        contents += data;
    }

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(testsupport::writeFile(dir.filePath("aligned.zip"), zipOfDeflated("aligned.bin", deflated, contents)));
    QVERIFY(QDir(dir.path()).mkdir("out"));
    QVERIFY(extractArchive(dir.filePath("aligned.zip"), dir.filePath("out")));
    QCOMPARE(testsupport::readFile(dir.filePath("out/aligned.bin")), contents);
}

QTEST_GUILESS_MAIN(TestPayload)
#include "tst_payload.moc"
