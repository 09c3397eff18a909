/*
 * Checks the texts that tell the user why a job failed and which programs hold files. Fixed
 * headlines are compared with literals, while parts that depend on the system or its language are
 * compared with what systemText(), reasonText() and holdersText() return. The first three tests
 * work on made-up input; the last takes a real folder, asks programsHolding() about it and follows
 * the answer into the last line of the install notice.
 */
#include "host/platform.h"
#include "worker/jobmessages.h"

#include "testsupport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <optional>

using namespace testsupport;

// Keeps no state between tests, so they can run alone or in any order.
class TestJobMessages : public QObject
{
    Q_OBJECT
private slots:
    void holdersLine_data();
    void holdersLine();
    void systemReasonIsTheSystemsText_data();
    void systemReasonIsTheSystemsText();
    void uninstallListsTenPathsThenCounts();
    void heldFolderAsksToCloseIllustrator();
};

void TestJobMessages::holdersLine_data()
{
    QTest::addColumn<QStringList>("programs");
    QTest::addColumn<QStringList>("named"); // as they must appear, in order
    QTest::addColumn<QStringList>("unnamed"); // what must not appear
    // Names that look like markup must come through unchanged, neither escaped nor stripped.
    QTest::newRow("markup in names") << QStringList{"<b>Adobe Illustrator 2025</b>", "a & b <br/>"}
                                     << QStringList{"<b>Adobe Illustrator 2025</b>", "a & b <br/>"} << QStringList();
    QTest::newRow("the same program twice")
        << QStringList{"Explorer", "Explorer"} << QStringList("Explorer") << QStringList();
    // The break becomes a space; left in, it would split the notice's single line in two.
    QTest::newRow("a line break in a name")
        << QStringList("two\nlines") << QStringList("two lines") << QStringList("\n");
    // 2040 characters. The first 40 must appear and a run of 100 y's must not, so the name has to
    // be cut, at the latest before its 140th character.
    const QString longName = QString(40, 'x') + QString(2000, 'y');
    QTest::newRow("a very long name") << QStringList(longName) << QStringList(QString(40, 'x'))
                                      << QStringList(QString(100, 'y'));
    QStringList hundred;
    // Padded to three digits so that no name is the beginning of another: "Program 1" would also
    // be found in "Program 10". The trailing space is part of the name.
    for (int i = 0; i < 100; ++i)
        hundred << QStringLiteral("Program %1 ").arg(i, 3, 10, QLatin1Char('0'));
    // The first three are named and two later ones are not; holdersLine() also asks for the total.
    QTest::newRow("a hundred holders") << hundred << QStringList(hundred.mid(0, 3))
                                       << QStringList{"Program 099", "Program 050"};
}

// One line that names the holders as the system gave them, whatever they are called and however many there are.
void TestJobMessages::holdersLine()
{
    QFETCH(QStringList, programs);
    QFETCH(QStringList, named);
    QFETCH(QStringList, unnamed);
    const QString line = holdersText(programs);
    QVERIFY2(!line.contains('\n'), qPrintable(line));
    QVERIFY2(line.size() < 600, qPrintable(QString::number(line.size())));
    // Where the last name was found. The next search starts there, so names in the wrong order
    // give -1.
    int at = 0;
    for (const QString& name : named) {
        // The numbered names end in a space, which the line need not keep.
        at = line.indexOf(name.trimmed(), at);
        QVERIFY2(at >= 0, qPrintable(line + " lacks " + name));
    }
    for (const QString& name : unnamed)
        QVERIFY2(!line.contains(name), qPrintable(line));
    // The numbers in the names run from 000 to 099, so "100" can only come from the count.
    if (programs.size() == 100)
        QVERIFY2(line.contains("100"), qPrintable(line)); // says how many hold files
    // Nobody named: the line that asks for Illustrator to be closed.
    QVERIFY(line != holdersText(std::nullopt));
}

void TestJobMessages::systemReasonIsTheSystemsText_data()
{
    // Windows error codes there, errno values elsewhere: the code has to be one that systemText()
    // can turn into text on the platform at hand.
    QTest::addColumn<quint32>("code");
#ifdef Q_OS_WIN
    QTest::newRow("access denied") << quint32(ERROR_ACCESS_DENIED);
    QTest::newRow("sharing violation") << quint32(ERROR_SHARING_VIOLATION);
    QTest::newRow("disk full") << quint32(ERROR_DISK_FULL);
    QTest::newRow("name too long") << quint32(ERROR_FILENAME_EXCED_RANGE);
#else
    QTest::newRow("access denied") << quint32(EACCES);
    QTest::newRow("disk full") << quint32(ENOSPC);
    QTest::newRow("name too long") << quint32(ENAMETOOLONG);
#endif
}

// The reason of a system error is the system's own text for its code, in the user's language, on one line.
void TestJobMessages::systemReasonIsTheSystemsText()
{
    QFETCH(quint32, code);
    // Asked from the system at run time, so the test holds in any language.
    const QString expected = systemText(code);
    QVERIFY(!expected.isEmpty());
    // simplified() turns line breaks and runs of spaces into single spaces. The path is given to
    // the failure but must not show up in its reason.
    QCOMPARE(reasonText(Failure::system("C:/x", code)), expected.simplified());
}

void TestJobMessages::uninstallListsTenPathsThenCounts()
{
    QList<Failure> failures;
    // The same reason for all 15, so one text serves to check the listed ones.
    for (int i = 0; i < 15; ++i)
        failures << Failure::own(QStringLiteral("/ext/Folder%1").arg(i), Failure::Reason::FolderChanged);
    const QStringList lines = uninstallFailureText(failures).split('\n');
    const QString reason = reasonText(failures.first());
    QCOMPARE(lines.first(), QStringLiteral("Tavrel插件卸载失败!"));
    // A headline, two lines for each listed failure and a closing count. With ten listed that is 1
    // + 20 + 1 = 22 lines.
    QCOMPARE(lines.size(), 1 + 2 * kMaxListedFailures + 1);
    for (int i = 0; i < kMaxListedFailures; ++i) {
        QCOMPARE(lines.at(1 + 2 * i), QDir::toNativeSeparators(failures.at(i).path));
        QCOMPARE(lines.at(2 + 2 * i), reason);
    }
    // 15 failures less the ten listed leaves 5, given as a number without another path.
    QVERIFY2(lines.last().contains("5") && !lines.last().contains("Folder"), qPrintable(lines.last()));
}

// A folder that open files keep in place gets the holders' line; elsewhere nothing is named and open files
// block nothing. Under Wine the Restart Manager answers nothing: the line asks for Illustrator to be closed.
void TestJobMessages::heldFolderAsksToCloseIllustrator()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(QDir(dir.path()).mkdir("panel"));
    QVERIFY(writeFile(dir.filePath("panel/index.html"), "<html/>"));
    // No value means that the question got no answer; an empty list means that the answer named
    // nobody. The notice treats both alike.
    const std::optional<QStringList> programs = platform::programsHolding({dir.filePath("panel")});
#ifdef Q_OS_WIN
    const quint32 code = ERROR_ACCESS_DENIED;
    // Only Wine's answer is pinned down. On a real Windows another program may have the folder
    // open, so a name is accepted.
    if (underWine())
        QVERIFY(!programs || programs->isEmpty());
#else
    const quint32 code = EACCES;
    QVERIFY(!programs);
#endif
    const Failure failure = Failure::system(dir.filePath("panel"), code);
    const QStringList lines = installFailureText(failure).split('\n');
    // Logged because the answer varies from one machine to another.
    qInfo("holders: %s; notice: %s", !programs ? "no answer" : qPrintable(programs->join(", ")),
          qPrintable(lines.join(" | ")));
    // These three lines are the same on all platforms: headline, path with native separators,
    // system text.
    QCOMPARE(lines.mid(0, 3),
             QStringList({"Tavrel插件安装失败!", QDir::toNativeSeparators(failure.path), systemText(code)}));
#ifdef Q_OS_WIN
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.last(), holdersText(programs));
    // An empty list must read like no answer at all, as a request to close Illustrator.
    if (!programs || programs->isEmpty()) {
        QCOMPARE(lines.last(), holdersText(std::nullopt));
        QVERIFY(lines.last().contains("Illustrator"));
    }
#else
    QCOMPARE(lines.size(), 3);
#endif
}

QTEST_GUILESS_MAIN(TestJobMessages)
#include "tst_jobmessages.moc"
