// Plays the desktop's shell under Wine, which runs none: makes a window of its own the shell window, writes
// "ready" to the file given once it is, and keeps it until the process is ended. The installer then finds the
// desktop's user by the owner of this process, as it finds the owner of Explorer under Windows.
//   shell_window READY_FILE

#include <windows.h>

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc < 2)
        return 2;
    // Not in the headers: an export of user32 that only shells call.
    using SetShellWindow = BOOL(WINAPI*)(HWND);
    const auto setShellWindow = reinterpret_cast<SetShellWindow>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32"), "SetShellWindow")));
    const HWND window = CreateWindowExW(0, L"STATIC", L"shell", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    // What went wrong goes to standard error, for the end-to-end run to show.
    if (!setShellWindow || !window) {
        std::fprintf(stderr, "no window, or no SetShellWindow: error %lu\n", GetLastError());
        return 1;
    }
    if (!setShellWindow(window) || GetShellWindow() != window) {
        std::fprintf(stderr, "SetShellWindow refused (error %lu); the shell window is %p\n", GetLastError(),
                     static_cast<void*>(GetShellWindow()));
        return 1;
    }
    FILE* ready = std::fopen(argv[1], "w");
    if (!ready) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    std::fputs("ready\n", ready);
    std::fclose(ready);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
    return 0;
}
