#include "worker/ainstallthread.h"

#include "catalogue/plugincatalogue.h"
#include "host/folderutils.h"
#include "resources/payload.h"
#include "worker/jobmessages.h"
#include "worker/stagedinstall.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

namespace {

QString joinPath(const QString& folder, const QString& name)
{
    return QStringLiteral("%1/%2").arg(folder, name);
}

QString extensionsFolder()
{
    return QString::fromLocal8Bit(extensionsFolderPath());
}

// A fresh folder name per run: "_Install_" and 32 lower-case hex digits.
QString newTemporaryFolder()
{
    QString id = QUuid::createUuid().toString();
    id.remove(QLatin1Char('{')).remove(QLatin1Char('}')).remove(QLatin1Char('-'));
    return QDir::tempPath() + QLatin1String("/_Install_") + id;
}

// An installed-folder name must name one folder directly inside the extensions folder; anything else
// could reach the extensions folder itself or beyond it.
bool isPlainFolderName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

void removeFolder(const QString& path)
{
    QDir dir(path);
    if (dir.exists())
        dir.removeRecursively();
}

} // namespace

AInstallThread::AInstallThread(QObject* parent)
    : ThreadFromQThread(parent)
    , m_payloadPath(payloadArchivePath())
{
}

AInstallThread::~AInstallThread() = default;

void AInstallThread::run()
{
    if (mode == kInstallMode)
        runInstall();
    else if (mode == kUninstallMode)
        runUninstall();
}

void AInstallThread::runInstall()
{
    const QString temporaryFolder = newTemporaryFolder();
    QDir().mkpath(temporaryFolder);
    emit progress(10);

    extractArchive(m_payloadPath, temporaryFolder, &m_listing);
    if (m_extractedHook)
        m_extractedHook(temporaryFolder);
    const QStringList topFolders = listSubfolders(temporaryFolder, QStringLiteral("Full"));
    if (topFolders.isEmpty()) {
        removeFolder(temporaryFolder);
        emit message(errorStatusMessage(installFilesFaultyText()));
        return;
    }

    const QString sourceRoot = topFolders.first();
    const PluginCatalogue* records = catalogue();
    const int count = records ? records->size() : 0;
    for (int i = 0; i < count; ++i) {
        QString failedPath;
        if (!installPlugin(sourceRoot, records->at(i), &failedPath)) {
            removeFolder(temporaryFolder);
            emit message(errorStatusMessage(installFailureText(failedPath)));
            return;
        }
        emit progress(90 * i / count);
    }

    removeFolder(temporaryFolder);
    emit progress(100);
}

bool AInstallThread::installPlugin(const QString& sourceRoot, const PluginRecord& record, QString* failedPath)
{
    if (!record.installSelected)
        return true;
    const QString packageName = QString::fromLocal8Bit(record.packageFolder.constData());
    if (!listSubfolders(sourceRoot, QStringLiteral("Short")).contains(packageName))
        return true;

    const QString packageFolder = joinPath(sourceRoot, packageName);
    const QString extensions = extensionsFolder();
    if (!QDir(extensions).exists() && !QDir().mkpath(extensions)) {
        *failedPath = extensions;
        return false;
    }

    // Nothing installed is touched before every extension folder of the package is staged and verified.
    StagedInstall install(extensions);
    if (!install.recover(failedPath))
        return false;
    const QString archiveFolder = joinPath(QFileInfo(sourceRoot).fileName(), packageName);
    const QStringList extensionNames = listSubfolders(packageFolder, QStringLiteral("Short"));
    for (const QString& name : extensionNames) {
        if (!install.stage(joinPath(packageFolder, name), name, m_listing, joinPath(archiveFolder, name), failedPath))
            return false;
    }
    return install.commit(failedPath);
}

void AInstallThread::runUninstall()
{
    const PluginCatalogue* records = catalogue();
    const int count = records ? records->size() : 0;
    QStringList remaining;
    for (int i = 0; i < count; ++i) {
        removePlugin(records->at(i), &remaining);
        emit progress(100 * i / count);
    }
    if (!remaining.isEmpty()) {
        emit message(errorStatusMessage(uninstallFailureText(remaining)));
        return;
    }
    emit progress(100);
}

void AInstallThread::removePlugin(const PluginRecord& record, QStringList* remaining)
{
    if (!record.uninstallSelected)
        return;
    const QString extensions = extensionsFolder();
    const QStringList names = QString::fromLocal8Bit(record.installedFolders.constData()).split(QLatin1Char(';'));
    for (const QString& name : names) {
        if (!isPlainFolderName(name))
            continue;
        const QString folder = joinPath(extensions, name);
        QDir dir(folder);
        if (dir.exists() && !dir.removeRecursively() && !remaining->contains(folder))
            *remaining << folder;
    }
}
