#include "app/librarysearch.h"

#include <windows.h>

#include <delayimp.h>

#include <string>

namespace {

bool restricted = false;

// Ends the process with a message box that the system shows on the desktop (MB_SERVICE_NOTIFICATION), not a
// window of this process: a window here would load the common controls through the manifest, which is what a
// .local folder redirects, and on a Windows without the search limit a theme library from the program's folder.
[[noreturn]] void refuseToStart(const std::wstring& text)
{
    MessageBoxW(nullptr, text.c_str(), L"提示", MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_SERVICE_NOTIFICATION);
    ExitProcess(1);
}

// "<the executable's path>.local": a file or folder of that name makes Windows take the libraries of the
// manifest's side-by-side assemblies (the common controls) from that folder first, whatever the search limit.
std::wstring dotLocalPath()
{
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], DWORD(path.size()));
    if (length == 0 || length >= path.size())
        return std::wstring();
    path.resize(length);
    return path + L".local";
}

// Whether anything has the name; a name whose look-up fails otherwise than "not there" counts as there.
bool mayExist(const std::wstring& path)
{
    // The extended form, so that a long path beside a long program path is looked up as the loader would.
    std::wstring extended = path;
    if (path.compare(0, 4, L"\\\\?\\") != 0)
        extended = path.compare(0, 2, L"\\\\") == 0 ? L"\\\\?\\UNC\\" + path.substr(2) : L"\\\\?\\" + path;
    if (GetFileAttributesW(extended.c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

// Defence in depth where Windows knows the policies (image load from Windows 10, redirection trust from Windows 11
// and 10 22H2); a Windows that does not answers "not supported" or "invalid parameter", and runs without them.
void setMitigationPolicies()
{
    using SetProcessMitigationPolicyFunction = BOOL(WINAPI*)(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
    const auto setPolicy = reinterpret_cast<SetProcessMitigationPolicyFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetProcessMitigationPolicy")));
    if (!setPolicy)
        return;
    PROCESS_MITIGATION_IMAGE_LOAD_POLICY imageLoad = {};
    imageLoad.NoRemoteImages = 1;
    imageLoad.PreferSystem32Images = 1;
    setPolicy(ProcessImageLoadPolicy, &imageLoad, sizeof imageLoad);
    PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY redirectionTrust = {};
    redirectionTrust.EnforceRedirectionTrust = 1;
    setPolicy(ProcessRedirectionTrustPolicy, &redirectionTrust, sizeof redirectionTrust);
}

// The earliest priority a program may use: this runs before main and before the static constructors of
// ordinary priority, so before anything of the program or Qt loads a library by name. (A few of Qt's own
// constructors share this priority and may run first; they load nothing.) The executable imports only known
// libraries, so nothing before this has loaded the common controls. SetDefaultDllDirectories is looked up: a
// Windows 7 without it (and without the update KB2533623) is told why the program does not start, rather
// than searching the program's folder.
__attribute__((constructor(101))) void guardStart()
{
    using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
    const auto setDefaultDllDirectories = reinterpret_cast<SetDefaultDllDirectoriesFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    restricted = setDefaultDllDirectories && setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    setMitigationPolicies();

    const std::wstring dotLocal = dotLocalPath();
    if (dotLocal.empty() || mayExist(dotLocal)) {
        refuseToStart(L"安装程序无法启动!\n下面的文件或文件夹会让 Windows 从中加载系统组件，请删除它后再运行:\n"
                      + (dotLocal.empty() ? std::wstring(L"kestrune.exe.local") : dotLocal));
    }
    if (!restricted) {
        refuseToStart(L"安装程序无法启动!\n这个 Windows 不能只从系统文件夹加载组件，请先安装 Windows 更新 "
                      L"KB2533623。");
    }
}

// Loads a delay-loaded library (one Windows does not serve from its known libraries) from the system folder.
// The program runs only where the search limit is in force, so returning nothing, when the system folder
// lacks the library, leaves the delay-load helper a search of the system folder alone.
FARPROC WINAPI loadFromSystemFolder(unsigned notification, PDelayLoadInfo info)
{
    if (notification != dliNotePreLoadLibrary)
        return nullptr;
    wchar_t name[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, info->szDll, -1, name, MAX_PATH) == 0)
        return nullptr;
    return reinterpret_cast<FARPROC>(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

} // namespace

// Declared extern "C" by delayimp.h; this definition replaces the runtime library's empty one.
PfnDliHook __pfnDliNotifyHook2 = loadFromSystemFolder;

namespace platform {

bool librarySearchRestricted()
{
    return restricted;
}

} // namespace platform
