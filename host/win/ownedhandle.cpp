#include "host/platform.h"

#include <windows.h>

namespace platform {

// Some calls give INVALID_HANDLE_VALUE for none, others null: neither is closed.
void OwnedHandle::reset(Native handle)
{
    if (m_handle != kNone && m_handle != 0)
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = handle == 0 ? kNone : handle;
}

bool OwnedHandle::close()
{
    const Native handle = release();
    return handle == kNone || handle == 0 || CloseHandle(reinterpret_cast<HANDLE>(handle));
}

} // namespace platform
