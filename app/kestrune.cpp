#include "app/kestrune.h"

#include "app/statusmessage.h"
#include "catalogue/plugincatalogue.h"
#include "host/folderutils.h"
#include "host/hostsettings.h"
#include "host/localtext.h"
#include "host/platform.h"
#include "worker/ainstallthread.h"
#include "worker/jobmessages.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>

Kestrune::Kestrune(QWidget* parent)
    : QMainWindow(parent)
{
    ui.setupUi(this);
    workerThread = new AInstallThread(this);
    connect(workerThread, &AInstallThread::message, this, &Kestrune::ReceiveMessage, Qt::BlockingQueuedConnection);
    connect(workerThread, &AInstallThread::progress, this, &Kestrune::ProgressStep);
    connect(workerThread, &AInstallThread::finished, this, &Kestrune::onQThreadFinished);
    ui.Install_ProgressBar->setValue(0);
    ui.Install_ProgressBar->setRange(0, 100);
    initPluginTable();
}

void Kestrune::initPluginTable()
{
    QTableWidget* table = ui.Install_SetupInfo;
    table->verticalHeader()->setVisible(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setColumnCount(2);
    table->setHorizontalHeaderLabels({QStringLiteral("版本名称"), QStringLiteral("安装|卸载")});
    table->setShowGrid(true);
    table->setStyleSheet(QStringLiteral("selection-background-color:lightblue;"));
    table->horizontalHeader()->setStyleSheet(QStringLiteral("QHeaderView::section{background:skyblue;}"));
    table->horizontalHeader()->setHighlightSections(false);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->horizontalHeader()->setStretchLastSection(true);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setRowCount(0);
    table->clearContents();

    const PluginCatalogue* records = resetCatalogue();
    for (int row = 0; row < records->size(); ++row) {
        table->insertRow(row);
        auto* item = new QTableWidgetItem;
        item->setText(fromLocalText(records->at(row).displayName));
        item->setTextAlignment(Qt::AlignCenter);
        table->setItem(row, 0, item);

        auto* checkBox = new QCheckBox;
        checkBox->setChecked(true);
        auto* cell = new QWidget;
        auto* layout = new QHBoxLayout;
        layout->addWidget(checkBox);
        layout->setAlignment(checkBox, Qt::AlignCenter);
        layout->setContentsMargins(0, 0, 10, 0);
        cell->setLayout(layout);
        table->setCellWidget(row, 1, cell);
    }

    // Wired only now, once the table is filled. The signature-string form is deliberate, unlike the typed
    // connections of the constructor: this wiring is fixed as it stands, so do not convert it.
    connect(ui.Install_PushButton, SIGNAL(clicked()), this, SLOT(Install_Clicked()));
    connect(ui.UnInstall_PushButton, SIGNAL(clicked()), this, SLOT(UnInstall_Clicked()));
}

void Kestrune::applyTableSelection()
{
    QTableWidget* table = ui.Install_SetupInfo;
    const int rows = table->rowCount();
    QStringList checkedNames;
    for (int row = 0; row < rows; ++row) {
        const QString name = table->item(row, 0)->text();
        const auto* checkBox = table->cellWidget(row, 1)->findChild<QCheckBox*>();
        if (checkBox && checkBox->checkState() == Qt::Checked)
            checkedNames << name;
    }

    // The selection calls take each flag by pointer, a null one leaving that flag as it is. The window always
    // sets both flags, so it passes the addresses of these two; the pointers are not a leftover to simplify.
    const bool off = false;
    const bool on = true;
    setAllSelections(&off, &off);
    for (const QString& name : checkedNames)
        setSelectionByName(toLocalText(name), &on, &on);
}

// Plain text: a path or a program's name that looks like markup is shown as it is.
void Kestrune::showNotice(const QString& text)
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("提示"), text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool Kestrune::refuseWhileBusy(bool otherInstallers)
{
    if (!workerThread->isRunning() && !(otherInstallers && otherInstallerBusy()))
        return false;
    showNotice(busyText());
    return true;
}

// Another installer holding the extensions folder. Only a first answer: the job itself takes the lock and
// refuses to run without it.
bool Kestrune::otherInstallerBusy()
{
    const QString extensions = fromLocalText(extensionsFolderPath());
    if (extensions.isEmpty() || !QFileInfo(extensions).isDir())
        return false;
    platform::FolderLock lock;
    const Outcome locked = lock.tryLock(extensions);
    return !locked && locked.failure().reason == Failure::Reason::LockHeld;
}

void Kestrune::Install_Clicked()
{
    if (refuseWhileBusy(true))
        return;
    ui.Install_ProgressBar->setValue(0);
    applyTableSelection();
    // Without these values the host would not load the panel: the install could not succeed.
    if (const Outcome written = enableHostDebugMode(); !written) {
        showNotice(installFailureText(written.failure()));
        return;
    }
    workerThread->mode = kInstallMode;
    workerThread->start();
}

void Kestrune::UnInstall_Clicked()
{
    if (refuseWhileBusy(true))
        return;
    ui.Install_ProgressBar->setValue(0);
    applyTableSelection();
    workerThread->mode = kUninstallMode;
    workerThread->start();
}

void Kestrune::ProgressStep(int val)
{
    // Every value is shown as it comes, also one lower than the last: an install reports 10, then 0.
    ui.Install_ProgressBar->setValue(val);
    if (val != 100)
        return;
    if (workerThread->mode == kInstallMode)
        showNotice(QStringLiteral("Tavrel插件安装完毕!"));
    else if (workerThread->mode == kUninstallMode)
        showNotice(QStringLiteral("Tavrel插件卸载完毕!"));
}

void Kestrune::onQThreadFinished() {}

void Kestrune::ReceiveMessage(QString str)
{
    if (const std::optional<QString> text = noticeForStatusMessage(str))
        showNotice(*text);
}

void Kestrune::closeEvent(QCloseEvent* event)
{
    // Another installer's job is no reason to keep this window open.
    if (refuseWhileBusy(false)) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}
