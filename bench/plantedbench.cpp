// Times an install whose extensions folder holds many planted entries against the same install with none, in one
// run, so that the cost per planted entry can be read from two sizes: the ratio of 50,000 should be about five
// times that of 10,000 less four, where the job is linear in what is planted. Prints one line per size:
//   install-planted-<n>-vs-none: ours <median> ms, baseline <median> ms, ratio <ours/baseline>
//   kestrune_planted_bench [WORK]
// Portable, so that it runs under Wine as well, where a folder listed once per look-up shows. Outside Windows
// the extensions folder is WORK's (through XDG_DATA_HOME); under Windows it is the system's own, so run it only
// in a Wine prefix of its own.

#include "catalogue/plugincatalogue.h"
#include "host/folderutils.h"
#include "host/localtext.h"
#include "host/platform.h"
#include "worker/ainstallthread.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QVector>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kRuns = 3;

[[noreturn]] void die(const QString& why)
{
    std::fprintf(stderr, "kestrune_planted_bench: %s\n", qPrintable(why));
    std::exit(1);
}

// One install as the window runs it, in milliseconds; it must end with 100.
double timedInstall()
{
    AInstallThread worker;
    int last = -1;
    QObject context;
    QObject::connect(
        &worker, &AInstallThread::progress, &context, [&](int value) { last = value; }, Qt::DirectConnection);
    QObject::connect(
        &worker, &AInstallThread::message, &context,
        [](const QString& message) { die("the job reported: " + message); }, Qt::DirectConnection);
    worker.mode = QStringLiteral("install");
    QElapsedTimer clock;
    clock.start();
    worker.start();
    worker.wait();
    const double ms = clock.nsecsElapsed() / 1e6;
    if (last != 100)
        die("the install did not complete");
    return ms;
}

#ifdef Q_OS_WIN
// The host's path of a Windows path, when running under Wine; empty elsewhere.
QString wineUnixPath(const QString& path)
{
    using UnixName = char*(__cdecl*)(const wchar_t*);
    const auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    char* name
        = unixName ? unixName(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16())) : nullptr;
    if (!name)
        return QString();
    const QString result = QString::fromUtf8(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}
#endif

int plantedCount(const QString& extensions)
{
    return QDir(extensions)
        .entryList({QLatin1String(platform::kSetAsidePrefix) + QLatin1Char('*')}, QDir::AllEntries | QDir::Hidden)
        .size();
}

// What a user may plant where users may create entries: folders under the names the installer gives what it sets
// aside, each of which a job moves into its staging area and deletes.
void plant(const QString& extensions, int count)
{
#ifdef Q_OS_WIN
    // Wine looks for a name that differs only in case among all of a folder's entries before it makes one, so
    // planting from Wine would take time by the square of the count; the host makes them. Wine never signals the
    // end of a host process: the folder is watched instead.
    const QString unix = wineUnixPath(extensions);
    if (!unix.isEmpty()) {
        // 8 decimal digits of the count and a stamp of 24 hex digits: names no earlier round used.
        const QString stamp
            = QString::number(QDateTime::currentMSecsSinceEpoch(), 16).rightJustified(24, QLatin1Char('0'));
        const QString script = QStringLiteral("cd '") + unix + QStringLiteral("' && seq ") + QString::number(count)
            + QStringLiteral(" | awk '{printf \"") + QLatin1String(platform::kSetAsidePrefix) + QStringLiteral("%08d")
            + stamp + QStringLiteral("\\n\", $1}' | xargs mkdir");
        if (!QProcess::startDetached(QStringLiteral("Z:\\bin\\sh"), {QStringLiteral("-c"), script}))
            die("cannot plant through the host");
        QElapsedTimer waited;
        waited.start();
        while (plantedCount(extensions) < count) {
            if (waited.hasExpired(600000))
                die("the host did not plant in " + extensions);
            QThread::msleep(200);
        }
        return;
    }
#endif
    QDir folder(extensions);
    for (int i = 0; i < count; ++i) {
        if (!folder.mkdir(platform::setAsideName()))
            die("cannot plant in " + extensions);
    }
}

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char* argv[])
{
    // The worker's destructor line would only clutter the figures.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    QCoreApplication app(argc, argv);
    const QString root = QDir(app.arguments().value(1, QStringLiteral("planted-work"))).absolutePath();
    QDir(root).removeRecursively();
#ifndef Q_OS_WIN
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + "/data"));
#endif
    const QString extensions = fromLocalText(extensionsFolderPath());
    if (extensions.isEmpty())
        die("no extensions folder");
    resetCatalogue();
    // The first install makes the folders; from then on each run replaces an installed extension.
    timedInstall();

    for (const int count : {10000, 50000}) {
        QVector<double> planted;
        QVector<double> none;
        for (int run = 0; run <= kRuns; ++run) {
            plant(extensions, count);
            const double withPlanted = timedInstall();
            const double withNone = timedInstall();
            if (plantedCount(extensions) != 0)
                die("planted entries were left behind");
            // The first of each is a warm-up.
            if (run > 0) {
                planted << withPlanted;
                none << withNone;
            }
        }
        const double a = median(planted);
        const double b = median(none);
        std::printf("install-planted-%d-vs-none: ours %.1f ms, baseline %.1f ms, ratio %.2f\n", count, a, b, a / b);
        std::fflush(stdout);
    }
    QDir(root).removeRecursively();
    return 0;
}
