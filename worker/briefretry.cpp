#include "worker/briefretry.h"

#include "host/platform.h"

#include <QThread>

Outcome retryWhileBrief(const std::function<Outcome()>& step)
{
    constexpr unsigned long kFirstWait = 10;
    constexpr unsigned long kLongestWait = 320;
    constexpr unsigned long kBudget = 1900;
    unsigned long waited = 0;
    for (unsigned long wait = kFirstWait;; wait = qMin(wait * 2, kLongestWait)) {
        const Outcome done = step();
        if (done || !platform::mayBeBrief(done.failure()) || waited >= kBudget)
            return done;
        QThread::msleep(wait);
        waited += wait;
    }
}
