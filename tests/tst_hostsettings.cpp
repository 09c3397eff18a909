#include "host/hostsettings.h"
#include "host/platform.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

class TestHostSettings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void writesEveryVersion();
    void replacesNumberAndKeepsOtherValues();
    void secondCallChangesNothing();
    void storeLocation();

private:
    static QVariant read(int version, const QString& name);
    QTemporaryDir m_home;
    QTemporaryDir m_work;
};

QVariant TestHostSettings::read(int version, const QString& name)
{
    return platform::openHostSettings(csxsKeyPath(version))->value(name);
}

void TestHostSettings::initTestCase()
{
    QVERIFY2(m_home.isValid(), qPrintable(m_home.errorString()));
    QVERIFY2(m_work.isValid(), qPrintable(m_work.errorString()));
#ifdef Q_OS_WIN
    QSKIP("The registry is covered by the Windows-only tests");
#endif
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path()));
    // Nothing may land in the working folder.
    QVERIFY(QDir::setCurrent(m_work.path()));
}

void TestHostSettings::init()
{
    QDir(m_home.filePath("Software")).removeRecursively();
}

void TestHostSettings::writesEveryVersion()
{
    QCOMPARE(kFirstCsxsVersion, 3);
    QCOMPARE(kLastCsxsVersion, 12);
    enableHostDebugMode();
    for (int version = kFirstCsxsVersion; version <= kLastCsxsVersion; ++version) {
        for (const char* name : {"LogLevel", "PlayerDebugMode"}) {
            const QVariant value = read(version, name);
            QCOMPARE(value.userType(), int(QMetaType::QString));
            QCOMPARE(value.toString(), QStringLiteral("1"));
        }
    }
    for (int untouched : {2, 13})
        QVERIFY(!read(untouched, "PlayerDebugMode").isValid());
}

void TestHostSettings::replacesNumberAndKeepsOtherValues()
{
    writeHostSetting(csxsKeyPath(9), "PlayerDebugMode", QVariant(0));
    writeHostSetting(csxsKeyPath(9), "Other", QVariant(QStringLiteral("kept")));
    enableHostDebugMode();
    QCOMPARE(read(9, "PlayerDebugMode"), QVariant(QStringLiteral("1")));
    QCOMPARE(read(9, "Other"), QVariant(QStringLiteral("kept")));
}

void TestHostSettings::secondCallChangesNothing()
{
    enableHostDebugMode();
    QFile file(m_home.filePath("Software/Adobe/CSXS.12.ini"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray once = file.readAll();
    file.close();

    enableHostDebugMode();
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), once);
    QVERIFY(once.contains("LogLevel=1"));
    QVERIFY(once.contains("PlayerDebugMode=1"));
}

void TestHostSettings::storeLocation()
{
    enableHostDebugMode();
    const QStringList keys = QDir(m_home.filePath("Software/Adobe")).entryList(QDir::Files, QDir::Name);
    QCOMPARE(keys.size(), 10);
    QVERIFY(keys.contains("CSXS.3.ini"));
    QVERIFY(keys.contains("CSXS.12.ini"));
    QVERIFY(QDir(m_work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    QDirIterator it(m_home.path(), QDirIterator::Subdirectories);
    while (it.hasNext())
        QVERIFY2(!it.next().contains('\\'), qPrintable(it.filePath()));
}

QTEST_GUILESS_MAIN(TestHostSettings)
#include "tst_hostsettings.moc"
