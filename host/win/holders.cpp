#include "host/platform.h"
#include "host/win/winfiles.h"

#include <QDirIterator>
#include <QElapsedTimer>

#include <cwchar>
#include <vector>

namespace platform {

namespace {

    // The Restart Manager's interface as documented (rstrtmgr.dll, Windows Vista and later), declared here since
    // the library is looked up at run time.
    constexpr int kSessionKeyLength = 32; // CCH_RM_SESSION_KEY
    constexpr int kMaxAppName = 255; // CCH_RM_MAX_APP_NAME
    constexpr int kMaxServiceName = 63; // CCH_RM_MAX_SVC_NAME

    struct RmUniqueProcess
    {
        DWORD processId;
        FILETIME processStartTime;
    };

    struct RmProcessInfo
    {
        RmUniqueProcess process;
        WCHAR appName[kMaxAppName + 1];
        WCHAR serviceShortName[kMaxServiceName + 1];
        int applicationType; // RM_APP_TYPE
        ULONG appStatus;
        DWORD sessionId;
        BOOL restartable;
    };

    using RmStartSessionFunction = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
    using RmEndSessionFunction = DWORD(WINAPI*)(DWORD);
    using RmRegisterResourcesFunction = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR*, UINT, RmUniqueProcess*, UINT, LPCWSTR*);
    using RmGetListFunction = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RmProcessInfo*, DWORD*);

    // At most this many files of the tree are asked about, found within this time: a panel's tree of thousands
    // of files costs about a second in all, and a program holding any file usually holds the first ones too.
    constexpr std::size_t kMaxFiles = 2000;
    constexpr qint64 kListingBudgetMs = 500;

    template<typename Function> Function symbol(HMODULE module, const char* name)
    {
        return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }

    // Loaded on first use from the system folder alone, never from the program's folder, and kept.
    struct RestartManager
    {
        RmStartSessionFunction start = nullptr;
        RmEndSessionFunction end = nullptr;
        RmRegisterResourcesFunction registerResources = nullptr;
        RmGetListFunction getList = nullptr;

        RestartManager()
        {
            const HMODULE module = LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
            if (!module)
                return;
            start = symbol<RmStartSessionFunction>(module, "RmStartSession");
            end = symbol<RmEndSessionFunction>(module, "RmEndSession");
            registerResources = symbol<RmRegisterResourcesFunction>(module, "RmRegisterResources");
            getList = symbol<RmGetListFunction>(module, "RmGetList");
        }
        bool isLoaded() const { return start && end && registerResources && getList; }
    };

    // A session of its own, ended on every way out.
    class Session
    {
    public:
        explicit Session(const RestartManager& manager)
            : m_manager(manager)
        {
            WCHAR key[kSessionKeyLength + 1] = {};
            m_open = manager.start(&m_handle, 0, key) == ERROR_SUCCESS;
        }
        ~Session()
        {
            if (m_open)
                m_manager.end(m_handle);
        }
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;
        bool isOpen() const { return m_open; }
        DWORD handle() const { return m_handle; }

    private:
        const RestartManager& m_manager;
        DWORD m_handle = 0;
        bool m_open = false;
    };

} // namespace

std::optional<QStringList> programsHolding(const QStringList& folders)
{
    static const RestartManager manager;
    if (!manager.isLoaded())
        return std::nullopt;

    QElapsedTimer timer;
    timer.start();
    std::vector<std::wstring> files;
    for (const QString& folder : folders) {
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext() && files.size() < kMaxFiles && timer.elapsed() < kListingBudgetMs)
            files.push_back(win::nativePath(it.next()));
    }
    if (files.empty())
        return std::nullopt;
    std::vector<LPCWSTR> names;
    names.reserve(files.size());
    for (const std::wstring& file : files)
        names.push_back(file.c_str());

    Session session(manager);
    if (!session.isOpen()
        || manager.registerResources(session.handle(), UINT(names.size()), names.data(), 0, nullptr, 0, nullptr)
            != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<RmProcessInfo> holders(8);
    DWORD result = ERROR_MORE_DATA;
    UINT count = 0;
    // The list can grow between the two calls: asked again, a few times, with the size the last answer needed.
    for (int attempt = 0; attempt < 3 && result == ERROR_MORE_DATA; ++attempt) {
        UINT needed = 0;
        count = UINT(holders.size());
        DWORD reasons = 0;
        result = manager.getList(session.handle(), &needed, &count, holders.data(), &reasons);
        if (result == ERROR_MORE_DATA)
            holders.resize(std::size_t(needed) + 4);
    }
    if (result != ERROR_SUCCESS)
        return std::nullopt;

    QStringList programs;
    for (UINT i = 0; i < count && i < holders.size(); ++i) {
        const RmProcessInfo& holder = holders[i];
        if (holder.process.processId == GetCurrentProcessId())
            continue;
        // Bounded by the fields' sizes, whether or not the system ended them.
        const QString name = QString::fromWCharArray(holder.appName, int(wcsnlen(holder.appName, kMaxAppName + 1)));
        const QString service = QString::fromWCharArray(holder.serviceShortName,
                                                        int(wcsnlen(holder.serviceShortName, kMaxServiceName + 1)));
        programs << (name.trimmed().isEmpty() ? service.trimmed() : name.trimmed());
    }
    programs.removeAll(QString());
    programs.removeDuplicates();
    return programs;
}

} // namespace platform
