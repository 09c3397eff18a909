#include "app/librarysearch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QtTest>

#include <windows.h>

namespace {

// Whether the restriction was in force when the ordinary static constructors of the program ran: the
// restriction must come first, or a library loaded by one of them would still be searched for everywhere.
const bool restrictedAtStaticConstruction = platform::librarySearchRestricted();

} // namespace

class TestLibrarySearch : public QObject
{
    Q_OBJECT

private slots:
    void restrictedBeforeStaticConstructors();
    void programFolderNotSearched();
    void mitigationPolicies();
};

void TestLibrarySearch::restrictedBeforeStaticConstructors()
{
    QVERIFY(restrictedAtStaticConstruction);
    QVERIFY(platform::librarySearchRestricted());
}

// A library beside the program (and in the current folder) is not found by name, although it loads by its
// full path.
void TestLibrarySearch::programFolderNotSearched()
{
    const QString probe = QCoreApplication::applicationDirPath() + QStringLiteral("/kestrune_probe.dll");
    QVERIFY2(QFile::exists(probe), qPrintable(probe));
    QVERIFY(QDir::setCurrent(QCoreApplication::applicationDirPath()));

    HMODULE byName = LoadLibraryW(L"kestrune_probe.dll");
    const DWORD error = GetLastError();
    if (byName)
        FreeLibrary(byName);
    QVERIFY2(!byName, "kestrune_probe.dll was loaded from the program's folder");
    QCOMPARE(error, DWORD(ERROR_MOD_NOT_FOUND));

    HMODULE byPath = LoadLibraryW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(probe).utf16()));
    QVERIFY2(byPath, "the probe does not load even by its full path");
    using Probe = int (*)();
    const auto function = reinterpret_cast<Probe>(reinterpret_cast<void*>(GetProcAddress(byPath, "kestruneProbe")));
    QVERIFY(function);
    QCOMPARE(function(), 42);
    FreeLibrary(byPath);
}

// Image loads from remote shares refused and the system folder preferred, and redirection trust enforced, where
// Windows knows the policies (from Windows 10, and Windows 11 or 10 22H2).
void TestLibrarySearch::mitigationPolicies()
{
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        QSKIP("Wine keeps no mitigation policies: it accepts them and reports none");
    using GetProcessMitigationPolicyFunction = BOOL(WINAPI*)(HANDLE, PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
    const auto getPolicy = reinterpret_cast<GetProcessMitigationPolicyFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetProcessMitigationPolicy")));
    if (!getPolicy)
        QSKIP("This Windows has no mitigation policies");

    int known = 0;
    PROCESS_MITIGATION_IMAGE_LOAD_POLICY imageLoad = {};
    if (getPolicy(GetCurrentProcess(), ProcessImageLoadPolicy, &imageLoad, sizeof imageLoad)) {
        ++known;
        QVERIFY(imageLoad.NoRemoteImages);
        QVERIFY(imageLoad.PreferSystem32Images);
    }
    PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY redirectionTrust = {};
    if (getPolicy(GetCurrentProcess(), ProcessRedirectionTrustPolicy, &redirectionTrust, sizeof redirectionTrust)) {
        ++known;
        QVERIFY(redirectionTrust.EnforceRedirectionTrust);
    }
    if (known == 0)
        QSKIP("This Windows knows neither policy");
}

QTEST_GUILESS_MAIN(TestLibrarySearch)
#include "tst_librarysearch.moc"
