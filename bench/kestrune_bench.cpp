// Measures the installer against the tools a user would use instead, in one run, so that each ratio holds
// on a noisy machine. Prints one line per figure:
//   <name>: ours <median> ms, baseline <median> ms, ratio <ours/baseline>
// and, for the Windows executables' sizes, the same with bytes.
//   kestrune_bench [WORK] [--windows FOLDER] [--startup-only]
//   kestrune_bench WORK --versus OTHER [--windows FOLDER --other-windows OTHER_FOLDER]
// The start-up lines need an X display; the Windows one also Wine and FOLDER with kestrune.exe and
// kestrune_bare_window.exe. --versus compares this build with OTHER, another benchmark build (of another
// commit, or with the program's own code compiled at another level): the jobs (each in a process of its
// build), the start-up and, with both Windows folders, the executables' sizes and the start-up under Wine. Modes used
// by the benchmark itself:
// --install-once PAYLOAD, --uninstall-once; and for profiling by hand: --make-payload DIR [huge] (writes
// DIR/large.zip, or DIR/huge.zip).

#include "catalogue/plugincatalogue.h"
#include "host/folderutils.h"
#include "worker/ainstallthread.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QStorageInfo>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kRuns = 5;
// Start-up times are short and spread widely under load: many alternating runs keep the medians apart.
constexpr int kStartupRuns = 31;
constexpr int kWindowsStartupRuns = 15;
constexpr qint64 kHugeFreeBytes = qint64(6) << 30;
const char* const kExtension = "TavrelPlugins8801";
const char* const kTitle = "Tavrelillustrator(AI)插件安装程序";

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

double timed(const std::function<void()>& work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    return clock.nsecsElapsed() / 1e6;
}

// One warm-up each, then runs alternating runs; prepare runs untimed before every run. Each side returns
// the milliseconds it took.
void compare(
    const char* name, int runs, const std::function<double()>& ours, const std::function<double()>& baseline,
    const std::function<void()>& prepare = [] {})
{
    auto measured = [&](const std::function<double()>& work) {
        prepare();
        return work();
    };
    measured(ours);
    measured(baseline);
    QVector<double> oursMs;
    QVector<double> baselineMs;
    for (int i = 0; i < runs; ++i) {
        oursMs << measured(ours);
        baselineMs << measured(baseline);
    }
    const double a = median(oursMs);
    const double b = median(baselineMs);
    std::printf("%s: ours %.1f ms, baseline %.1f ms, ratio %.2f\n", name, a, b, a / b);
    std::fflush(stdout);
}

// What a user downloads: the file, and the file as xz packs it (the size a compressed download takes).
qint64 xzBytes(const QString& path)
{
    QProcess xz;
    xz.start("xz", {"-T1", "-6", "-c", path});
    qint64 bytes = 0;
    while (xz.waitForReadyRead(-1))
        bytes += xz.readAllStandardOutput().size();
    xz.waitForFinished(-1);
    bytes += xz.readAllStandardOutput().size();
    if (xz.exitStatus() != QProcess::NormalExit || xz.exitCode() != 0)
        die("xz failed on " + path);
    return bytes;
}

void compareFileSizes(const char* name, const QString& ours, const QString& baseline)
{
    const qint64 a = QFileInfo(ours).size();
    const qint64 b = QFileInfo(baseline).size();
    if (a <= 0 || b <= 0)
        die("missing " + (a <= 0 ? ours : baseline));
    std::printf("%s: ours %lld bytes, baseline %lld bytes, ratio %.3f\n", name, qlonglong(a), qlonglong(b),
                double(a) / double(b));
}

void compareSizes(const QString& ours, const QString& baseline)
{
    compareFileSizes("size-windows-vs-bare-window", ours, baseline);
    const qint64 ax = xzBytes(ours);
    const qint64 bx = xzBytes(baseline);
    std::printf("size-windows-xz-vs-bare-window: ours %lld bytes, baseline %lld bytes, ratio %.2f\n", qlonglong(ax),
                qlonglong(bx), double(ax) / double(bx));
    std::fflush(stdout);
}

void compareTimed(
    const char* name, const std::function<void()>& ours, const std::function<void()>& baseline,
    const std::function<void()>& prepare = [] {})
{
    compare(
        name, kRuns, [&] { return timed(ours); }, [&] { return timed(baseline); }, prepare);
}

// A realistic extension: mostly small files in nested folders, some large ones, about half of the bytes
// compressible text and half random. The large one has 5,000 files of ~200 MB; the huge one 50,000 files
// of ~1 GB, where the share of large files is smaller so that the count, not the bytes, dominates.
// Returns the size of the largest file.
qint64 generateTree(const QString& top, bool huge)
{
    const int files = huge ? 50000 : 5000;
    std::mt19937 random(20261216);
    auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const QString extension = top + "/Install/Install/" + kExtension;
    const QStringList names{"js", "css", "img", "lib", "locale", "vendor", "assets", "fonts", "data", "ui"};
    const QStringList words{"panel", "artboard", "layer",  "swatch", "export", "path",  "anchor", "stroke",
                            "fill",  "gradient", "symbol", "text",   "frame",  "guide", "grid"};
    // The packer takes only a manifest that shows a panel in Illustrator, with the page it names.
    QDir().mkpath(extension + "/CSXS");
    const QList<QPair<QString, QByteArray>> panel{
        {"/CSXS/manifest.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<ExtensionManifest Version=\"7.0\" ExtensionBundleId=\"bench\" ExtensionBundleVersion=\"1.0.0\">"
         "<ExtensionList><Extension Id=\"bench.panel\" Version=\"1.0.0\"/></ExtensionList>"
         "<ExecutionEnvironment><HostList><Host Name=\"ILST\" Version=\"[20.0,99.9]\"/></HostList>"
         "</ExecutionEnvironment>"
         "<DispatchInfoList><Extension Id=\"bench.panel\"><DispatchInfo><Resources>"
         "<MainPath>./index.html</MainPath></Resources></DispatchInfo></Extension></DispatchInfoList>"
         "</ExtensionManifest>\n"},
        {"/index.html", "<html></html>\n"}};
    for (const auto& file : panel) {
        QFile out(extension + file.first);
        if (!out.open(QIODevice::WriteOnly) || out.write(file.second) != file.second.size())
            die("cannot write " + out.fileName());
    }

    qint64 total = 0;
    qint64 largest = 0;
    for (int i = 0; i < files; ++i) {
        QString folder = extension;
        const int depth = uniform(1, 5);
        for (int level = 0; level < depth; ++level)
            folder += "/" + names[uniform(0, std::min(names.size() - 1, 2 + level * 2))];
        QDir().mkpath(folder);
        const int kind = uniform(0, 999);
        const int size = kind < 700     ? uniform(200, 12 << 10)
            : kind < (huge ? 975 : 965) ? uniform(12 << 10, 64 << 10)
            : kind < 999                ? uniform(64 << 10, huge ? 256 << 10 : 1 << 20)
            : huge                      ? uniform(1 << 20, 6 << 20)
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
    std::printf("# %s payload: %d files, %.0f MB, largest file %.1f MB\n", huge ? "huge" : "large", files + 2,
                total / 1048576.0, largest / 1048576.0);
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

// Milliseconds from the launch until the program's window is mapped on the X display, as measured by the
// map-event helper, which then closes the window again.
double startupMs(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(KESTRUNE_MAPWAIT), QStringList{QString::fromUtf8(kTitle), program} + arguments);
    bool ok = false;
    double ms = 0;
    if (process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        ms = process.readAllStandardOutput().trimmed().toDouble(&ok);
    if (!ok)
        die("start-up run failed: " + program + " " + arguments.join(' '));
    return ms;
}

// The payload for a line: packed by the installer's own archive tool from a generated tree.
qint64 makePayload(const QString& root, const QString& zip, bool huge)
{
    const QString source = root + (huge ? "/huge-src" : "/src");
    const qint64 largest = generateTree(source, huge);
    run(QStringLiteral("%1 %2 %3 %4")
            .arg(KESTRUNE_PYTHON, quoted(KESTRUNE_PAYLOAD_TOOL), quoted(source + "/Install"), quoted(zip)));
    QDir(source).removeRecursively();
    return largest;
}

void peakLine(const char* name, const QString& payload, qint64 largest, const std::function<void()>& clean)
{
    QVector<double> peaks;
    for (int i = 0; i < kRuns; ++i) {
        clean();
        peaks << peakRssKb({"--install-once", payload}) / 1024.0;
    }
    clean();
    const double peak = median(peaks);
    const double allowance = largest / 1048576.0 + 64;
    std::printf("%s: ours %.1f MB, baseline %.1f MB, ratio %.2f\n", name, peak, allowance, peak / allowance);
    std::fflush(stdout);
}

QString takeOption(QStringList& arguments, const QString& name)
{
    const int at = arguments.indexOf(name);
    if (at <= 0)
        return QString();
    const QString value = arguments.value(at + 1);
    arguments.erase(arguments.begin() + at, arguments.begin() + std::min(at + 2, int(arguments.size())));
    return value;
}

// Runs a program to its end and insists that it succeeds.
void runProgram(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        die("failed: " + program + " " + arguments.join(' '));
}

// This build against another: the same lines, "ours" being this build. Each job runs in a process of its own build, so
// both sides pay the same start.
void compareBuilds(const Work& work, const QString& other, const QString& windowsFolder,
                   const QString& otherWindowsFolder, const QProcessEnvironment& desktop)
{
    const QString self = QCoreApplication::applicationFilePath();
    const QString otherBench = QDir(other).absoluteFilePath("kestrune_bench");
    std::printf("# packing the large payload with the installer's archive tool\n");
    std::fflush(stdout);
    const QString large = work.root + "/large.zip";
    makePayload(work.root, large, false);
    auto removeInstalled = [&] { QDir(work.installed()).removeRecursively(); };
    auto job
        = [](const QString& program, const QStringList& arguments) { return [=] { runProgram(program, arguments); }; };
    compareTimed("versus-install-builtin", job(self, {"--install-once"}), job(otherBench, {"--install-once"}),
                 removeInstalled);
    compareTimed("versus-install-large", job(self, {"--install-once", large}),
                 job(otherBench, {"--install-once", large}), removeInstalled);
    compareTimed("versus-uninstall-large", job(self, {"--uninstall-once"}), job(otherBench, {"--uninstall-once"}), [&] {
        removeInstalled();
        runProgram(self, {"--install-once", large});
    });
    removeInstalled();
    if (!desktop.value("DISPLAY").isEmpty()) {
        QProcessEnvironment xcb = desktop;
        xcb.insert("QT_QPA_PLATFORM", "xcb");
        compare(
            "versus-startup", kStartupRuns, [&] { return startupMs(QStringLiteral(KESTRUNE_APP), {}, xcb); },
            [&] { return startupMs(QDir(other).absoluteFilePath("kestrune"), {}, xcb); });
    }
    if (!windowsFolder.isEmpty() && !otherWindowsFolder.isEmpty()) {
        QProcessEnvironment wine = desktop;
        wine.insert("LC_ALL", "zh_CN.UTF-8");
        const QString ours = QDir(windowsFolder).absoluteFilePath("kestrune.exe");
        const QString theirs = QDir(otherWindowsFolder).absoluteFilePath("kestrune.exe");
        compareFileSizes("versus-size-windows", ours, theirs);
        compare(
            "versus-startup-windows", kWindowsStartupRuns, [&] { return startupMs("wine", {ours}, wine); },
            [&] { return startupMs("wine", {theirs}, wine); });
    }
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
    QStringList arguments = app.arguments();
    if (arguments.value(1) == "--install-once" || arguments.value(1) == "--uninstall-once") {
        resetCatalogue();
        runJob(arguments.value(1) == "--install-once" ? "install" : "uninstall", arguments.value(2));
        return 0;
    }
    // Start-up lines alone, for profiling them without the installs' minutes.
    const bool startupOnly = arguments.removeAll("--startup-only") > 0;
    const QString windowsFolder = takeOption(arguments, "--windows");
    const QString otherBuild = takeOption(arguments, "--versus");
    const QString otherWindowsFolder = takeOption(arguments, "--other-windows");

    const bool payloadOnly = arguments.value(1) == "--make-payload";
    Work work;
    work.root = QDir(arguments.value(payloadOnly ? 2 : 1, "bench-work")).absolutePath();
    QDir(work.root).removeRecursively();
    QDir().mkpath(work.temporary());
    QDir().mkpath(work.extensions());
    // The start-up runs get the environment as it was; the rest works in the benchmark's own folders.
    const QProcessEnvironment desktop = QProcessEnvironment::systemEnvironment();
    qputenv("XDG_DATA_HOME", QFile::encodeName(work.root + "/data"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(work.root + "/config"));
    qputenv("TMPDIR", QFile::encodeName(work.temporary()));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (QString::fromLocal8Bit(extensionsFolderPath()) != work.extensions())
        die("the extensions folder is not the benchmark's");
    resetCatalogue();

    const QString builtIn = QStringLiteral(KESTRUNE_PAYLOAD_ZIP);
    const QString large = work.root + "/large.zip";
    const QString huge = work.root + "/huge.zip";
    if (payloadOnly) {
        const bool makeHuge = arguments.value(3) == "huge";
        makePayload(work.root, makeHuge ? huge : large, makeHuge);
        return 0;
    }
    if (!otherBuild.isEmpty()) {
        compareBuilds(work, otherBuild, windowsFolder, otherWindowsFolder, desktop);
        QDir(work.root).removeRecursively();
        return 0;
    }
    if (!startupOnly) {
        std::printf("# packing the large payload with the installer's archive tool\n");
        std::fflush(stdout);
        const qint64 largest = makePayload(work.root, large, false);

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
        auto unzip = [&](const QString& zip) {
            return [&, zip] { run(QStringLiteral("unzip -q %1 -d %2").arg(quoted(zip), quoted(work.installed()))); };
        };

        compareTimed(
            "install-builtin-vs-unzip-cp", [] { runJob("install"); }, unzipCp(builtIn), removeInstalled);
        compareTimed(
            "install-large-vs-unzip-cp", [&] { runJob("install", large); }, unzipCp(large), removeInstalled);
        compareTimed(
            "install-large-vs-unzip", [&] { runJob("install", large); }, unzip(large), removeInstalled);
        compareTimed(
            "uninstall-large-vs-rm", [] { runJob("uninstall"); }, [&] { run("rm -rf " + quoted(work.installed())); },
            [&] {
                removeInstalled();
                runJob("install", large);
            });
        removeInstalled();
        peakLine("install-large-peak-rss", large, largest, removeInstalled);

        // The source tree, the archive, the installed copy and unzip's copy of it at once.
        const qint64 free = QStorageInfo(work.root).bytesAvailable();
        if (free < kHugeFreeBytes) {
            std::printf("install-huge-vs-unzip: skipped, %.1f GB free, needs %.0f GB\n", free / 1e9,
                        kHugeFreeBytes / 1e9);
        } else {
            std::printf("# packing the huge payload with the installer's archive tool\n");
            std::fflush(stdout);
            const qint64 hugeLargest = makePayload(work.root, huge, true);
            compareTimed(
                "install-huge-vs-unzip", [&] { runJob("install", huge); }, unzip(huge), removeInstalled);
            peakLine("install-huge-peak-rss", huge, hugeLargest, removeInstalled);
            QFile::remove(huge);
        }
        std::fflush(stdout);
    }

    if (desktop.value("DISPLAY").isEmpty()) {
        std::printf("startup-vs-bare-window: skipped, no X display\n");
    } else {
        QProcessEnvironment xcb = desktop;
        xcb.insert("QT_QPA_PLATFORM", "xcb");
        compare(
            "startup-vs-bare-window", kStartupRuns, [&] { return startupMs(QStringLiteral(KESTRUNE_APP), {}, xcb); },
            [&] { return startupMs(QStringLiteral(KESTRUNE_BARE_WINDOW), {}, xcb); });
    }
    if (!windowsFolder.isEmpty()) {
        // Code page 936, as on the systems the installer is made for.
        QProcessEnvironment wine = desktop;
        wine.insert("LC_ALL", "zh_CN.UTF-8");
        const QString folder = QDir(windowsFolder).absolutePath();
        compareSizes(folder + "/kestrune.exe", folder + "/kestrune_bare_window.exe");
        compare(
            "startup-windows-vs-bare-window", kWindowsStartupRuns,
            [&] { return startupMs("wine", {folder + "/kestrune.exe"}, wine); },
            [&] { return startupMs("wine", {folder + "/kestrune_bare_window.exe"}, wine); });
    }
    QDir(work.root).removeRecursively();
    return 0;
}
