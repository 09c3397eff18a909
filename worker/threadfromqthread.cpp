/*
 * Keeps a worker thread's run flag, set at construction and cleared under a mutex on a stop
 * request.
 */
#include "worker/threadfromqthread.h"

#include <QDebug>
#include <QMutexLocker>

ThreadFromQThread::ThreadFromQThread(QObject* parent)
    : QThread(parent)
    , m_isCanRun(true)
{
}

ThreadFromQThread::~ThreadFromQThread()
{
    qDebug() << "ThreadFromQThread::~ThreadFromQThread()";
}

void ThreadFromQThread::stopImmediately()
{
    // Held until return; the call does not wait for the thread to finish.
    QMutexLocker locker(&m_lock);
    m_isCanRun = false;
}
