#include "host/librarysearch.h"

#include <windows.h>

#include <delayimp.h>

#include <cwchar>

namespace {

bool restricted = false;

// The earliest priority a program may use: this runs before main and before the static constructors of
// ordinary priority, so before anything of the program or Qt loads a library by name. (A few of Qt's own
// constructors share this priority and may run first; they load nothing.) SetDefaultDllDirectories is looked
// up, so that a Windows without it still starts.
__attribute__((constructor(101))) void restrictLibrarySearch()
{
    using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
    const auto setDefaultDllDirectories = reinterpret_cast<SetDefaultDllDirectoriesFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    if (setDefaultDllDirectories && setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32))
        restricted = true;
    else
        SetDllDirectoryW(L"");
}

// Loads a delay-loaded library (one Windows does not serve from its known libraries) from the system folder.
// Returning nothing lets the delay-load helper try the ordinary search: limited to the system folder by the
// setting above where it is in force, but not on a Windows 7 without it. That happens only if the system folder
// lacks the library, and every library delay-loaded here ships with every Windows the program runs on.
FARPROC WINAPI loadFromSystemFolder(unsigned notification, PDelayLoadInfo info)
{
    if (notification != dliNotePreLoadLibrary)
        return nullptr;
    wchar_t name[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, info->szDll, -1, name, MAX_PATH) == 0)
        return nullptr;
    HMODULE library = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library) {
        // Windows without LOAD_LIBRARY_SEARCH_SYSTEM32: the full path, and the library's own dependencies
        // searched from its folder first.
        wchar_t path[MAX_PATH];
        const UINT length = GetSystemDirectoryW(path, MAX_PATH);
        if (length > 0 && length + 1 + wcslen(name) < MAX_PATH) {
            wcscat(path, L"\\");
            wcscat(path, name);
            library = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        }
    }
    return reinterpret_cast<FARPROC>(library);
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
