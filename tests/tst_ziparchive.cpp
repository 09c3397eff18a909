#include "archive/ziparchive.h"

#include "testsupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#ifdef Q_OS_WIN
#include <QtZlib/zlib.h>
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <functional>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif
#ifdef Q_OS_LINUX
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace testsupport;

namespace {

template<typename T> void append(QByteArray& data, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    data.append(bytes, sizeof(T));
}

template<typename T> void put(QByteArray& data, int at, T value)
{
    qToLittleEndian(value, data.data() + at);
}

// Raw deflate of data; with a full flush instead of the end, so that more blocks can follow.
QByteArray deflated(const QByteArray& data, bool finish = true)
{
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray in = data;
    QByteArray out(int(deflateBound(&stream, uLong(in.size()))) + 64, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(in.data());
    stream.avail_in = uInt(in.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, finish ? Z_FINISH : Z_FULL_FLUSH);
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// A zip archive written field by field, with the offsets of its records, so that a test can damage any of
// them. Folders are names ending in "/"; files are deflated unless given as stored.
struct Zip
{
    struct File
    {
        File(QByteArray name_, QByteArray contents_ = {}, bool stored_ = false, QByteArray packed_ = {})
            : name(std::move(name_))
            , contents(std::move(contents_))
            , stored(stored_)
            , packed(std::move(packed_))
        {
        }
        QByteArray name;
        QByteArray contents;
        bool stored;
        QByteArray packed; // given deflated data, in place of deflating contents
    };

    QByteArray bytes;
    QList<int> local; // offset of each entry's local header
    QList<int> central; // offset of each entry's directory record
    int end = 0; // offset of the end record

    explicit Zip(const QList<File>& files)
    {
        QByteArray directory;
        for (const File& file : files) {
            const bool folder = file.name.endsWith('/');
            const QByteArray packed = folder || file.stored ? file.contents
                : file.packed.isNull()                      ? deflated(file.contents)
                                                            : file.packed;
            const quint16 method = folder || file.stored ? 0 : 8;
            const quint32 crc = zipCrc32(file.contents);
            local << bytes.size();
            append<quint32>(bytes, 0x04034b50);
            for (quint16 field : {quint16(20), quint16(0), method, quint16(0), quint16(0)})
                append(bytes, field);
            for (quint32 field : {crc, quint32(packed.size()), quint32(file.contents.size())})
                append(bytes, field);
            append<quint16>(bytes, quint16(file.name.size()));
            append<quint16>(bytes, 0);
            bytes += file.name + packed;

            central << directory.size();
            append<quint32>(directory, 0x02014b50);
            for (quint16 field : {quint16(20), quint16(20), quint16(0), method, quint16(0), quint16(0)})
                append(directory, field);
            for (quint32 field : {crc, quint32(packed.size()), quint32(file.contents.size())})
                append(directory, field);
            for (quint16 field : {quint16(file.name.size()), quint16(0), quint16(0), quint16(0), quint16(0)})
                append(directory, field);
            append<quint32>(directory, folder ? 0x10 : 0x20);
            append<quint32>(directory, quint32(local.last()));
            directory += file.name;
        }
        for (int& at : central)
            at += bytes.size();
        end = bytes.size() + directory.size();
        const quint32 start = quint32(bytes.size());
        bytes += directory;
        append<quint32>(bytes, 0x06054b50);
        for (quint16 field : {quint16(0), quint16(0), quint16(files.size()), quint16(files.size())})
            append(bytes, field);
        append<quint32>(bytes, quint32(directory.size()));
        append<quint32>(bytes, start);
        append<quint16>(bytes, 0);
    }
};

using Damage = std::function<void(Zip&)>;
// A change to a written archive's bytes.
using Patch = std::function<void(QByteArray&)>;

// Offset of the directory record of entry index, in an archive without a comment.
int centralRecord(const QByteArray& zip, int index)
{
    int at = qFromLittleEndian<quint32>(zip.constData() + zip.size() - 22 + 16);
    for (int i = 0; i < index; ++i) {
        const char* header = zip.constData() + at;
        at += 46 + qFromLittleEndian<quint16>(header + 28) + qFromLittleEndian<quint16>(header + 30)
            + qFromLittleEndian<quint16>(header + 32);
    }
    return at;
}

// Gives an entry the host and external attributes given; with unslashed, the "/" that ends its name becomes "_"
// (the record keeps its size), so that only the attributes can say it is a folder.
Patch attributes(int index, int host, quint32 value, bool unslashed = false)
{
    return [=](QByteArray& zip) {
        const int at = centralRecord(zip, index);
        put<quint16>(zip, at + 4, quint16(host << 8 | 20));
        put<quint32>(zip, at + 38, value);
        if (unslashed)
            zip[at + 46 + qFromLittleEndian<quint16>(zip.constData() + at + 28) - 1] = '_';
    };
}

// Gives an entry a Unix host and the given mode, as Python's ZipInfo.writestr does for any name: a folder
// "dir/" then carries the mode 0600 and no folder type.
Patch unixMode(int index, quint32 mode)
{
    return attributes(index, 3, mode << 16);
}

// Inserts bytes at the end record, between the directory and the end record.
Damage beforeEnd(const QByteArray& record)
{
    return [=](Zip& zip) { zip.bytes.insert(zip.end, record); };
}

QByteArray zip64Locator()
{
    QByteArray record;
    append<quint32>(record, 0x07064b50);
    append<quint32>(record, 0);
    append<quint64>(record, 0);
    append<quint32>(record, 1);
    return record;
}

QByteArray zip64EndRecord()
{
    QByteArray record;
    append<quint32>(record, 0x06064b50);
    append<quint64>(record, 44);
    return record + QByteArray(44, '\0');
}

} // namespace

Q_DECLARE_METATYPE(Damage)
Q_DECLARE_METATYPE(Patch)

class TestZipArchive : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void crc32OfKnownInput();
    void extractionRules_data();
    void extractionRules();
    void damagedArchives_data();
    void damagedArchives();
    void unreadableArchive();
    void inflateAcrossChunkEnd();
    void emptyDeflatedEntry();
    void memoryInProportionToNames_data();
    void memoryInProportionToNames();
    void matchesArchive_data();
    void matchesArchive();
    void nothingPlantedIsEntered_data();
    void nothingPlantedIsEntered();
    void heldFolderNotItsPath();
    void modesWhateverTheUmask_data();
    void modesWhateverTheUmask();

private:
    QString path(const QString& name) const { return m_dir->filePath(name); }
    // Names in the test folder other than the archive and the destination "out".
    QStringList strayEntries() const;

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestZipArchive::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    QVERIFY(QDir(m_dir->path()).mkdir("out"));
}

QStringList TestZipArchive::strayEntries() const
{
    QStringList names = QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    names.removeAll("archive.zip");
    names.removeAll("out");
    return names;
}

void TestZipArchive::crc32OfKnownInput()
{
    QCOMPARE(zipCrc32(QByteArray("123456789")), 0xCBF43926u);
    QCOMPARE(zipCrc32(QByteArray()), 0u);
    const QByteArray data = QByteArray("The quick brown fox jumps over the lazy dog");
    QCOMPARE(zipCrc32(data), 0x414FA339u);
    for (int split = 0; split <= data.size(); ++split)
        QCOMPARE(zipCrc32(data.mid(split), zipCrc32(data.left(split))), 0x414FA339u);
}

void TestZipArchive::extractionRules_data()
{
    using Entries = QList<QPair<QString, QByteArray>>;
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<Patch>("patch");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("extracted");
    const QByteArray big = QByteArray(300000, 'z') + QByteArray(300000, 'y');
    QTest::newRow("folders and files") << Entries{{"A/", {}}, {"A/B/", {}}, {"A/B/f.txt", big}, {"A/g", ""}} << Patch()
                                       << true << QStringList{"A/", "A/B/", "A/B/f.txt", "A/g"};
    QTest::newRow("folder entry creates its parents")
        << Entries{{"A/B/C/", {}}, {"A/B/f", "x"}} << Patch() << true << QStringList{"A/", "A/B/", "A/B/C/", "A/B/f"};
    QTest::newRow("file without its folder stops extraction")
        << Entries{{"A/", {}}, {"A/first", "1"}, {"B/second", "2"}, {"A/third", "3"}} << Patch() << false
        << QStringList{"A/", "A/first"};
    QTest::newRow("name leaving the destination")
        << Entries{{"A/", {}}, {"A/../../evil", "x"}} << Patch() << false << QStringList{"A/"};
    QTest::newRow("data ahead of the first header")
        << Entries{{"A/", {}}, {"A/f", "x"}} << Patch([](QByteArray& zip) { zip.prepend("MZ stub"); }) << false
        << QStringList();
    // Leading dots go, as with Qt's reader; a dot name further down is hidden and never extracted.
    QTest::newRow("leading dots dropped")
        << Entries{{".A/", {}}, {"./A/f", "x"}, {"..A/g", "y"}} << Patch() << true << QStringList{"A/", "A/f", "A/g"};
    QTest::newRow("one name twice") << Entries{{"A/", {}}, {"A/f", "first"}, {"A//f", "2nd"}} << Patch() << false
                                    << QStringList{"A/", "A/f"};
    QTest::newRow("empty and dot parts dropped") << Entries{{"./", {}}, {"A/", {}}, {"A//f", "x"}, {"A/./g", "y"}}
                                                 << Patch() << true << QStringList{"A/", "A/f", "A/g"};
    // Names that Windows would store under another name, or take for a device, are refused everywhere.
    for (const char* name :
         {"A/NUL", "A/com1.txt", "A/f.", "A/f ", "A/a|b", "A/a\\b", "A/COM\u00b9", "A/lpt\u00b3.txt"})
        QTest::addRow("refused %s", name) << Entries{{"A/", {}}, {name, "x"}} << Patch() << false << QStringList{"A/"};
    // Cut at the NUL, the name would be "A/f".
    QTest::newRow("name with a NUL inside")
        << Entries{{"A/", {}}, {QString::fromUtf8("A/f\0g", 5), "x"}} << Patch() << false << QStringList{"A/"};
    // Windows would make one file or folder of each pair: refused everywhere, so that the listing and the disk
    // agree on every platform. A parent counts as well.
    QTest::newRow("files differ in case only")
        << Entries{{"A/", {}}, {"A/f", "1"}, {"A/F", "2"}} << Patch() << false << QStringList{"A/", "A/f"};
    QTest::newRow("folders differ in case only")
        << Entries{{"A/", {}}, {"a/", {}}, {"A/f", "x"}} << Patch() << false << QStringList{"A/"};
    QTest::newRow("parent differs in case")
        << Entries{{"A/", {}}, {"a/B/", {}}, {"a/B/g", "x"}} << Patch() << false << QStringList{"A/"};
    // Paths that share parts, split where they part: a case clash deep down, at a path that ends inside
    // another's run of parts, and in a branch made later.
    QTest::newRow("deep part differs in case") << Entries{{"A/B/C/", {}}, {"A/B/C/f", "1"}, {"A/B/c/g", "2"}} << Patch()
                                               << false << QStringList{"A/", "A/B/", "A/B/C/", "A/B/C/f"};
    QTest::newRow("path ending inside another's, then in another case")
        << Entries{{"A/B/C/", {}}, {"A/B/", {}}, {"A/b/", {}}} << Patch() << false
        << QStringList{"A/", "A/B/", "A/B/C/"};
    QTest::newRow("branches apart") << Entries{{"A/B/C/", {}}, {"A/B/D/", {}}, {"A/B/C/f", "1"}, {"A/B/D/g", "2"}}
                                    << Patch() << true
                                    << QStringList{"A/", "A/B/", "A/B/C/", "A/B/C/f", "A/B/D/", "A/B/D/g"};
    QTest::newRow("branch differs in case")
        << Entries{{"A/B/C/", {}}, {"A/B/D/", {}}, {"A/B/D/g", "1"}, {"A/B/d/h", "2"}} << Patch() << false
        << QStringList{"A/", "A/B/", "A/B/C/", "A/B/D/", "A/B/D/g"};
    QTest::newRow("non-ASCII differs in case") << Entries{{"A/", {}}, {"A/\u00e4", "1"}, {"A/\u00c4", "2"}} << Patch()
                                               << false << QStringList{"A/", "A/\u00e4"};
    // NTFS uppercases each unit one to one: "ß" stays, the Kelvin sign is not "K".
    QTest::newRow("names NTFS keeps apart")
        << Entries{{"A/", {}}, {"A/stra\u00dfe", "1"}, {"A/STRASSE", "2"}, {"A/k", "3"}, {"A/\u212a", "4"}} << Patch()
        << true << QStringList{"A/", "A/STRASSE", "A/k", "A/stra\u00dfe", "A/\u212a"};
    QTest::newRow("folder named with a slash, without folder type")
        << Entries{{"A/", {}}, {"A/f", "x"}} << unixMode(0, 0600) << true << QStringList{"A/", "A/f"};
    // Without the "/", the attributes say what an entry is, each by its host's rule: a Unix mode, else the MS-DOS
    // folder bit.
    const Entries withB{{"A/", {}}, {"A/f", "x"}, {"B/", {}}};
    QTest::newRow("folder by Unix mode") << withB << attributes(2, 3, 040755u << 16, true) << true
                                         << QStringList{"A/", "A/f", "B_/"};
    QTest::newRow("folder by MS-DOS attribute")
        << withB << attributes(2, 0, 0x10, true) << true << QStringList{"A/", "A/f", "B_/"};
    QTest::newRow("file by Unix mode, whatever the MS-DOS bit")
        << Entries{{"A/", {}}, {"A/f", "x"}} << attributes(1, 3, 0100644u << 16 | 0x10) << true
        << QStringList{"A/", "A/f"};
    // No name to write the file under, nor to report: refused before anything is written.
    for (const char* name : {"...", "../."})
        QTest::addRow("file named %s", name)
            << Entries{{"A/", {}}, {"A/f", "x"}, {name, "y"}} << Patch() << false << QStringList();
    QTest::newRow("device-like names allowed") << Entries{{"A/", {}}, {"A/NULL", "x"}, {"A/com10", "y"}} << Patch()
                                               << true << QStringList{"A/", "A/NULL", "A/com10"};
#ifndef Q_OS_WIN
    QTest::newRow("hidden entries skipped")
        << Entries{{"A/", {}}, {"A/.git/", {}}, {"A/.git/config", "c"}, {"A/f", "x"}} << Patch() << true
        << QStringList{"A/", "A/f"};
#endif
}

void TestZipArchive::extractionRules()
{
    using Entries = QList<QPair<QString, QByteArray>>;
    QFETCH(Entries, entries);
    QFETCH(Patch, patch);
    QFETCH(bool, ok);
    QFETCH(QStringList, extracted);
    const QString names = extracted.join(QString());
    if (underWine() && std::any_of(names.cbegin(), names.cend(), [](QChar c) { return c.unicode() > 0x7F; })) {
        // Wine stores names on the host in the encoding of the host's locale, which may hold ASCII alone.
        QFile probe(path(QStringLiteral("\u00e4")));
        if (!probe.open(QIODevice::WriteOnly))
            QSKIP("Wine cannot store names beyond ASCII on this host (its locale has no UTF-8)");
        probe.close();
        probe.remove();
    }
    const QString zip = path("archive.zip");
    QVERIFY(writeZip(zip, entries));
    if (patch) {
        QByteArray bytes = readFile(zip);
        patch(bytes);
        QVERIFY(writeFile(zip, bytes));
    }

    ArchiveListing listing;
    const Outcome extraction = extractArchive(zip, path("out"), &listing);
    const QString failed = extraction ? QString() : extraction.failure().path;
    QCOMPARE(bool(extraction), ok);
    const QMap<QString, QByteArray> tree = snapshot(path("out"));
    QCOMPARE(tree.keys(), extracted);
    // A failure that names no entry wrote nothing.
    if (!ok && failed.isEmpty())
        QCOMPARE(tree.keys(), QStringList());
    for (const auto& entry : entries) {
        if (tree.contains(entry.first) && !entry.first.endsWith('/'))
            QCOMPARE(tree.value(entry.first), entry.second);
    }
    // The listing describes what is on disk, also where a later entry repeats a name.
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (!it.key().endsWith('/'))
            QCOMPARE(listing.value(it.key()).size, qint64(it.value().size()));
    }
    QCOMPARE(strayEntries(), QStringList());
    // The listing names exactly what was made: the tree check accepts it.
    if (ok) {
        for (const QString& top : QDir(path("out")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            QVERIFY2(::matchesArchive(path("out/") + top, listing, top), qPrintable(top));
    }
}

// Every kind of damage is refused: the whole archive before anything is written, or the damaged entry, which
// then names itself. Either way no file grows past what the directory declares, and nothing is written
// outside the destination.
void TestZipArchive::damagedArchives_data()
{
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<QString>("failedEntry");
    // Entry 0 "A/", 1 "A/big" (a megabyte of zeros, deflated to about a kilobyte), 2 "A/s" (stored).
    const int big = 1;
    const int stored = 2;
    auto central = [](int entry, int field, auto value) {
        return Damage([=](Zip& zip) { put(zip.bytes, zip.central[entry] + field, value); });
    };
    auto end = [](int field, auto value) { return Damage([=](Zip& zip) { put(zip.bytes, zip.end + field, value); }); };
    auto cut = [](int from) {
        return Damage([=](Zip& zip) { zip.bytes.truncate(from < 0 ? zip.bytes.size() + from : from); });
    };

    QTest::newRow("truncated in the directory") << cut(-40) << "";
    QTest::newRow("truncated in the data") << Damage([](Zip& zip) { zip.bytes.truncate(zip.local[2] + 10); }) << "";
    QTest::newRow("empty file") << cut(0) << "";
    QTest::newRow("directory past the end record") << end(12, quint32(0x100000)) << "";
    QTest::newRow("directory outside the file") << end(16, quint32(0xFFFFFF00)) << "";
    QTest::newRow("four gigabyte directory") << end(12, quint32(0xFFFFFFF0)) << "";
    QTest::newRow("count too high") << Damage([](Zip& zip) {
        put<quint16>(zip.bytes, zip.end + 8, 4);
        put<quint16>(zip.bytes, zip.end + 10, 4);
    }) << "";
    QTest::newRow("count too low") << Damage([](Zip& zip) {
        put<quint16>(zip.bytes, zip.end + 8, 2);
        put<quint16>(zip.bytes, zip.end + 10, 2);
    }) << "";
    QTest::newRow("counts disagree") << end(8, quint16(2)) << "";
    QTest::newRow("second disk") << end(4, quint16(1)) << "";
    QTest::newRow("zip64 count") << end(10, quint16(0xFFFF)) << "";
    QTest::newRow("zip64 directory offset") << end(16, quint32(0xFFFFFFFF)) << "";
    QTest::newRow("zip64 entry size") << central(big, 24, quint32(0xFFFFFFFF)) << "";
    QTest::newRow("zip64 entry offset") << central(stored, 42, quint32(0xFFFFFFFF)) << "";
    QTest::newRow("entries share one stream")
        << Damage([](Zip& zip) { put<quint32>(zip.bytes, zip.central[stored] + 42, quint32(zip.local[big])); }) << "";
    QTest::newRow("data runs into the next entry") << central(big, 20, quint32(1 << 20)) << "";
    QTest::newRow("no local header at the offset")
        << Damage([](Zip& zip) { put<quint32>(zip.bytes, zip.central[stored] + 42, quint32(zip.local[stored] + 1)); })
        << "A/s";
    QTest::newRow("size declared too small") << central(big, 24, quint32(1000)) << "A/big";
    QTest::newRow("size declared too large") << central(big, 24, quint32((1 << 20) + 1)) << "A/big";
    QTest::newRow("stored size declared too small") << central(stored, 24, quint32(3)) << "A/s";
    QTest::newRow("wrong crc") << central(stored, 16, quint32(0x12345678)) << "A/s";
    QTest::newRow("unknown method") << central(big, 10, quint16(12)) << "A/big";
    QTest::newRow("encrypted") << central(stored, 8, quint16(1)) << "A/s";
    // The end record is the last one, its comment runs exactly to the end, and no Zip64 record stands anywhere.
    QTest::newRow("end record inside the comment") << Damage([](Zip& zip) {
        const QByteArray record = zip.bytes.mid(zip.end);
        put<quint16>(zip.bytes, zip.end + 20, quint16(record.size()));
        zip.bytes += record;
    }) << "";
    QTest::newRow("comment runs past the end") << end(20, quint16(10)) << "";
    QTest::newRow("bytes after the end record") << Damage([](Zip& zip) { zip.bytes += "junk"; }) << "";
    QTest::newRow("zip64 locator before the end record") << beforeEnd(zip64Locator()) << "";
    QTest::newRow("zip64 end record before the end record") << beforeEnd(zip64EndRecord()) << "";
    // Another directory of the declared size just ahead of the end record, naming other files: readers that
    // find the directory back from the end record (Python's zipfile, unzip) would list those.
    QTest::newRow("second directory before the end record") << Damage([](Zip& zip) {
        QByteArray second = zip.bytes.mid(zip.central[0], zip.end - zip.central[0]);
        second.replace("A/big", "A/bad");
        zip.bytes.insert(zip.end, second);
    }) << "";
    QTest::newRow("zip64 locator in the last entry's comment") << Damage([](Zip& zip) {
        put<quint16>(zip.bytes, zip.central[stored] + 32, quint16(20));
        put<quint32>(zip.bytes, zip.end + 12, quint32(zip.end + 20 - zip.central[0]));
        zip.bytes.insert(zip.end, zip64Locator());
    }) << "";
    QTest::newRow("zip64 end record in the comment") << Damage([](Zip& zip) {
        put<quint16>(zip.bytes, zip.end + 20, quint16(56));
        zip.bytes += zip64EndRecord();
    }) << "";
    QTest::newRow("deflate stream cut short") << Damage([](Zip& zip) {
        // The stream loses its last bytes but keeps its place; the gap is filled with zeros.
        const int at = zip.local[big] + 30 + 5;
        const int size = qFromLittleEndian<quint32>(zip.bytes.constData() + zip.central[big] + 20);
        for (int i = size - 4; i < size; ++i)
            zip.bytes[at + i] = 0;
    }) << "A/big";
}

void TestZipArchive::damagedArchives()
{
    QFETCH(Damage, damage);
    QFETCH(QString, failedEntry);
    Zip zip({{"A/", {}}, {"A/big", QByteArray(1 << 20, '\0')}, {"A/s", "stored contents", true}});
    damage(zip);
    QVERIFY(writeFile(path("archive.zip"), zip.bytes));

    ArchiveListing listing;
    const Outcome extraction = extractArchive(path("archive.zip"), path("out"), &listing);
    QVERIFY(!extraction);
    // Bytes missing where the archive says there are some are damage, not a read the system refused.
    QCOMPARE(extraction.failure().reason, Failure::Reason::DamagedArchive);
    QCOMPARE(extraction.failure().path, failedEntry);
    const QMap<QString, QByteArray> tree = snapshot(path("out"));
    if (failedEntry.isEmpty())
        QCOMPARE(tree.keys(), QStringList());
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (!it.key().endsWith('/'))
            QVERIFY2(it.value().size() <= listing.value(it.key()).size, qPrintable(it.key()));
    }
    // Refused before its data is read: its file is never made.
    const QStringList refusedAhead{"no local header at the offset", "unknown method", "encrypted"};
    if (refusedAhead.contains(QTest::currentDataTag()))
        QVERIFY2(!tree.contains(failedEntry), qPrintable(failedEntry));
    QCOMPARE(strayEntries(), QStringList());
}

// An archive file that cannot be read is not a damaged archive: the failure is the system's reason for the read,
// and nothing is listed or written. The loopback device's speed in sysfs stands in for a failing disk: it opens as
// a plain file with a size, and the kernel refuses every read of it.
void TestZipArchive::unreadableArchive()
{
#ifndef Q_OS_LINUX
    QSKIP("Needs a file that Linux opens and refuses to read");
#else
    const char* const unreadable = "/sys/class/net/lo/speed";
    platform::OwnedHandle file(::open(unreadable, O_RDONLY | O_CLOEXEC));
    char byte = 0;
    const bool refused = file.isOpen() && ::read(int(file.get()), &byte, 1) < 0;
    const int error = errno;
    file.reset();
    if (!refused)
        QSKIP("The loopback device's speed is missing here, or can be read");

    ArchiveListing listing;
    const Outcome extraction = extractArchive(QString::fromLatin1(unreadable), path("out"), &listing);
    QVERIFY(!extraction);
    QCOMPARE(extraction.failure().reason, Failure::Reason::System);
    QCOMPARE(extraction.failure().code, quint32(error));
    QCOMPARE(extraction.failure().path, QString());
    QVERIFY(listing.isEmpty());
    QCOMPARE(snapshot(path("out")), (QMap<QString, QByteArray>()));
#endif
}

// A deflated entry whose input chunk and output buffer of 256 KiB run out at the same byte: inflate then asks
// for more input, which is no error. Made of a compressed run of zeros and stored blocks, sized so that
// exactly 256 KiB come out of the first 256 KiB of data.
void TestZipArchive::inflateAcrossChunkEnd()
{
    constexpr int kChunk = 256 * 1024;
    constexpr int kBlock = 60000; // stored bytes per block, behind a 5-byte header
    QByteArray head;
    int zeros = 0;
    for (int count = 1; count < 2000 && zeros == 0; ++count) {
        head = deflated(QByteArray(count, '\0'), false);
        const int stored = kChunk - head.size();
        const int inBlock = stored % (kBlock + 5);
        if (inBlock > 5 && count + stored / (kBlock + 5) * kBlock + inBlock - 5 == kChunk)
            zeros = count;
    }
    QVERIFY(zeros > 0);
    QByteArray contents(zeros, '\0');
    QByteArray packed = head;
    for (int block = 0; block < 6; ++block) {
        QByteArray data(kBlock, Qt::Uninitialized);
        for (int i = 0; i < kBlock; ++i)
            data[i] = char((i * 7 + block) % 251);
        packed.append(char(block == 5 ? 1 : 0)); // the last block ends the stream
        append<quint16>(packed, quint16(kBlock));
        append<quint16>(packed, quint16(~kBlock));
        packed += data;
        contents += data;
    }

    QVERIFY(writeFile(path("archive.zip"), Zip({{"aligned.bin", contents, false, packed}}).bytes));
    QVERIFY(extractArchive(path("archive.zip"), path("out")));
    QCOMPARE(readFile(path("out/aligned.bin")), contents);
}

// Some writers mark an empty file as deflated and give it no deflated data at all.
void TestZipArchive::emptyDeflatedEntry()
{
    QVERIFY(writeFile(path("archive.zip"), Zip({{"A/", {}}, {"A/empty", {}, false, QByteArray("")}}).bytes));
    QVERIFY(extractArchive(path("archive.zip"), path("out")));
    QCOMPARE(snapshot(path("out")).value("A/empty", "missing"), QByteArray());
}

// Names of 32,000 one-letter parts, each apart from its first part: 12.8 MB of names in 200 entries. The name
// check keeps its memory in proportion to the names' bytes (a node per part would take over 500 MB), and an
// archive that needs more memory than there is fails as a damaged one does, without ending the process. The
// reader runs in a process of its own, whose address space is limited.
void TestZipArchive::memoryInProportionToNames_data()
{
    QTest::addColumn<int>("mebibytes");
    QTest::addColumn<QStringList>("output");
    // Every name is listed; the first file then cannot be written, its path being too long for the file system.
    QTest::newRow("read in full") << 256 << QStringList{"failed", "200", "d0/a/a/a/a/a/a/a/a/a", ""};
    QTest::newRow("less memory than the names need") << 16 << QStringList{"failed", "0", "", ""};
}

void TestZipArchive::memoryInProportionToNames()
{
#ifndef KESTRUNE_ARCHIVE_CHILD
    QSKIP("Needs Linux address-space limits, without AddressSanitizer");
#else
    QFETCH(int, mebibytes);
    QFETCH(QStringList, output);
    {
        QList<Zip::File> files;
        const QByteArray parts = QByteArray("/a").repeated(31999);
        for (int i = 0; i < 200; ++i)
            files.append(Zip::File("d" + QByteArray::number(i) + parts, {}, true));
        QVERIFY(writeFile(path("archive.zip"), Zip(files).bytes));
    }
    testsupport::TestProcess child;
    child.start(KESTRUNE_ARCHIVE_CHILD, {path("archive.zip"), path("out"), QString::number(mebibytes)});
    QVERIFY2(child.finishes(), qPrintable(child.seen()));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit, qPrintable(child.readAllStandardError().right(400)));
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(child.readAllStandardOutput()).split('\n'), output);
#endif
}

void TestZipArchive::matchesArchive_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("matches");
    QTest::addColumn<QString>("mismatch");
    QTest::newRow("unchanged") << "" << true << "";
    QTest::newRow("byte changed") << "edit" << false << "index.html";
    QTest::newRow("file grown") << "grow" << false << "index.html";
    QTest::newRow("file added") << "add" << false << "CSXS/extra.js";
    QTest::newRow("file removed") << "remove" << false << "CSXS/manifest.xml";
    QTest::newRow("empty folder removed") << "rmdir" << false << "jsx";
    QTest::newRow("folder added") << "mkdir" << false << "more";
    QTest::newRow("file made a folder") << "swap" << false << "img/icons/icon.png";
    QTest::newRow("relative folder path") << "relative" << true << "";
#ifndef Q_OS_WIN
    QTest::newRow("hidden file added") << "hide" << false << "CSXS/.extra";
    // Read through the handle, never opened for a writer to come: a FIFO neither blocks the check nor matches.
    QTest::newRow("file made a FIFO") << "fifo" << false << "index.html";
    QTest::newRow("file made a link to its copy") << "link" << false << "CSXS/manifest.xml";
#endif
}

// Against the listing of a real extraction. "img" has no entry of its own: extraction makes it as the
// parent of "img/icons", so it is expected all the same.
void TestZipArchive::matchesArchive()
{
    QFETCH(QString, change);
    QFETCH(bool, matches);
    QFETCH(QString, mismatch);
    Zip zip({{"Ext/", {}},
             {"Ext/CSXS/", {}},
             {"Ext/CSXS/manifest.xml", "<ExtensionManifest/>"},
             {"Ext/jsx/", {}},
             {"Ext/index.html", QByteArray(70000, 'h')},
             {"Ext/img/icons/", {}},
             {"Ext/img/icons/icon.png", "png"},
             {"Other/", {}},
             {"Other/index.html", "other"}});
    QVERIFY(writeFile(path("archive.zip"), zip.bytes));
    ArchiveListing listing;
    QVERIFY(extractArchive(path("archive.zip"), path("out"), &listing));
    const QString tree = path("out/Ext");

    if (change == "edit") {
        QByteArray data = readFile(tree + "/index.html");
        data[100] = 'x';
        QVERIFY(writeFile(tree + "/index.html", data));
    } else if (change == "grow") {
        QVERIFY(writeFile(tree + "/index.html", readFile(tree + "/index.html") + "!"));
    } else if (change == "add") {
        QVERIFY(writeFile(tree + "/CSXS/extra.js", "planted"));
    } else if (change == "remove") {
        QVERIFY(QFile::remove(tree + "/CSXS/manifest.xml"));
    } else if (change == "rmdir") {
        QVERIFY(QDir(tree).rmdir("jsx"));
    } else if (change == "mkdir") {
        QVERIFY(QDir(tree).mkdir("more"));
    } else if (change == "swap") {
        QVERIFY(QFile::remove(tree + "/img/icons/icon.png"));
        QVERIFY(QDir(tree).mkdir("img/icons/icon.png"));
    } else if (change == "hide") {
        QVERIFY(writeFile(tree + "/CSXS/.extra", "planted"));
#ifndef Q_OS_WIN
    } else if (change == "fifo") {
        QVERIFY(QFile::remove(tree + "/index.html"));
        QVERIFY(::mkfifo(QFile::encodeName(tree + "/index.html").constData(), 0600) == 0);
    } else if (change == "link") {
        QVERIFY(QFile::rename(tree + "/CSXS/manifest.xml", path("manifest.xml")));
        VERIFY_DONE(makeLink(path("manifest.xml"), tree + "/CSXS/manifest.xml"));
#endif
    }
    std::optional<Outcome> result;
    if (change == "relative") {
        const QString current = QDir::currentPath();
        QVERIFY(QDir::setCurrent(path("out")));
        result = ::matchesArchive("Ext", listing, "Ext");
        QVERIFY(QDir::setCurrent(current));
    } else {
        result = ::matchesArchive(tree, listing, "Ext");
    }
    QVERIFY2(bool(*result) == matches, qPrintable(describe(*result)));
    if (!matches) {
        QCOMPARE(result->failure().reason, Failure::Reason::AlteredFile);
        QCOMPARE(result->failure().path, mismatch);
    }
}

// Whatever stands in the destination before extraction is neither replaced nor entered, a link included: the
// entry at its name fails, naming itself, and what the planted entry is or leads to stays as it was.
void TestZipArchive::nothingPlantedIsEntered_data()
{
    QTest::addColumn<QString>("planted");
    QTest::addColumn<QString>("what");
    QTest::addColumn<QStringList>("extracted");
    const QStringList upToB{"A/"};
    QTest::newRow("folder at a folder's name") << "B"
                                               << "folder" << upToB;
    QTest::newRow("link to a folder at a folder's name") << "B"
                                                         << "folder link" << upToB;
    QTest::newRow("file at a file's name") << "g"
                                           << "file" << QStringList{"A/", "A/f", "B/", "B/h"};
#ifndef Q_OS_WIN
    // Wine takes a host's link to a file for the file itself; Windows makes such links for the privileged alone.
    QTest::newRow("link to a file at a file's name") << "g"
                                                     << "file link" << QStringList{"A/", "A/f", "B/", "B/h"};
#endif
}

void TestZipArchive::nothingPlantedIsEntered()
{
    QFETCH(QString, planted);
    QFETCH(QString, what);
    QFETCH(QStringList, extracted);
    QVERIFY(writeZip(path("archive.zip"), {{"A/", {}}, {"A/f", "new"}, {"B/", {}}, {"B/h", "new"}, {"g", "new"}}));
    // Outside the destination: what a link planted there leads to.
    QVERIFY(QDir(m_dir->path()).mkdir("elsewhere"));
    QVERIFY(writeFile(path("elsewhere/g"), "old"));
    const QString at = path("out/") + planted;
    if (what == "folder")
        QVERIFY(QDir().mkdir(at));
    else if (what == "file")
        QVERIFY(writeFile(at, "old"));
    else
        VERIFY_DONE(makeLink(what == "folder link" ? path("elsewhere") : path("elsewhere/g"), at));

    const Outcome extraction = extractArchive(path("archive.zip"), path("out"));
    QVERIFY(!extraction);
    QCOMPARE(extraction.failure().path, planted);
    QCOMPARE(snapshot(path("elsewhere")), (QMap<QString, QByteArray>{{"g", "old"}}));
    QMap<QString, QByteArray> tree;
    for (const QString& name : extracted)
        tree.insert(name, name.endsWith('/') ? QByteArray() : QByteArray("new"));
    if (what == "folder")
        tree.insert(planted + "/", QByteArray());
    else if (what == "file")
        tree.insert(planted, "old");
    if (what.endsWith("link"))
        QVERIFY(platform::isLink(at));
    else
        QCOMPARE(snapshot(path("out")), tree);
    VERIFY_DONE(removeTestTree(path("out")));
}

// The destination is the folder held, not whatever its path names later: extraction and the check work in the
// folder opened, which under Windows cannot even be moved while it is held.
void TestZipArchive::heldFolderNotItsPath()
{
    QVERIFY(writeZip(path("archive.zip"), {{"Ext/", {}}, {"Ext/js/", {}}, {"Ext/js/main.js", "code"}}));
    const platform::HeldFolder held = holdPath(path("out"));
    QVERIFY(held.isOpen());
    QVERIFY(QDir(m_dir->path()).mkdir("elsewhere"));
    const bool moved = QDir(m_dir->path()).rename("out", "held");
#ifdef Q_OS_WIN
    QVERIFY(!moved);
#else
    QVERIFY(moved);
    VERIFY_DONE(makeLink(path("elsewhere"), path("out")));
#endif
    const QString heldPath = moved ? path("held") : path("out");
    ArchiveListing listing;
    QVERIFY(extractArchive(path("archive.zip"), held, &listing));
    QCOMPARE(snapshot(path("elsewhere")), (QMap<QString, QByteArray>()));
    QCOMPARE(snapshot(heldPath).value("Ext/js/main.js"), QByteArray("code"));

    // The check reads the held tree; a copy that differs where the path now leads changes nothing.
    const Result<platform::HeldFolder> opened = held.open("Ext");
    VERIFY_SUCCEEDS(opened);
    const platform::HeldFolder& ext = *opened;
    QVERIFY(::matchesArchive(ext, listing, "Ext"));
    if (moved) {
        QVERIFY(QDir().mkpath(path("elsewhere/Ext/js")));
        QVERIFY(writeFile(path("elsewhere/Ext/js/main.js"), "edit"));
        QVERIFY(::matchesArchive(ext, listing, "Ext"));
        QVERIFY(!::matchesArchive(path("out/Ext"), listing, "Ext"));
    }
    QVERIFY(writeFile(heldPath + "/Ext/js/main.js", "edit"));
    const Outcome edited = ::matchesArchive(ext, listing, "Ext");
    QVERIFY(!edited);
    QCOMPARE(edited.failure().path, QString("js/main.js"));
}

void TestZipArchive::modesWhateverTheUmask_data()
{
    QTest::addColumn<int>("mask");
    QTest::newRow("umask 000") << 0;
    QTest::newRow("umask 022") << 022;
    QTest::newRow("umask 077") << 077;
}

// What is unpacked is readable by everyone and changeable by its owner alone, whatever the umask: another account
// can change nothing between the check and the move in, and everyone can read what is installed.
void TestZipArchive::modesWhateverTheUmask()
{
#ifdef Q_OS_WIN
    QSKIP("Under Windows what is unpacked inherits the rights of the installer's own folders");
#else
    QFETCH(int, mask);
    QVERIFY(writeZip(
        path("archive.zip"),
        {{"Ext/", {}}, {"Ext/js/", {}}, {"Ext/js/main.js", "code"}, {"Ext/img/", {}}, {"Ext/img/icon.png", "png"}}));
    const mode_t saved = ::umask(mode_t(mask));
    const Outcome extracted = extractArchive(path("archive.zip"), path("out"));
    ::umask(saved);
    VERIFY_SUCCEEDS(extracted);
    const QMap<QString, mode_t> expected{
        {"Ext", 0755}, {"Ext/js", 0755}, {"Ext/img", 0755}, {"Ext/js/main.js", 0644}, {"Ext/img/icon.png", 0644}};
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        struct stat info;
        QVERIFY(::lstat(QFile::encodeName(path("out/") + it.key()).constData(), &info) == 0);
        QVERIFY2((info.st_mode & 07777) == it.value(),
                 qPrintable(QStringLiteral("%1: %2").arg(it.key()).arg(info.st_mode & 07777, 0, 8)));
    }
#endif
}

QTEST_GUILESS_MAIN(TestZipArchive)
#include "tst_ziparchive.moc"
