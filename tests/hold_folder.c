// Holds a folder as a running host holds the panel's: open without FILE_SHARE_DELETE, so that nobody can
// rename or delete it. Prints "held" once it holds it, and lets go when its standard input ends.
//   hold_folder FOLDER
#include <windows.h>

#include <shellapi.h>
#include <stdio.h>

int main(void)
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 2) {
        fputs("usage: hold_folder FOLDER\n", stderr);
        return 2;
    }
    HANDLE folder = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (folder == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "cannot hold the folder: error %lu\n", GetLastError());
        return 1;
    }
    puts("held");
    fflush(stdout);
    while (getchar() != EOF) {}
    CloseHandle(folder);
    return 0;
}
