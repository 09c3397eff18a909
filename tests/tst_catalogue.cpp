/*
 * Checks the process-wide catalogue of plugin records: how a reset builds it and how the two
 * setters change its install and uninstall flags. Tests reach it through catalogue(), which stays
 * null until resetCatalogue() has run. Because that state outlives each test, every test but the
 * first starts with a reset. The setters take pointers to bool, where null means "leave this flag
 * as it is".
 */
#include "catalogue/plugincatalogue.h"

#include <QTextCodec>
#include <QtTest>

class TestCatalogue : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs private slots in declaration order, so this one has to stay on top: any test
    // above it would leave a catalogue behind.
    void noCatalogueBeforeReset();
    void resetBuildsBuiltInRecord();
    void resetReplacesCatalogue();
    void setAllSelections_data();
    void setAllSelections();
    void setSelectionByName_data();
    void setSelectionByName();
    void setSelectionByNameUpdatesEveryMatch();
};

void TestCatalogue::noCatalogueBeforeReset()
{
    // Must run first: nothing in this process has built a catalogue yet.
    QCOMPARE(catalogue(), nullptr);
    const bool on = true;
    ::setAllSelections(&on, &on);
    ::setSelectionByName("Install", &on, &on);
    // With no catalogue, the setters must neither crash nor create one.
    QCOMPARE(catalogue(), nullptr);
}

void TestCatalogue::resetBuildsBuiltInRecord()
{
    PluginCatalogue* built = resetCatalogue();
    QVERIFY(built);
    QCOMPARE(catalogue(), built);
    QCOMPARE(built->size(), 1);
    const PluginRecord& record = built->first();
    // Decoding gives the name back only where the local code page can hold these characters; the
    // next check pins the stored bytes themselves.
    QCOMPARE(QString::fromLocal8Bit(record.displayName), QStringLiteral("Tavrel插件"));
    QCOMPARE(record.displayName, QStringLiteral("Tavrel插件").toLocal8Bit());
    QCOMPARE(record.packageFolder, QByteArray("Install"));
    QVERIFY(record.installSelected);
    QVERIFY(record.uninstallSelected);
    QCOMPARE(record.installedFolders, QByteArray("TavrelPlugins8801"));
}

void TestCatalogue::resetReplacesCatalogue()
{
    resetCatalogue();
    const bool off = false;
    ::setAllSelections(&off, &off);
    // Two records with cleared flags: a reset that appended, or kept the old records, would fail
    // the checks below.
    catalogue()->append(catalogue()->first());

    PluginCatalogue* fresh = resetCatalogue();
    QCOMPARE(fresh->size(), 1);
    QVERIFY(fresh->first().installSelected);
    QVERIFY(fresh->first().uninstallSelected);
}

void TestCatalogue::setAllSelections_data()
{
    QTest::addColumn<int>("install"); // -1: not given
    QTest::addColumn<int>("uninstall");
    QTest::addColumn<bool>("expectInstall");
    QTest::addColumn<bool>("expectUninstall");
    // Flags start as install=true, uninstall=false.
    QTest::newRow("both false") << 0 << 0 << false << false;
    QTest::newRow("both true") << 1 << 1 << true << true;
    // A null uninstall pointer keeps the starting false, while install goes from true to false.
    QTest::newRow("only install given") << 0 << -1 << false << false;
    QTest::newRow("only uninstall given") << -1 << 1 << true << true;
    QTest::newRow("neither given") << -1 << -1 << true << false;
}

void TestCatalogue::setAllSelections()
{
    QFETCH(int, install);
    QFETCH(int, uninstall);
    QFETCH(bool, expectInstall);
    QFETCH(bool, expectUninstall);

    resetCatalogue();
    catalogue()->append(PluginRecord("Other", "Other", true, false, "Other"));
    // The built-in record starts with both flags set; clearing this one gives both records the
    // same starting point as the table assumes.
    catalogue()->first().uninstallSelected = false;

    const bool installValue = install == 1;
    // For -1 this is false too, but it is never used: the call then passes null instead.
    const bool uninstallValue = uninstall == 1;
    ::setAllSelections(install < 0 ? nullptr : &installValue, uninstall < 0 ? nullptr : &uninstallValue);
    for (const PluginRecord& record : *catalogue()) {
        QCOMPARE(record.installSelected, expectInstall);
        QCOMPARE(record.uninstallSelected, expectUninstall);
    }
}

void TestCatalogue::setSelectionByName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("matches");
    const QByteArray exact = QStringLiteral("Tavrel插件").toLocal8Bit();
    QTest::newRow("exact bytes") << exact << true;
    QTest::newRow("other letter case") << QStringLiteral("tavrel插件").toLocal8Bit() << false;
    QTest::newRow("trailing space") << QByteArray(exact + ' ') << false;
    QTest::newRow("empty") << QByteArray() << false;
    // The same text in a code page other than the local one must not match.
    for (const char* other : {"GBK", "UTF-8"}) {
        QTextCodec* codec = QTextCodec::codecForName(other);
        const QByteArray encoded = codec ? codec->fromUnicode(QStringLiteral("Tavrel插件")) : QByteArray();
        // Skips a missing codec, and a code page whose bytes equal the local ones: in a UTF-8
        // locale only the GBK row can remain.
        if (!encoded.isEmpty() && encoded != exact)
            QTest::newRow(qPrintable(QStringLiteral("other code page %1").arg(other))) << encoded << false;
    }
}

void TestCatalogue::setSelectionByName()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, matches);

    resetCatalogue();
    const bool off = false;
    // Flags are cleared first, so install turns true only on a match; uninstall gets null and must
    // stay false either way.
    const bool on = true;
    ::setAllSelections(&off, &off);
    ::setSelectionByName(name, &on, nullptr);
    QCOMPARE(catalogue()->first().installSelected, matches);
    QCOMPARE(catalogue()->first().uninstallSelected, false);
}

void TestCatalogue::setSelectionByNameUpdatesEveryMatch()
{
    resetCatalogue();
    const PluginRecord twin = catalogue()->first();
    catalogue()->append(PluginRecord("Other", "Other", true, true, "Other"));
    catalogue()->append(twin);

    const bool off = false;
    ::setSelectionByName(twin.displayName, &off, &off);
    QCOMPARE(catalogue()->at(0).installSelected, false);
    QCOMPARE(catalogue()->at(0).uninstallSelected, false);
    QCOMPARE(catalogue()->at(1).installSelected, true);
    // The match at index 2, behind a record with another name, shows that the search goes on after
    // its first hit.
    QCOMPARE(catalogue()->at(2).installSelected, false);
    QCOMPARE(catalogue()->at(2).uninstallSelected, false);
}

QTEST_GUILESS_MAIN(TestCatalogue)
#include "tst_catalogue.moc"
