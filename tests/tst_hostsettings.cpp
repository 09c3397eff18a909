#include "host/hostsettings.h"
#include "host/platform.h"

#include "testsupport.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// What one read found. found and isString are kept apart, so a test can tell a missing value from
// one that is there with another type.
struct StoredValue
{
    bool found = false;
    bool isString = false;
    QString text;
};

#ifdef Q_OS_WIN
// Relative to HKEY_CURRENT_USER and spelled out here instead of taken from csxsKeyPath(), so a
// wrong path from that function shows up as a missing value. Version 9 gives
// Software\Adobe\CSXS.9.
std::wstring csxsSubKey(int version)
{
    return L"Software\\Adobe\\CSXS." + std::to_wstring(version);
}
#endif

// Reads a value back from the store itself: the registry under Windows, the INI file elsewhere.
StoredValue readBack(int version, const QString& name)
{
    StoredValue stored;
#ifdef Q_OS_WIN
    DWORD type = 0;
    // Room for 63 characters and the terminator. A longer value makes the call return an error,
    // and it then counts as not found.
    wchar_t data[64] = {};
    // The size is in bytes, not characters: 64 wide characters of 2 bytes make 128.
    DWORD size = sizeof(data);
    // RRF_RT_ANY lets a number through as well. With a string-only filter, a value of the wrong
    // type would look the same as a missing one.
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, csxsSubKey(version).c_str(),
                                        reinterpret_cast<const wchar_t*>(name.utf16()), RRF_RT_ANY, &type, data, &size);
    stored.found = status == ERROR_SUCCESS;
    // The type means something only after a successful read, hence the test of found first.
    stored.isString = stored.found && type == REG_SZ;
    if (stored.isString)
        stored.text = QString::fromWCharArray(data);
#else
    // An absent name gives an invalid QVariant, which is how a missing value is told from an empty
    // one.
    const QVariant value = platform::openHostSettings(csxsKeyPath(version))->value(name);
    stored.found = value.isValid();
    stored.isString = value.userType() == QMetaType::QString;
    stored.text = value.toString();
#endif
    return stored;
}

// A number stored under the name before the installer runs.
void storeNumber(int version, const QString& name)
{
#ifdef Q_OS_WIN
    // Differs from the expected string "1" in type and in content, so a test that starts from it
    // notices if either is left behind.
    const DWORD zero = 0;
    QCOMPARE(RegSetKeyValueW(HKEY_CURRENT_USER, csxsSubKey(version).c_str(),
                             reinterpret_cast<const wchar_t*>(name.utf16()), REG_DWORD, &zero, sizeof(zero)),
             LSTATUS(ERROR_SUCCESS));
    // Proves the starting point: the value is there and is not a string. A failed check leaves
    // this helper, while the calling test goes on to its next line.
    QVERIFY(readBack(version, name).found && !readBack(version, name).isString);
#else
    writeHostSetting(csxsKeyPath(version), name, QVariant(0));
#endif
}

} // namespace

// Qt Test calls initTestCase() once, then init() before each test function and each data row. The
// two folders live as long as the object and are shared by the tests.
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
    void failedWriteIsReported();
    void settingsOfDesktopUser_data();
    void settingsOfDesktopUser();
    void desktopUserIsLookedUp();
    void usersHiveIsTheUsersStore();

private:
    // Home of the redirected settings. Outside Windows the store is its "config" subfolder, which
    // init() deletes.
    QTemporaryDir m_home;
    // Serves as the working folder and has to stay empty; storeLocation() checks that nothing was
    // written to it by a relative path.
    QTemporaryDir m_work;
};

void TestHostSettings::initTestCase()
{
    QVERIFY2(m_home.isValid(), qPrintable(m_home.errorString()));
    QVERIFY2(m_work.isValid(), qPrintable(m_work.errorString()));
    // init() and the checks on files expect the store below this path, so it has to be set before
    // the first test runs.
    testsupport::isolateFolders(m_home.path());
    // Nothing may land in the working folder.
    QVERIFY(QDir::setCurrent(m_work.path()));
}

void TestHostSettings::init()
{
#ifdef Q_OS_WIN
    // One version wider on both sides than the range that is written, so 2 to 13:
    // writesEveryVersion() expects the two neighbours to be absent. The result is ignored because
    // a key may not exist yet.
    for (int version = kFirstCsxsVersion - 1; version <= kLastCsxsVersion + 1; ++version)
        RegDeleteTreeW(HKEY_CURRENT_USER, csxsSubKey(version).c_str());
#else
    QDir(m_home.filePath("config")).removeRecursively();
#endif
}

void TestHostSettings::writesEveryVersion()
{
    QCOMPARE(kFirstCsxsVersion, 3);
    QCOMPARE(kLastCsxsVersion, 12);
    VERIFY_SUCCEEDS(enableHostDebugMode());
    for (int version = kFirstCsxsVersion; version <= kLastCsxsVersion; ++version) {
        for (const char* name : {"LogLevel", "PlayerDebugMode"}) {
            const StoredValue value = readBack(version, name);
            QVERIFY2(value.found && value.isString, qPrintable(csxsKeyPath(version) + " " + name));
            QCOMPARE(value.text, QStringLiteral("1"));
        }
    }
    for (int untouched : {2, 13}) {
        QVERIFY(!readBack(untouched, "LogLevel").found);
        QVERIFY(!readBack(untouched, "PlayerDebugMode").found);
    }
}

void TestHostSettings::replacesNumberAndKeepsOtherValues()
{
    storeNumber(9, "PlayerDebugMode");
    writeHostSetting(csxsKeyPath(9), "Other", QVariant(QStringLiteral("kept")));
    VERIFY_SUCCEEDS(enableHostDebugMode());
    const StoredValue mode = readBack(9, "PlayerDebugMode");
    QVERIFY(mode.isString);
    QCOMPARE(mode.text, QStringLiteral("1"));
    QCOMPARE(readBack(9, "Other").text, QStringLiteral("kept"));
}

void TestHostSettings::secondCallChangesNothing()
{
    VERIFY_SUCCEEDS(enableHostDebugMode());
    const std::unique_ptr<QSettings> store = platform::openHostSettings(csxsKeyPath(12));
    const QStringList keys = store->allKeys();
    VERIFY_SUCCEEDS(enableHostDebugMode());
    store->sync();
    QCOMPARE(store->allKeys(), keys);
    QCOMPARE(keys.size(), 2);
    for (const QString& key : keys)
        QCOMPARE(readBack(12, key).text, QStringLiteral("1"));
}

void TestHostSettings::storeLocation()
{
#ifdef Q_OS_WIN
    QSKIP("Under Windows the store is the registry");
#else
    VERIFY_SUCCEEDS(enableHostDebugMode());
    const QStringList keys
        = QDir(m_home.filePath("config/Software/Adobe")).entryList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    QCOMPARE(keys.size(), 10);
    QCOMPARE(keys.first(), QStringLiteral("CSXS.10.ini"));
    QVERIFY(keys.contains("CSXS.3.ini"));
    QVERIFY(testsupport::readFile(m_home.filePath("config/Software/Adobe/CSXS.3.ini")).contains("PlayerDebugMode=1"));
    QVERIFY(QDir(m_work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    QDirIterator it(m_home.path(), QDirIterator::Subdirectories);
    while (it.hasNext())
        QVERIFY2(!it.next().contains('\\'), qPrintable(it.filePath()));
#endif
}

// Every write is still made, but the first key that could not be written is reported.
void TestHostSettings::failedWriteIsReported()
{
#ifdef Q_OS_WIN
    QSKIP("Wine does not enforce access rights on registry keys");
#else
    // A folder where the key's file would go.
    QVERIFY(QDir().mkpath(m_home.filePath("config/Software/Adobe/CSXS.5.ini")));
    // A second blocked key after the first shows which of them is reported: CSXS.5, not CSXS.7.
    QVERIFY(QDir().mkpath(m_home.filePath("config/Software/Adobe/CSXS.7.ini")));
    const Outcome written = enableHostDebugMode();
    QVERIFY(!written);
    // The failure names the key in its registry form, even where the store is a file.
    QCOMPARE(written.failure().path, QStringLiteral("HKEY_CURRENT_USER\\Software\\Adobe\\CSXS.5"));
    QCOMPARE(written.failure().reason, Failure::Reason::SettingNotWritten);
    QVERIFY(!writeHostSetting(csxsKeyPath(5), "LogLevel", QVariant("1")));
    // Versions 3 and 4 come before the first blocked key, 6 between the two, 8 and 12 after the
    // second, so a loop that stopped at a failure would be caught.
    for (int version : {3, 4, 6, 8, 12})
        QCOMPARE(readBack(version, "PlayerDebugMode").text, QStringLiteral("1"));
    // With the obstacles gone the same call has to succeed, so a failure is not remembered.
    QDir(m_home.filePath("config/Software/Adobe/CSXS.5.ini")).removeRecursively();
    QDir(m_home.filePath("config/Software/Adobe/CSXS.7.ini")).removeRecursively();
    QVERIFY(enableHostDebugMode());
#endif
}

void TestHostSettings::settingsOfDesktopUser_data()
{
    // The first four columns are what the system reports, the last is the root expected from them.
    // A row without a root expects a refusal.
    QTest::addColumn<bool>("shellPresent");
    QTest::addColumn<QString>("shellUser");
    QTest::addColumn<QString>("ownUser");
    QTest::addColumn<QString>("sessionUser"); // without a shell window, as the session names its user
    QTest::addColumn<QString>("root");
    // The two identifiers differ only in their last part, so a comparison that stopped short of it
    // would take one user for the other.
    const QString user = QStringLiteral("S-1-5-21-1004336348-1177238915-682003330-1001");
    const QString administrator = QStringLiteral("S-1-5-21-1004336348-1177238915-682003330-500");
    // An administrator typed their password into a standard user's elevation prompt.
    QTest::newRow("another user's desktop") << true << user << administrator << QString() << "HKEY_USERS\\" + user;
    QTest::newRow("own desktop") << true << administrator << administrator << QString() << "HKEY_CURRENT_USER";
    QTest::newRow("no shell window, own session")
        << false << QString() << administrator << administrator << "HKEY_CURRENT_USER";
    QTest::newRow("no shell window, no user signed in")
        << false << QString() << administrator << QString() << "HKEY_CURRENT_USER";
    // Nothing is written where that user's host might never look.
    QTest::newRow("shell's user unreadable") << true << QString() << administrator << QString() << QString();
    // Explorer ended or restarting, under an administrator's elevation of a standard user's session: the
    // process's own hive is the administrator's.
    QTest::newRow("no shell window, another user's session")
        << false << QString() << administrator << user << QString();
}

// The root decided for what the system reports, and where the values then go.
void TestHostSettings::settingsOfDesktopUser()
{
    QFETCH(bool, shellPresent);
    QFETCH(QString, shellUser);
    QFETCH(QString, ownUser);
    QFETCH(QString, sessionUser);
    QFETCH(QString, root);
    QCOMPARE(platform::settingsRootFor(platform::SettingsUsers{shellPresent, shellUser, ownUser, sessionUser}), root);
    if (root.isEmpty()) {
        const Outcome written = enableHostDebugModeUnder(root);
        QVERIFY(!written);
        QCOMPARE(written.failure().path, QStringLiteral("HKEY_USERS\\?\\Software\\Adobe\\CSXS.3"));
        QCOMPARE(written.failure().reason, Failure::Reason::UnknownUser);
        QVERIFY(!readBack(3, "PlayerDebugMode").found);
        return;
    }
#ifdef Q_OS_WIN
    if (root != QLatin1String("HKEY_CURRENT_USER"))
        QSKIP("Wine keeps no hive for another user");
#endif
    const Outcome written = enableHostDebugModeUnder(root);
    VERIFY_SUCCEEDS(written);
    for (int version = kFirstCsxsVersion; version <= kLastCsxsVersion; ++version) {
        const QVariant value
            = platform::openHostSettings(csxsKeyPath(version, root))->value(QStringLiteral("PlayerDebugMode"));
        QCOMPARE(value.userType(), int(QMetaType::QString));
        QCOMPARE(value.toString(), QStringLiteral("1"));
    }
    QCOMPARE(readBack(kLastCsxsVersion, "LogLevel").found, root == QLatin1String("HKEY_CURRENT_USER"));
}

// The real look-up of the desktop's user. Wine runs no shell window of its own; this test's window plays it.
void TestHostSettings::desktopUserIsLookedUp()
{
    platform::SettingsUsers users = platform::settingsUsers();
    QVERIFY(!users.ownUser.isEmpty());
#ifdef Q_OS_WIN
    QVERIFY2(users.ownUser.startsWith(QLatin1String("S-1-5-")), qPrintable(users.ownUser));
    QCOMPARE(users.shellPresent, GetShellWindow() != nullptr);
    HWND shell = nullptr;
    // Where a real shell window exists, this block is skipped and the checks below apply to that
    // window.
    if (!GetShellWindow()) {
        QCOMPARE(platform::hostSettingsRoot(), QStringLiteral("HKEY_CURRENT_USER"));
        using SetShellWindow = BOOL(WINAPI*)(HWND);
        // The Windows headers do not declare this function, so it is fetched from user32 by name.
        const auto setShellWindow = reinterpret_cast<SetShellWindow>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32"), "SetShellWindow")));
        QVERIFY(setShellWindow);
        // Created without the visible style, so it does not appear. It belongs to this process,
        // which is why the shell's user must equal the own user below.
        shell = CreateWindowExW(0, L"STATIC", L"shell", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        QVERIFY(shell);
        QVERIFY(setShellWindow(shell));
        QCOMPARE(GetShellWindow(), shell);
        // The first answer dates from before the window existed and has to be taken again.
        users = platform::settingsUsers();
    }
    QVERIFY(users.shellPresent);
    QCOMPARE(users.shellUser, users.ownUser);
#endif
    QCOMPARE(platform::hostSettingsRoot(), QStringLiteral("HKEY_CURRENT_USER"));
    QVERIFY(enableHostDebugMode());
#ifdef Q_OS_WIN
    // Non-null only if this test made the window, so a real shell is left alone. Destroying it
    // restores the state that later tests start from.
    if (shell) {
        DestroyWindow(shell);
        QVERIFY(!GetShellWindow());
    }
#endif
    for (int version = kFirstCsxsVersion; version <= kLastCsxsVersion; ++version)
        QCOMPARE(readBack(version, "PlayerDebugMode").text, QStringLiteral("1"));
}

// A user's hive under HKEY_USERS, named by the SID, is the store that user's host reads: Qt's native settings take
// such a path. Under Wine only our own user has one.
void TestHostSettings::usersHiveIsTheUsersStore()
{
#ifndef Q_OS_WIN
    QSKIP("The registry's hives exist only under Windows");
#else
    const QString root = QStringLiteral("HKEY_USERS\\") + platform::settingsUsers().ownUser;
    const Outcome written = enableHostDebugModeUnder(root);
    VERIFY_SUCCEEDS(written);
    for (int version = kFirstCsxsVersion; version <= kLastCsxsVersion; ++version) {
        for (const char* name : {"LogLevel", "PlayerDebugMode"}) {
            const StoredValue value = readBack(version, name);
            QVERIFY2(value.found && value.isString, qPrintable(csxsKeyPath(version, root) + " " + name));
            QCOMPARE(value.text, QStringLiteral("1"));
        }
    }
#endif
}

// No widgets are used, so a QCoreApplication is enough. The .moc file is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestHostSettings)
#include "tst_hostsettings.moc"
