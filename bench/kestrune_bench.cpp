// Measures the installer against the tools a user would use instead, in one run, so that each ratio holds
// on a noisy machine. Prints one line per figure:
//   <name>: ours <median> ms, baseline <median> ms, ratio <ours/baseline>
// Modes used by the benchmark itself: --startup kestrune|bare, --install-once PAYLOAD; and for profiling by
// hand: --make-payload DIR (writes DIR/large.zip).

#include "app/kestrune.h"
#include "catalogue/plugincatalogue.h"
#include "host/folderutils.h"
#include "worker/ainstallthread.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kRuns = 5;
const char* const kExtension = "TavrelPlugins8801";

struct Work
{
    QString root;
    QString extensions() const { return root + "/data/Adobe/CEP/extensions"; }
    QString installed() const { return extensions() + "/" + kExtension; }
    QString temporary() const { return root + "/tmp"; }
};

[[noreturn]] void die(const QString& why)
{
    std::fprintf(stderr, "kestrune_bench: %s\n", qPrintable(why));
    std::exit(1);
}

void run(const QString& command)
{
    QProcess shell;
    shell.setProcessChannelMode(QProcess::ForwardedChannels);
    shell.start("sh", {"-c", command});
    if (!shell.waitForFinished(-1) || shell.exitStatus() != QProcess::NormalExit || shell.exitCode() != 0)
        die("failed: " + command);
}

QString quoted(const QString& path)
{
    return "'" + QString(path).replace("'", "'\\''") + "'";
}

// Runs one job of the installer's worker as the window would, and insists that it ends with 100.
void runJob(const QString& mode, const QString& payload = QString())
{
    AInstallThread worker;
    if (!payload.isEmpty())
        worker.setPayloadPath(payload);
    int last = -1;
    QObject context;
    QObject::connect(
        &worker, &AInstallThread::progress, &context, [&](int value) { last = value; }, Qt::DirectConnection);
    QObject::connect(
        &worker, &AInstallThread::message, &context,
        [](const QString& message) { die("the job reported: " + message); }, Qt::DirectConnection);
    worker.mode = mode;
    worker.start();
    worker.wait();
    if (last != 100)
        die(mode + " did not complete");
}

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One warm-up each, then kRuns alternating runs; prepare runs untimed before every run.
void compare(
    const char* name, const std::function<void()>& ours, const std::function<void()>& baseline,
    const std::function<void()>& prepare = [] {})
{
    auto timed = [&](const std::function<void()>& work) {
        prepare();
        QElapsedTimer clock;
        clock.start();
        work();
        return clock.nsecsElapsed() / 1e6;
    };
    timed(ours);
    timed(baseline);
    QVector<double> oursMs;
    QVector<double> baselineMs;
    for (int i = 0; i < kRuns; ++i) {
        oursMs << timed(ours);
        baselineMs << timed(baseline);
    }
    const double a = median(oursMs);
    const double b = median(baselineMs);
    std::printf("%s: ours %.1f ms, baseline %.1f ms, ratio %.2f\n", name, a, b, a / b);
    std::fflush(stdout);
}

// A realistic extension: ~5,000 files, ~200 MB, mostly small files in nested folders, some large ones,
// about half of the bytes compressible text and half random. Returns the size of the largest file.
qint64 generateTree(const QString& top)
{
    std::mt19937 random(20261216);
    auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const QString extension = top + "/Install/Install/" + kExtension;
    const QStringList names{"js", "css", "img", "lib", "locale", "vendor", "assets", "fonts", "data", "ui"};
    const QStringList words{"panel", "artboard", "layer",  "swatch", "export", "path",  "anchor", "stroke",
                            "fill",  "gradient", "symbol", "text",   "frame",  "guide", "grid"};
    QDir().mkpath(extension + "/CSXS");
    QFile manifest(extension + "/CSXS/manifest.xml");
    if (!manifest.open(QIODevice::WriteOnly))
        die("cannot write " + manifest.fileName());
    manifest.write("<ExtensionManifest Version=\"7.0\"/>");
    manifest.close();

    qint64 total = 0;
    qint64 largest = 0;
    for (int i = 0; i < 5000; ++i) {
        QString folder = extension;
        const int depth = uniform(1, 5);
        for (int level = 0; level < depth; ++level)
            folder += "/" + names[uniform(0, std::min(names.size() - 1, 2 + level * 2))];
        QDir().mkpath(folder);
        const int kind = uniform(0, 999);
        const int size = kind < 700 ? uniform(200, 12 << 10)
            : kind < 965            ? uniform(12 << 10, 64 << 10)
            : kind < 999            ? uniform(64 << 10, 1 << 20)
                                    : uniform(6 << 20, 10 << 20);
        QByteArray data(size, Qt::Uninitialized);
        if (i % 2) {
            for (int at = 0; at < size; ++at)
                data[at] = char(random());
        } else {
            for (int at = 0; at < size;) {
                const QByteArray word = words[uniform(0, words.size() - 1)].toLatin1() + (uniform(0, 9) ? " " : "\n");
                for (char c : word) {
                    if (at < size)
                        data[at++] = c;
                }
            }
        }
        QFile file(QStringLiteral("%1/file%2.%3").arg(folder).arg(i).arg(i % 2 ? "bin" : "js"));
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != size)
            die("cannot write " + file.fileName());
        total += size;
        largest = std::max<qint64>(largest, size);
    }
    std::printf("# large payload: 5001 files, %.0f MB, largest file %.1f MB\n", total / 1048576.0, largest / 1048576.0);
    return largest;
}

long peakRssKb(const QStringList& arguments)
{
    const QByteArray program = QCoreApplication::applicationFilePath().toLocal8Bit();
    QList<QByteArray> encoded;
    for (const QString& argument : arguments)
        encoded << argument.toLocal8Bit();
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv{const_cast<char*>(program.constData())};
        for (QByteArray& argument : encoded)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(program.constData(), argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("the measured child failed");
    return usage.ru_maxrss;
}

int startup(const QString& which)
{
    // Leave as soon as the event loop runs with the window shown.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    if (which == "bare") {
        QMainWindow window;
        window.show();
        return qApp->exec();
    }
    Kestrune window;
    window.show();
    return qApp->exec();
}

} // namespace

int main(int argc, char* argv[])
{
    // The worker's destructor line would only clutter the figures.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    const QStringList arguments = [&] {
        QStringList list;
        for (int i = 0; i < argc; ++i)
            list << QString::fromLocal8Bit(argv[i]);
        return list;
    }();
    if (arguments.value(1) == "--startup") {
        QApplication app(argc, argv);
        return startup(arguments.value(2));
    }
    QCoreApplication app(argc, argv);
    if (arguments.value(1) == "--install-once") {
        resetCatalogue();
        runJob("install", arguments.value(2));
        return 0;
    }

    const bool payloadOnly = arguments.value(1) == "--make-payload";
    Work work;
    work.root = QDir(arguments.value(payloadOnly ? 2 : 1, "bench-work")).absolutePath();
    QDir(work.root).removeRecursively();
    QDir().mkpath(work.temporary());
    QDir().mkpath(work.extensions());
    qputenv("XDG_DATA_HOME", QFile::encodeName(work.root + "/data"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(work.root + "/config"));
    qputenv("TMPDIR", QFile::encodeName(work.temporary()));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (QString::fromLocal8Bit(extensionsFolderPath()) != work.extensions())
        die("the extensions folder is not the benchmark's");
    resetCatalogue();

    const QString builtIn = QStringLiteral(KESTRUNE_PAYLOAD_ZIP);
    const QString large = work.root + "/large.zip";
    std::printf("# packing the large payload with the installer's archive tool\n");
    std::fflush(stdout);
    const qint64 largest = generateTree(work.root + "/src");
    run(QStringLiteral("%1 %2 %3 %4")
            .arg(KESTRUNE_PYTHON, quoted(KESTRUNE_PAYLOAD_TOOL), quoted(work.root + "/src/Install"), quoted(large)));
    if (payloadOnly)
        return 0;

    const QString unpacked = work.temporary() + "/unzipped";
    auto removeInstalled = [&] {
        QDir(work.installed()).removeRecursively();
        QDir(unpacked).removeRecursively();
    };
    auto unzipCp = [&](const QString& zip) {
        return [&, zip] {
            run(QStringLiteral("unzip -q %1 -d %2 && cp -r %3 %4")
                    .arg(quoted(zip), quoted(unpacked), quoted(unpacked + "/Install/Install/" + kExtension),
                         quoted(work.installed())));
        };
    };

    compare(
        "install-builtin-vs-unzip-cp", [] { runJob("install"); }, unzipCp(builtIn), removeInstalled);
    compare(
        "install-large-vs-unzip-cp", [&] { runJob("install", large); }, unzipCp(large), removeInstalled);
    compare(
        "install-large-vs-unzip", [&] { runJob("install", large); },
        [&] { run(QStringLiteral("unzip -q %1 -d %2").arg(quoted(large), quoted(work.installed()))); },
        removeInstalled);
    compare(
        "uninstall-large-vs-rm", [] { runJob("uninstall"); }, [&] { run("rm -rf " + quoted(work.installed())); },
        [&] {
            removeInstalled();
            runJob("install", large);
        });

    const QString self = QCoreApplication::applicationFilePath();
    auto launch = [&](const QString& which) {
        return [self, which] {
            QProcess process;
            process.start(self, {"--startup", which});
            if (!process.waitForFinished(-1) || process.exitCode() != 0)
                die("start-up run failed");
        };
    };
    compare("startup-vs-bare-window", launch("kestrune"), launch("bare"));

    removeInstalled();
    QVector<double> peaks;
    for (int i = 0; i < kRuns; ++i) {
        removeInstalled();
        peaks << peakRssKb({"--install-once", large}) / 1024.0;
    }
    const double peak = median(peaks);
    const double allowance = largest / 1048576.0 + 64;
    std::printf("install-large-peak-rss: ours %.1f MB, baseline %.1f MB, ratio %.2f\n", peak, allowance,
                peak / allowance);
    QDir(work.root).removeRecursively();
    return 0;
}
