#pragma once

#include "catalogue/pluginrecord.h"
#include "worker/threadfromqthread.h"

#include <QString>
#include <QStringList>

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
    QString payloadPath() const { return m_payloadPath; }
    void setPayloadPath(const QString& path) { m_payloadPath = path; }

protected:
    void run() override;

private:
    void runInstall();
    bool installPlugin(const QString& sourceRoot, const PluginRecord& record, QString* failedPath);
    void runUninstall();
    void removePlugin(const PluginRecord& record, QStringList* remaining);

    QString m_payloadPath;
};
