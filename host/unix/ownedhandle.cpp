#include "host/platform.h"

#include <unistd.h>

namespace platform {

// close's own failure is not retried: on Linux the descriptor is gone whatever it reports, and a retry could close
// one another thread has just been given.
void OwnedHandle::reset(Native handle)
{
    if (m_handle != kNone)
        ::close(int(m_handle));
    m_handle = handle;
}

bool OwnedHandle::close()
{
    return m_handle == kNone || ::close(int(release())) == 0;
}

} // namespace platform
