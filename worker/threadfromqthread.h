#pragma once

#include <QMutex>
#include <QThread>

// Base of the installer's worker: the two signals through which a job talks to the window.
class ThreadFromQThread : public QThread
{
    Q_OBJECT
public:
    explicit ThreadFromQThread(QObject* parent = nullptr);
    ~ThreadFromQThread() override;

signals:
    // A status message: a JSON object text with "state" and "msg".
    void message(const QString& info);
    // The running job's progress in percent.
    void progress(int present);

public slots:
    // Records a stop request. Jobs are short and never half-done on purpose, so none of them reads it.
    void stopImmediately();

private:
    QMutex m_lock;
    bool m_isCanRun;
};
