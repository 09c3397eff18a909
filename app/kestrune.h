#pragma once

#include "ui_kestrune.h"

#include <QMainWindow>

class AInstallThread;
class QCloseEvent;

// The installer's one window: progress bar, package table, Install and Uninstall. The jobs run on the
// window's worker thread; the window only starts them and reports what they tell it.
class Kestrune : public QMainWindow
{
    Q_OBJECT
public:
    explicit Kestrune(QWidget* parent = nullptr);

public slots:
    void ReceiveMessage(QString str);
    void ProgressStep(int val);
    void onQThreadFinished();
    void Install_Clicked();
    void UnInstall_Clicked();

protected:
    // Refused while a job runs: the worker thread must not be destroyed under a running job.
    void closeEvent(QCloseEvent* event) override;

private:
    void initPluginTable();
    void applyTableSelection();
    void showNotice(const QString& text);
    bool refuseWhileBusy(bool otherInstallers);
    bool otherInstallerBusy();

    AInstallThread* workerThread;
    Ui::KestruneClass ui;
};
