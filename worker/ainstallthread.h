#pragma once

#include "archive/ziparchive.h"
#include "catalogue/pluginrecord.h"
#include "host/failure.h"
#include "host/platform.h"
#include "worker/threadfromqthread.h"

#include <QString>
#include <QStringList>

#include <functional>

class ReservedArea;
class StagedInstall;

// The installer's worker. Each start runs the job that mode names ("install" or "uninstall") over the
// catalogue's selected records; any other mode runs nothing.
class AInstallThread : public ThreadFromQThread
{
    Q_OBJECT
public:
    explicit AInstallThread(QObject* parent = nullptr);
    ~AInstallThread() override;

    // Written by the window only while the thread is not running.
    QString mode;

    // The archive the install job unpacks; the built-in payload unless pointed elsewhere.
    void setPayloadPath(const QString& path) { m_payloadPath = path; }

    // Runs on the worker thread right after the payload has been extracted, with the temporary folder (in the
    // staging area inside the extensions folder); lets tests play a process that changes the extracted files.
    void setExtractedHook(std::function<void(const QString&)> hook) { m_extractedHook = std::move(hook); }
    // Runs on the worker thread in the middle of a swap: the installed folders are moved aside, the new ones
    // not yet moved in.
    void setMovedAsideHook(std::function<void()> hook) { m_movedAsideHook = std::move(hook); }
    // Runs on the worker thread before each staged folder is moved in (see StagedInstall::setMoveInHook).
    void setMoveInHook(std::function<void(const QString&, std::size_t)> hook) { m_moveInHook = std::move(hook); }

protected:
    void run() override;

private:
    void runInstall();
    Outcome installPlugin(const platform::HeldFolder& temporary, const QString& sourceRoot, const PluginRecord& record,
                          StagedInstall& install, bool* installed);
    void runUninstall();
    void removePlugin(const PluginRecord& record, ReservedArea& area, QList<Failure>* remaining);

    QString m_payloadPath;
    std::function<void(const QString&)> m_extractedHook;
    std::function<void()> m_movedAsideHook;
    std::function<void(const QString&, std::size_t)> m_moveInHook;
    // The payload's central directory, read by the running install job.
    ArchiveListing m_listing;
};
