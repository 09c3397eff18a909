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
#include <QDir>
#include <QElapsedTimer>
#include <QVector>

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

// What a user may plant where users may create entries: folders under the names the installer gives what it sets
// aside, each of which a job moves into its staging area and deletes.
void plant(const QString& extensions, int count)
{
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
            if (QDir(extensions)
                    .entryList({QStringLiteral(".kestrune-staging-*")}, QDir::AllEntries | QDir::Hidden)
                    .size()
                != 0)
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
