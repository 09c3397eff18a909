#include "app/kestrune.h"
#include "catalogue/plugincatalogue.h"
#include "host/folderutils.h"
#include "host/hostsettings.h"
#include "host/platform.h"
#include "resources/payload.h"
#include "worker/ainstallthread.h"
#include "worker/jobmessages.h"

#include "testsupport.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace testsupport;

namespace {

// Looks through all descendants of the window. When nothing fits it returns null, after a warning
// that gives the class and the name that were looked for.
template<typename T> T* child(QObject& window, const char* name)
{
    T* found = window.findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qWarning("no %s named %s", T::staticMetaObject.className(), name);
    return found;
}

// The box sits inside the cell's widget, so it is searched for there instead of casting the widget
// itself.
QCheckBox* rowCheckBox(Kestrune& window, int row)
{
    return child<QTableWidget>(window, "Install_SetupInfo")->cellWidget(row, 1)->findChild<QCheckBox*>();
}

// Sends real mouse events, so a disabled button would not react, as for a user.
void click(Kestrune& window, const char* button)
{
    QTest::mouseClick(child<QPushButton>(window, button), Qt::LeftButton);
}

// Clicks a command button, waits until at least one more notice has been shown and no job runs any more,
// and returns the notices shown since the click (with a last one that says so, should the wait time out).
QList<Notice> runCommand(Kestrune& window, NoticeCloser& closer, const char* button)
{
    const int before = closer.notices.size();
    const auto* worker = window.findChild<AInstallThread*>();
    click(window, button);
    const bool ended
        = QTest::qWaitFor([&] { return closer.notices.size() > before && !worker->isRunning(); }, kDeadline);
    QList<Notice> shown = closer.notices.mid(before);
    if (!ended)
        shown << Notice{QStringLiteral("<timed out>"), worker->isRunning() ? "job still running" : "", 0};
    return shown;
}

} // namespace

// QObject has to come first among the bases for moc. InstallFolders supplies the temporary home
// and the expected content of the installed extension.
class TestKestrune : public QObject, private InstallFolders
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void windowAsBuilt();
    void resizeGrowsTableOnly();
    void installThenUninstallThroughButtons();
    void uncheckedRowChangesNothingOnDisk();
    void busyWhileJobRuns();
    void busyWhileAnotherInstallerRuns();
    void unwritableSettingsFailInstall();
    void progressStep_data();
    void progressStep();
    void errorMessageShowsNotice();

private:
    bool debugModeWritten() const;
};

void TestKestrune::initTestCase()
{
    QVERIFY2(m_home.isValid(), qPrintable(m_home.errorString()));
    // An empty text means success; otherwise it becomes the failure message.
    const QString missing = isolate();
    QVERIFY2(missing.isEmpty(), qPrintable(missing));
}

void TestKestrune::init()
{
    QDir(m_extensions).removeRecursively();
    for (const char* folder : {"data", "config", "tmp"}) {
        QDir(m_home.filePath(folder)).removeRecursively();
        // mkdir() fails for a folder that exists, so this also catches one that could not be
        // removed.
        QVERIFY(QDir(m_home.path()).mkdir(folder));
    }
}

// True only if both values are the string "1" in the whole range of versions. A missing value
// gives an invalid QVariant, which does not equal it.
bool TestKestrune::debugModeWritten() const
{
    for (int version = kFirstCsxsVersion; version <= kLastCsxsVersion; ++version) {
        const std::unique_ptr<QSettings> settings = platform::openHostSettings(csxsKeyPath(version));
        if (settings->value("LogLevel") != QVariant("1") || settings->value("PlayerDebugMode") != QVariant("1"))
            return false;
    }
    return true;
}

// What users see, and the object names that the widgets are found by. The form's layouts and metrics are
// left to the resize test.
void TestKestrune::windowAsBuilt()
{
    Kestrune window;
    QCOMPARE(window.objectName(), QStringLiteral("KestruneClass"));
    // The other tests find the widgets by these names, so renaming one in the form breaks them as
    // well.
    for (const char* name :
         {"label", "Install_ProgressBar", "Install_SetupInfo", "Install_PushButton", "UnInstall_PushButton"})
        QVERIFY2(window.findChild<QWidget*>(QString::fromLatin1(name)), name);

    QCOMPARE(window.windowTitle(), QStringLiteral("Tavrelillustrator(AI)插件安装程序"));
    QCOMPARE(child<QLabel>(window, "label")->text(), QStringLiteral("  安装进度"));
    QCOMPARE(child<QPushButton>(window, "Install_PushButton")->text(), QStringLiteral("安装"));
    QCOMPARE(child<QPushButton>(window, "UnInstall_PushButton")->text(), QStringLiteral("卸载"));
    auto* bar = child<QProgressBar>(window, "Install_ProgressBar");
    QCOMPARE(bar->value(), 0);
    QCOMPARE(bar->maximum(), 100);

    // One row per package, a checked box in its second column (where the commands read it), whole rows
    // selected one at a time, nothing editable.
    auto* table = child<QTableWidget>(window, "Install_SetupInfo");
    QCOMPARE(table->columnCount(), 2);
    QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("版本名称"));
    QCOMPARE(table->horizontalHeaderItem(1)->text(), QStringLiteral("安装|卸载"));
    QVERIFY(table->verticalHeader()->isHidden());
    // The catalogue holds one package, which is why the tests below work with row 0 and
    // catalogue()->first().
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(table->item(0, 0)->text(), QStringLiteral("Tavrel插件"));
    QCheckBox* box = rowCheckBox(window, 0);
    QVERIFY(box);
    QVERIFY(box->isChecked());
    QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(table->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
}

void TestKestrune::resizeGrowsTableOnly()
{
    Kestrune window;
    QVERIFY(showWindow(window));
    auto* table = child<QTableWidget>(window, "Install_SetupInfo");
    auto* install = child<QPushButton>(window, "Install_PushButton");
    const QSize tableBefore = table->size();
    const QSize buttonBefore = install->size();
    window.resize(900, 800);
    QTRY_VERIFY_WITH_TIMEOUT(table->width() > tableBefore.width(), kDeadline);
    QVERIFY(table->height() > tableBefore.height());
    QCOMPARE(install->size(), buttonBefore);
}

void TestKestrune::installThenUninstallThroughButtons()
{
    Kestrune window;
    QVERIFY(showWindow(window));
    NoticeCloser closer;

    QCOMPARE(runCommand(window, closer, "Install_PushButton"), QList<Notice>{notice("Tavrel插件安装完毕!")});
    // Compares names and contents with the payload, so a missing, extra or altered file fails.
    QCOMPARE(snapshot(installed()), m_payloadExtension);
    QVERIFY(debugModeWritten());
    QCOMPARE(child<QProgressBar>(window, "Install_ProgressBar")->value(), 100);
    // The install has to clear away its temporary files.
    QVERIFY(QDir(m_home.filePath("tmp")).isEmpty());

    // Taken between the two jobs: uninstalling must leave the host settings as the install wrote
    // them.
    const QMap<QString, QByteArray> settings = snapshot(m_home.filePath("config"));
    QCOMPARE(runCommand(window, closer, "UnInstall_PushButton"), QList<Notice>{notice("Tavrel插件卸载完毕!")});
    QVERIFY(!QFileInfo::exists(installed()));
    // The extension's own folder goes, the one that contains it stays.
    QVERIFY(QFileInfo(extensions()).isDir());
    QCOMPARE(snapshot(m_home.filePath("config")), settings);
    // One worker serves both jobs; a second one would mean that a command creates its own.
    QCOMPARE(window.findChildren<AInstallThread*>().size(), 1);
}

void TestKestrune::uncheckedRowChangesNothingOnDisk()
{
    Kestrune window;
    QVERIFY(showWindow(window));
    NoticeCloser closer;
    QCheckBox* box = rowCheckBox(window, 0);
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(!box->isChecked());

    QCOMPARE(runCommand(window, closer, "Install_PushButton"), QList<Notice>{notice("Tavrel插件安装完毕!")});
    // The notice is the same with nothing selected, so it proves little by itself. The flags show
    // that the command took over the state of the box.
    QVERIFY(!catalogue()->first().installSelected);
    QVERIFY(!catalogue()->first().uninstallSelected);
    QVERIFY(madeFolderRemoved(extensions()));
    // The host settings are written for every install, selected packages or not.
    QVERIFY(debugModeWritten());

    // Made by hand because the install above left nothing. It must survive an uninstall while the
    // row is unchecked and go once it is checked.
    QVERIFY(QDir().mkpath(installed()));
    const QList<Notice> uninstalled{notice("Tavrel插件卸载完毕!")};
    QCOMPARE(runCommand(window, closer, "UnInstall_PushButton"), uninstalled);
    QVERIFY(QFileInfo::exists(installed()));

    // Checking the row again selects it for both jobs.
    QTest::mouseClick(box, Qt::LeftButton);
    QCOMPARE(runCommand(window, closer, "UnInstall_PushButton"), uninstalled);
    QVERIFY(catalogue()->first().installSelected);
    QVERIFY(!QFileInfo::exists(installed()));
}

// A job that reports an error waits until its notice is closed; meanwhile the window must refuse new
// commands and its own closing, and change nothing.
void TestKestrune::busyWhileJobRuns()
{
    QVERIFY(QDir().mkpath(extensions()));
    QVERIFY(writeFile(installed(), "in the way"));

    Kestrune window;
    QVERIFY(showWindow(window));
    auto* worker = window.findChild<AInstallThread*>();
    auto* bar = child<QProgressBar>(window, "Install_ProgressBar");
    bool closed = true;
    NoticeCloser closer([&] {
        QVERIFY(worker->isRunning());
        QTest::mouseClick(rowCheckBox(window, 0), Qt::LeftButton);
        click(window, "UnInstall_PushButton");
        click(window, "Install_PushButton");
        closed = window.close();
    });

    click(window, "Install_PushButton");
    const Notice busy = notice("安装正在执行，请等待执行完毕!");
    QTRY_COMPARE_WITH_TIMEOUT(closer.notices.size(), 4, kDeadline);
    const QString reason = reasonText(Failure::own(QString(), Failure::Reason::NotAFolder));
    QCOMPARE(closer.notices,
             (QList<Notice>{busy, busy, busy,
                            notice("Tavrel插件安装失败!\n" + QDir::toNativeSeparators(installed()) + "\n" + reason)}));
    QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), kDeadline);
    QVERIFY(!closed);
    QVERIFY(window.isVisible());
    QCOMPARE(worker->mode, QStringLiteral("install"));
    QVERIFY(catalogue()->first().installSelected);
    QVERIFY(catalogue()->first().uninstallSelected);
    QCOMPARE(bar->value(), 10);
    QCOMPARE(readFile(installed()), QByteArray("in the way"));

    QVERIFY(window.close());
}

// Another installer holding the extensions folder: both commands answer as while a job of this window
// runs, and nothing changes, the host settings included.
void TestKestrune::busyWhileAnotherInstallerRuns()
{
    QVERIFY(QDir().mkpath(installed()));
    QVERIFY(writeFile(installed() + "/kept.js", "kept"));
    Kestrune window;
    QVERIFY(showWindow(window));
    auto* worker = window.findChild<AInstallThread*>();
    auto* bar = child<QProgressBar>(window, "Install_ProgressBar");
    bar->setValue(42);
    NoticeCloser closer;
    {
        LockHolder other(extensions());
        QVERIFY(other.isLocked());
        const QMap<QString, QByteArray> before = snapshot(m_home.path());
        click(window, "Install_PushButton");
        click(window, "UnInstall_PushButton");
        const Notice busy = notice("安装正在执行，请等待执行完毕!");
        QTRY_COMPARE_WITH_TIMEOUT(closer.notices, (QList<Notice>{busy, busy}), kDeadline);
        QVERIFY(!worker->isRunning());
        QCOMPARE(bar->value(), 42);
        QCOMPARE(snapshot(m_home.path()), before);
        // Another installer's job does not keep a window open.
        Kestrune second;
        QVERIFY(showWindow(second));
        QVERIFY(second.close());
    }
    QCOMPARE(runCommand(window, closer, "UnInstall_PushButton"), QList<Notice>{notice("Tavrel插件卸载完毕!")});
    QVERIFY(!QFileInfo::exists(installed()));
}

// Without the debug-mode values the host would not load the panel: the install fails, naming the key, and
// installs nothing.
void TestKestrune::unwritableSettingsFailInstall()
{
#ifdef Q_OS_WIN
    QSKIP("Wine does not enforce access rights on registry keys");
#else
    // A folder in place of the settings file makes the write for version 4 fail.
    QVERIFY(QDir().mkpath(m_home.filePath("config/Software/Adobe/CSXS.4.ini")));
    Kestrune window;
    QVERIFY(showWindow(window));
    NoticeCloser closer;
    QCOMPARE(runCommand(window, closer, "Install_PushButton"),
             QList<Notice>{notice("Tavrel插件安装失败!\nHKEY_CURRENT_USER\\Software\\Adobe\\CSXS.4\n"
                                  + reasonText(Failure::own(QString(), Failure::Reason::SettingNotWritten)))});
    // isFinished() becomes true only after a thread has run, so this shows that the worker was not
    // started.
    QVERIFY(!window.findChild<AInstallThread*>()->isFinished());
    QCOMPARE(child<QProgressBar>(window, "Install_ProgressBar")->value(), 0);
    // Not even the folder for extensions is created, so the settings come before any work on the
    // files.
    QVERIFY(!QFileInfo::exists(extensions()));
#endif
}

void TestKestrune::progressStep_data()
{
    // The values are passed on in order; shown is where the bar stands after the last one.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QList<int>>("values");
    QTest::addColumn<int>("shown");
    QTest::addColumn<QStringList>("notices");
    QTest::newRow("99") << "install" << QList<int>{99} << 99 << QStringList();
    // Values outside 0 to 100 are ignored, so the bar stays at 40. A lower value within the range
    // is accepted, as the row with 10 and then 0 shows.
    QTest::newRow("above range") << "install" << QList<int>{40, 150} << 40 << QStringList();
    QTest::newRow("below range") << "install" << QList<int>{40, -1} << 40 << QStringList();
    QTest::newRow("lower value") << "install" << QList<int>{10, 0} << 0 << QStringList();
    // Reaching 100 brings a notice only when the mode is exactly "install" or "uninstall". The
    // next row shows that case matters.
    QTest::newRow("100 without mode") << QString() << QList<int>{100} << 100 << QStringList();
    QTest::newRow("100 in another mode") << "Install" << QList<int>{100} << 100 << QStringList();
    // A repeated 100 brings a second notice; nothing remembers the first.
    QTest::newRow("100 twice") << "install" << QList<int>{100, 100} << 100
                               << QStringList{"Tavrel插件安装完毕!", "Tavrel插件安装完毕!"};
    QTest::newRow("100 uninstall") << "uninstall" << QList<int>{100} << 100 << QStringList{"Tavrel插件卸载完毕!"};
}

void TestKestrune::progressStep()
{
    QFETCH(QString, mode);
    QFETCH(QList<int>, values);
    QFETCH(int, shown);
    QFETCH(QStringList, notices);
    Kestrune window;
    // Set by hand in place of a running job, since the text of the notice depends on it.
    window.findChild<AInstallThread*>()->mode = mode;
    NoticeCloser closer;
    for (int value : values)
        window.ProgressStep(value);
    // No waiting here: ProgressStep() is called in this thread and has updated the bar and shown
    // its notice by the time it returns.
    QCOMPARE(child<QProgressBar>(window, "Install_ProgressBar")->value(), shown);
    QStringList texts;
    for (const Notice& shownNotice : closer.notices)
        texts << shownNotice.text;
    QCOMPARE(texts, notices);
}

void TestKestrune::errorMessageShowsNotice()
{
    Kestrune window;
    NoticeCloser closer;
    // Only a message whose state is "error" is shown. The third one, 50000 opening brackets, is
    // not valid JSON and must be dropped without a notice, however deep it nests.
    window.ReceiveMessage(R"({"state":"error","msg":"出错了"})");
    window.ReceiveMessage(R"({"state":"info","msg":"不显示"})");
    window.ReceiveMessage(QString(50000, '['));
    QCOMPARE(closer.notices, QList<Notice>{notice("出错了")});
}

// Widgets need a QApplication, which this macro creates.
QTEST_MAIN(TestKestrune)
#include "tst_kestrune.moc"
