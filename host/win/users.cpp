#include "host/platform.h"

#include <QSettings>

#include <cstdint>
#include <memory>

#include <windows.h>

#include <sddl.h>

namespace platform {

namespace {

    // The SID of the token's user as text, empty when it cannot be read.
    QString tokenUser(HANDLE token)
    {
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        if (size == 0)
            return QString();
        std::unique_ptr<std::uint64_t[]> buffer(new std::uint64_t[size / sizeof(std::uint64_t) + 1]);
        wchar_t* text = nullptr;
        if (!GetTokenInformation(token, TokenUser, buffer.get(), size, &size)
            || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text))
            return QString();
        const QString sid = QString::fromWCharArray(text);
        LocalFree(text);
        return sid;
    }

    // The user of a process, empty when its token cannot be read.
    QString readProcessUser(DWORD processId)
    {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
        if (!process)
            return QString();
        HANDLE token = nullptr;
        const bool opened = OpenProcessToken(process, TOKEN_QUERY, &token);
        CloseHandle(process);
        if (!opened)
            return QString();
        const QString user = tokenUser(token);
        CloseHandle(token);
        return user;
    }

    // Opening another account's process, and its token, may need the debug privilege, which an elevated
    // administrator holds but has not enabled. It is enabled on a copy of our token for this thread alone, and
    // dropped with it.
    QString readProcessUserWithDebugPrivilege(DWORD processId)
    {
        if (!ImpersonateSelf(SecurityImpersonation))
            return QString();
        QString user;
        HANDLE thread = nullptr;
        TOKEN_PRIVILEGES privilege = {};
        privilege.PrivilegeCount = 1;
        privilege.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES, TRUE, &thread)
            && LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &privilege.Privileges[0].Luid)
            && AdjustTokenPrivileges(thread, FALSE, &privilege, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS)
            user = readProcessUser(processId);
        if (thread)
            CloseHandle(thread);
        RevertToSelf();
        return user;
    }

    QString processUser(DWORD processId)
    {
        const QString user = readProcessUser(processId);
        return user.isEmpty() ? readProcessUserWithDebugPrivilege(processId) : user;
    }

} // namespace

// The shell window belongs to the desktop's user: started from that desktop, the installer acts for them.
SettingsUsers settingsUsers()
{
    SettingsUsers users;
    users.ownUser = processUser(GetCurrentProcessId());
    const HWND shell = GetShellWindow();
    users.shellPresent = shell != nullptr;
    DWORD processId = 0;
    if (shell && GetWindowThreadProcessId(shell, &processId) && processId != 0)
        users.shellUser = processUser(processId);
    return users;
}

std::unique_ptr<QSettings> openHostSettings(const QString& keyPath)
{
    return std::make_unique<QSettings>(keyPath, QSettings::NativeFormat);
}

} // namespace platform
