#include "host/platform.h"
#include "host/win/winfiles.h"

#include <QSettings>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
        const OwnedHandle process = win::owned(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
        if (!process.isOpen())
            return QString();
        HANDLE token = nullptr;
        if (!OpenProcessToken(win::native(process), TOKEN_QUERY, &token))
            return QString();
        const OwnedHandle ownedToken = win::owned(token);
        return tokenUser(token);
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
        const bool opened = OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES, TRUE, &thread);
        const OwnedHandle ownedThread = win::owned(opened ? thread : nullptr);
        if (opened && LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &privilege.Privileges[0].Luid)
            && AdjustTokenPrivileges(thread, FALSE, &privilege, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS)
            user = readProcessUser(processId);
        RevertToSelf();
        return user;
    }

    QString processUser(DWORD processId)
    {
        const QString user = readProcessUser(processId);
        return user.isEmpty() ? readProcessUserWithDebugPrivilege(processId) : user;
    }

    // The user signed in to this process's session, as Remote Desktop Services names it, as a SID text; empty
    // when it names none or cannot be asked. wtsapi32 is no known library: it is loaded from System32 alone.
    QString sessionUser()
    {
        HMODULE wts = LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!wts)
            return QString();
        // As wtsapi32.h declares them.
        using QueryFunction = BOOL(WINAPI*)(HANDLE, DWORD, int, LPWSTR*, DWORD*);
        using FreeFunction = void(WINAPI*)(PVOID);
        constexpr DWORD kCurrentSession = DWORD(-1);
        constexpr int kUserName = 5;
        constexpr int kDomainName = 7;
        const auto query = reinterpret_cast<QueryFunction>(
            reinterpret_cast<void*>(GetProcAddress(wts, "WTSQuerySessionInformationW")));
        const auto release
            = reinterpret_cast<FreeFunction>(reinterpret_cast<void*>(GetProcAddress(wts, "WTSFreeMemory")));
        QString names[2];
        for (int i = 0; query && release && i < 2; ++i) {
            LPWSTR text = nullptr;
            DWORD size = 0;
            if (query(nullptr, kCurrentSession, i == 0 ? kUserName : kDomainName, &text, &size) && text) {
                names[i] = QString::fromWCharArray(text);
                release(text);
            }
        }
        FreeLibrary(wts);
        if (names[0].isEmpty())
            return QString();
        const std::wstring account
            = (names[1].isEmpty() ? names[0] : names[1] + QLatin1Char('\\') + names[0]).toStdWString();
        std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
        DWORD sidSize = DWORD(sid.size());
        std::vector<wchar_t> domain(256);
        DWORD domainSize = DWORD(domain.size());
        SID_NAME_USE use = SidTypeUnknown;
        wchar_t* text = nullptr;
        // A user named but not found is still someone: the name stands for them, and matches no SID.
        if (!LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use)
            || !ConvertSidToStringSidW(sid.data(), &text))
            return QString::fromStdWString(account);
        const QString user = QString::fromWCharArray(text);
        LocalFree(text);
        return user;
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
    if (!shell)
        users.sessionUser = sessionUser();
    return users;
}

std::unique_ptr<QSettings> openHostSettings(const QString& keyPath)
{
    return std::make_unique<QSettings>(keyPath, QSettings::NativeFormat);
}

} // namespace platform
