#include "host/platform.h"

#include <cerrno>
#include <cstring>

namespace platform {

quint32 lastSystemError()
{
    return quint32(errno);
}

// strerror_r, since jobs ask from the worker thread; the GNU form returns the text, which may be a static one.
QString systemErrorText(quint32 code)
{
    char buffer[256] = {};
    const char* text = ::strerror_r(int(code), buffer, sizeof buffer);
    return QString::fromLocal8Bit(text).trimmed();
}

// Open files block neither renaming nor deleting here.
bool mayBeHeldOpen(const Failure&)
{
    return false;
}

bool mayBeBrief(const Failure& failure)
{
    return failure.reason == Failure::Reason::System && (failure.code == ENOTEMPTY || failure.code == EBUSY);
}

std::optional<QStringList> programsHolding(const QStringList&)
{
    return std::nullopt;
}

} // namespace platform
