// Asks WinVerifyTrust about a file's Authenticode signature, as Windows does before it runs a program, and
// prints the answer: 0x00000000 when it accepts the signature, else the error (TRUST_E_NOSIGNATURE,
// TRUST_E_BAD_DIGEST, ...). Exits 0 when it accepts the signature.
//   trust_probe FILE
#include <windows.h>

#include <shellapi.h>
#include <softpub.h>
#include <stdio.h>
#include <wintrust.h>

int main(void)
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 2) {
        fputs("usage: trust_probe FILE\n", stderr);
        return 2;
    }

    WINTRUST_FILE_INFO file = {0};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = argv[1];
    WINTRUST_DATA data = {0};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    // The test certificates name no revocation list.
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust((HWND)INVALID_HANDLE_VALUE, &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust((HWND)INVALID_HANDLE_VALUE, &action, &data);

    printf("0x%08lx\n", (unsigned long)status);
    LocalFree(argv);
    return status == ERROR_SUCCESS ? 0 : 1;
}
