#include "host/platform.h"

#include <windows.h>

namespace platform {

quint32 lastSystemError()
{
    return quint32(GetLastError());
}

// From the system's message table, in the user's language (language 0: the thread's, then the user's, then the
// system's). Inserts are ignored: a message with "%1" in it is shown as it stands rather than read past its end.
QString systemErrorText(quint32 code)
{
    wchar_t* text = nullptr;
    const DWORD length
        = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, DWORD(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    const QString message = length > 0 ? QString::fromWCharArray(text, int(length)).trimmed() : QString();
    LocalFree(text);
    return message;
}

// What Windows answers when another program has a file of the tree open without sharing what was asked: a
// folder with such a file in it cannot be renamed ("access denied"), the file itself not opened for deleting.
bool mayBeHeldOpen(const Failure& failure)
{
    if (failure.reason != Failure::Reason::System)
        return false;
    switch (failure.code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
        return true;
    default:
        return false;
    }
}

bool mayBeBrief(const Failure& failure)
{
    return mayBeHeldOpen(failure) || (failure.reason == Failure::Reason::System && failure.code == ERROR_DIR_NOT_EMPTY);
}

} // namespace platform
