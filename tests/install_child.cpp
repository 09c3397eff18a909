// Runs one install job in a process of its own, for the tests that limit or kill the job's process or
// play a second installer.
//   install_child PAYLOAD [FILE_SIZE_LIMIT]   (the limit outside Windows only)
// Prints "progress N" for each progress value and "notice TEXT" (line breaks as "|") for each status
// message that would show a notice.

#include "app/statusmessage.h"
#include "catalogue/plugincatalogue.h"
#include "worker/ainstallthread.h"

#include <QCoreApplication>

#include <cstdio>
#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif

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

    resetCatalogue();
    AInstallThread thread;
    thread.setPayloadPath(QString::fromLocal8Bit(argv[1]));
    QObject context;
    QObject::connect(
        &thread, &AInstallThread::progress, &context,
        [](int value) {
            std::printf("progress %d\n", value);
            std::fflush(stdout);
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
    thread.mode = QStringLiteral("install");
    thread.start();
    thread.wait();
    return 0;
}
