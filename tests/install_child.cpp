// Runs one install job (or, with INSTALL_CHILD_MODE=uninstall, one uninstall job) in a process of its own,
// for the tests that limit or kill the job's process, play a second installer or give the job an environment
// of its own.
//   install_child PAYLOAD [FILE_SIZE_LIMIT]   (the limit outside Windows only)
// Prints "progress N" for each progress value and "notice TEXT" (line breaks as "|") for each status
// message that would show a notice.
// With INSTALL_CHILD_STOP_AT set, the job stops for good at that phase, prints "stopped PHASE" and waits to
// be killed:
//   temporary-folder  the temporary folder is made in the staging area, nothing is unpacked yet
//   unpacked          the payload is unpacked, nothing checked or swapped yet
//   moved-aside       the installed extension is moved aside, the new one not yet moved in
//   installed         the new extension is in place; the temporary folder and the lock are not yet let go
// With INSTALL_CHILD_QUIT_AT=moved-aside, the application is told to quit at that phase, while the job waits until
// the event loop has returned ("left the event loop"); the worker is then destroyed with its job still running, as
// when anything ends an application during an Install.

#include "app/statusmessage.h"
#include "catalogue/plugincatalogue.h"
#include "worker/ainstallthread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <atomic>
#include <cstdio>
#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif

namespace {

[[noreturn]] void stopHere(const QString& phase)
{
    std::printf("stopped %s\n", qPrintable(phase));
    std::fflush(stdout);
    for (;;)
        QThread::sleep(60);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
#ifdef Q_OS_UNIX
    if (argc > 2) {
        // Writes beyond the limit fail with EFBIG instead of ending the process.
        const rlim_t limit = std::strtoull(argv[2], nullptr, 10);
        const rlimit fileSize{limit, limit};
        std::signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
            return 3;
    }
#endif
    const QString stopAt = qEnvironmentVariable("INSTALL_CHILD_STOP_AT");

    resetCatalogue();
    // Made first, so that it still takes the job's signals while the worker's destruction waits for the job.
    QObject context;
    AInstallThread thread;
    thread.setPayloadPath(QString::fromLocal8Bit(argv[1]));
    QObject::connect(
        &thread, &AInstallThread::progress, &context,
        [&stopAt](int value) {
            std::printf("progress %d\n", value);
            std::fflush(stdout);
            // 10 comes once the temporary folder is made; 0 after the one record of the catalogue is installed.
            if ((value == 10 && stopAt == QLatin1String("temporary-folder"))
                || (value == 0 && stopAt == QLatin1String("installed")))
                stopHere(stopAt);
        },
        Qt::DirectConnection);
    QObject::connect(
        &thread, &AInstallThread::message, &context,
        [](const QString& message) {
            const QString text = noticeForStatusMessage(message).value_or(QStringLiteral("<none>"));
            std::printf("notice %s\n", qPrintable(QString(text).replace(QLatin1Char('\n'), QLatin1Char('|'))));
            std::fflush(stdout);
        },
        Qt::DirectConnection);
    if (stopAt == QLatin1String("unpacked"))
        thread.setExtractedHook([&stopAt](const QString&) { stopHere(stopAt); });
    if (stopAt == QLatin1String("moved-aside"))
        thread.setMovedAsideHook([&stopAt] { stopHere(stopAt); });
    thread.mode = qEnvironmentVariable("INSTALL_CHILD_MODE", QStringLiteral("install"));
    if (qEnvironmentVariable("INSTALL_CHILD_QUIT_AT") == QLatin1String("moved-aside")) {
        static std::atomic<bool> left{false};
        thread.setMovedAsideHook([&app] {
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
            for (QDeadlineTimer deadline(60000); !left && !deadline.hasExpired();)
                QThread::msleep(5);
        });
        thread.start();
        app.exec();
        std::printf("left the event loop\n");
        std::fflush(stdout);
        left = true;
        return 0;
    }
    thread.start();
    thread.wait();
    return 0;
}
