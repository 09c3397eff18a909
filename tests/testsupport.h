#pragma once

// Helpers shared by the tests: files, trees, zip archives, notices and privileges.

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <QtZlib/zlib.h>
#include <windows.h>
#else
#include <zlib.h>
#endif

#include "archive/ziparchive.h"
#include "host/folderutils.h"
#include "host/localtext.h"
#include "host/platform.h"
#include "resources/payload.h"

// Verifies that an outcome or result is a success, and names the failure when it is not.
#define VERIFY_SUCCEEDS(expression)                                                                                    \
    do {                                                                                                               \
        const auto& verified_ = (expression);                                                                          \
        QVERIFY2(bool(verified_), qPrintable(testsupport::describe(verified_)));                                       \
    } while (false)

// Verifies that a step done through another program was done, and says what was seen when it was not.
#define VERIFY_DONE(expression)                                                                                        \
    do {                                                                                                               \
        const testsupport::Done done_ = (expression);                                                                  \
        QVERIFY2(done_, qPrintable(done_.seen));                                                                       \
    } while (false)

namespace testsupport {

// The system's own text for an error code, asked of the system itself: its message table under Windows, strerror
// elsewhere.
inline QString systemText(quint32 code)
{
#ifdef Q_OS_WIN
    wchar_t* text = nullptr;
    const DWORD length
        = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, DWORD(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    const QString message = QString::fromWCharArray(text, int(length)).trimmed();
    LocalFree(text);
    return message;
#else
    return QString::fromLocal8Bit(std::strerror(int(code))).trimmed();
#endif
}

// What a failure says, for a test's message: its path, its reason and the system's code and text.
inline QString describe(const Failure& failure)
{
    QString text = QStringLiteral("%1: reason %2").arg(failure.path).arg(int(failure.reason));
    if (failure.code != 0)
        text += QStringLiteral(", code %1 (%2)").arg(failure.code).arg(systemText(failure.code));
    for (const Failure& also : failure.alsoFailed)
        text += QStringLiteral("; also ") + describe(also);
    return text;
}
inline QString describe(const Outcome& outcome)
{
    return outcome ? QStringLiteral("success") : describe(outcome.failure());
}
template<typename T> QString describe(const Result<T>& result)
{
    return describe(result.outcome());
}

#ifdef Q_OS_WIN
// A handle a test opened, owned so that it closes itself on every way out of the test.
inline platform::OwnedHandle owned(HANDLE handle)
{
    return platform::OwnedHandle(reinterpret_cast<platform::OwnedHandle::Native>(handle));
}
#endif

// The folder at path held open, or a closed one (which the test then finds not open) when it cannot be.
inline platform::HeldFolder holdPath(const QString& path)
{
    Result<platform::HeldFolder> held = platform::HeldFolder::openPath(path);
    return held ? std::move(*held) : platform::HeldFolder();
}

// The one extension folder of the built-in catalogue and payload.
inline constexpr char kExtensionName[] = "TavrelPlugins8801";

// Points the settings store, the temporary folder and (outside Windows) the extensions folder into home, and
// returns the extensions folder, or nothing when it is not where it should be. Under Windows the extensions
// folder is the shell's, inside the throwaway Wine prefix that the Windows tests run in. Call before
// anything asks for the extensions folder.
inline QString isolateFolders(const QString& home)
{
    qputenv("XDG_DATA_HOME", QFile::encodeName(home + "/data"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + "/config"));
    QDir(home).mkpath("tmp");
    const QByteArray temporary = QFile::encodeName(QDir::toNativeSeparators(home + "/tmp"));
    qputenv("TMPDIR", temporary);
    qputenv("TMP", temporary);
    qputenv("TEMP", temporary);
    const QString extensions = fromLocalText(extensionsFolderPath());
#ifndef Q_OS_WIN
    if (extensions != home + "/data/Adobe/CEP/extensions")
        return QString();
#endif
    return extensions;
}

#ifdef Q_OS_WIN
// The host's path of a Windows path, when running under Wine; empty elsewhere.
inline QString wineUnixPath(const QString& path)
{
    using UnixName = char*(__cdecl*)(const wchar_t*);
    const auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (!unixName)
        return QString();
    char* name = unixName(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()));
    if (!name)
        return QString();
    const QString result = QString::fromUtf8(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}
#endif

inline bool underWine()
{
#ifdef Q_OS_WIN
    return !wineUnixPath(QStringLiteral("C:/")).isEmpty();
#else
    return false;
#endif
}

inline bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Deadlines for what a test waits for, generous for a busy machine: a program started under Wine there can take
// most of a minute before it runs its first line.
inline constexpr int kDeadline = 120000;

// A step of a test's set-up done through another program: whether it was done and, when not, what was seen.
struct Done
{
    bool ok = false;
    QString seen;
    explicit operator bool() const { return ok; }
};

#ifdef Q_OS_WIN
// Runs a command of the host (a program and its arguments, as the host's shell finds them) under Wine and waits for
// its end. Wine never signals the end of a host process, so the host's shell runs the command and then puts its
// status in a marker file, which appears whole (renamed into place): the wait is for that file.
inline Done runOnHost(const QStringList& command)
{
    QTemporaryDir markers;
    if (!markers.isValid())
        return {false, QStringLiteral("no folder for the host's marker: ") + markers.errorString()};
    const QString marker = markers.filePath(QStringLiteral("status"));
    const QString shown = command.join(QLatin1Char(' '));
    QStringList arguments{QStringLiteral("-c"),
                          QStringLiteral("\"$@\" >\"$0.out\" 2>&1; echo $? >\"$0.new\" && mv \"$0.new\" \"$0\""),
                          wineUnixPath(marker)};
    arguments += command;
    if (!QProcess::startDetached(QStringLiteral("Z:\\bin\\sh"), arguments))
        return {false, QStringLiteral("the host's sh could not be started for: ") + shown};
    for (QDeadlineTimer deadline(kDeadline); !QFileInfo::exists(marker); QThread::msleep(10)) {
        if (deadline.hasExpired()) {
            const QString output = QFileInfo::exists(marker + ".out")
                ? QStringLiteral("it wrote \"%1\"").arg(QString::fromLocal8Bit(readFile(marker + ".out")))
                : QStringLiteral("it had not started");
            return {false,
                    QStringLiteral("the host's \"%1\" did not end within %2 s; %3")
                        .arg(shown)
                        .arg(kDeadline / 1000)
                        .arg(output)};
        }
    }
    const QByteArray status = readFile(marker).trimmed();
    if (status != "0")
        return {
            false,
            QStringLiteral("the host's \"%1\" ended with status %2 and wrote \"%3\"")
                .arg(shown, QString::fromLatin1(status), QString::fromLocal8Bit(readFile(marker + ".out")).trimmed())};
    return {true, {}};
}
#endif

// Makes a symbolic link at link that leads to target (which must exist). Wine's CreateSymbolicLink does
// nothing, so there the host's ln makes one, which Wine shows as a reparse point (but cannot remove).
inline Done makeLink(const QString& target, const QString& link)
{
#ifdef Q_OS_WIN
    if (!underWine()) {
        if (CreateSymbolicLinkW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(link).utf16()),
                                reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(target).utf16()),
                                QFileInfo(target).isDir() ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0))
            return {true, {}};
        return {false, QStringLiteral("CreateSymbolicLink failed with code %1").arg(GetLastError())};
    }
    const QFileInfo at(link);
    Done made = runOnHost({"ln", "-s", wineUnixPath(target), wineUnixPath(at.path()) + "/" + at.fileName()});
    if (made && !platform::isLink(link))
        made = {false, QStringLiteral("the host's ln ended, but no link stands at ") + link};
#else
    Done made{QFile::link(target, link), QStringLiteral("no link could be made at ") + link};
#endif
    return made;
}

// Removes a test's tree. Under Wine by the host's rm, since Wine cannot remove the links that tests make there
// and Qt would walk into them.
inline Done removeTestTree(const QString& path)
{
#ifdef Q_OS_WIN
    if (underWine()) {
        Done removed = runOnHost({"rm", "-rf", wineUnixPath(path)});
        if (removed && (QFileInfo::exists(path) || platform::isLink(path)))
            removed = {false, QStringLiteral("the host's rm ended, but something still stands at ") + path};
        return removed;
    }
#endif
    // A link itself goes, not what it leads to.
    if (platform::isLink(path) ? QFile::remove(path) || QDir().rmdir(path) : QDir(path).removeRecursively())
        return {true, {}};
    return {false, QStringLiteral("not everything below %1 could be removed").arg(path)};
}

// A program a test starts: whatever way the test leaves, it is killed if it still runs and waited for, and when a
// wait gives up, seen() says what it had done.
class TestProcess : public QProcess
{
public:
    TestProcess() = default;
    ~TestProcess() override { end(); }
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    void end()
    {
        if (state() == NotRunning)
            return;
        kill();
        waitForFinished(kDeadline);
    }

    // Waits for its end; false when it has not ended by the deadline.
    bool finishes(int deadline = kDeadline) { return waitForFinished(deadline); }

    // Reads its standard output until a whole line equal to line; false when it ends or the deadline passes
    // first. What it read before stays in seen().
    bool says(const QByteArray& line, int deadline = kDeadline)
    {
        for (QDeadlineTimer timer(deadline);;) {
            while (canReadLine()) {
                const QByteArray read = readLine();
                m_lines += read;
                if (read.trimmed() == line)
                    return true;
            }
            if (timer.hasExpired() || (!waitForReadyRead(int(timer.remainingTime())) && !canReadLine()))
                return false;
        }
    }

    // What it has done so far: started or not, its end, the lines says() read and what waits to be read.
    QString seen()
    {
        QString text = QStringLiteral("%1 %2: ").arg(program(), arguments().join(QLatin1Char(' ')));
        if (state() != NotRunning)
            text += QStringLiteral("still running");
        else if (error() == FailedToStart)
            text += QStringLiteral("not started (%1)").arg(errorString());
        else
            text += QStringLiteral("ended, %1 %2").arg(exitStatus() == NormalExit ? "code" : "crash").arg(exitCode());
        const QByteArray output = m_lines + peek(16384);
        setReadChannel(StandardError);
        const QByteArray errors = peek(16384);
        setReadChannel(StandardOutput);
        return text
            + QStringLiteral("; output \"%1\"; errors \"%2\"")
                  .arg(QString::fromLocal8Bit(output), QString::fromLocal8Bit(errors));
    }

private:
    QByteArray m_lines;
};

// Hidden as the platform sees it: a dot name is enough outside Windows.
inline bool makeHidden(const QString& path)
{
#ifdef Q_OS_WIN
    return SetFileAttributesW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()),
                              FILE_ATTRIBUTE_HIDDEN);
#else
    return QFileInfo(path).fileName().startsWith('.');
#endif
}

// Shows a window and waits until it is on screen. The minimal platform never exposes a window, but its
// widgets take events all the same.
inline bool showWindow(QWidget& window)
{
    window.show();
    if (QGuiApplication::platformName() == QLatin1String("minimal")) {
        QCoreApplication::processEvents();
        return window.isVisible();
    }
    return QTest::qWaitForWindowExposed(&window, kDeadline);
}

// Relative paths of every folder ("/" at the end) and file below root, hidden ones included, with each
// file's bytes. The installer's empty lock file, which stays under Windows, is left out.
inline QMap<QString, QByteArray> snapshot(const QString& root)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileName() == QLatin1String(platform::FolderLock::kLockFile))
            continue;
        const QString relative = QDir(root).relativeFilePath(it.filePath());
        if (it.fileInfo().isDir())
            entries.insert(relative + "/", QByteArray());
        else
            entries.insert(relative, readFile(it.filePath()));
    }
    return entries;
}

// What an install of the archive must put in place: the tree of the extension folder name below the
// archive's "Install/Install/", as extraction gives it. Empty when the archive cannot be extracted.
inline QMap<QString, QByteArray> extensionTree(const QString& archive, const QString& name)
{
    QTemporaryDir unpacked;
    if (!unpacked.isValid() || !extractArchive(archive, unpacked.path()))
        return {};
    return snapshot(unpacked.filePath("Install/Install/" + name));
}

// What the fixture of a test that installs holds: its own home (see isolateFolders), the extensions folder
// in it, and the tree that an install of the built-in payload must put there.
class InstallFolders
{
protected:
    // For initTestCase, once m_home is set up: empty when everything is in place, else what is not.
    QString isolate()
    {
        m_extensions = isolateFolders(m_home.path());
        if (m_extensions.isEmpty())
            return QStringLiteral("the extensions folder is not inside the test's home");
        m_payloadExtension = extensionTree(payloadArchivePath(), kExtensionName);
        if (!m_payloadExtension.contains(QStringLiteral("CSXS/manifest.xml")))
            return QStringLiteral("the built-in payload cannot be unpacked");
        return QString();
    }

    QString extensions() const { return m_extensions; }
    QString installed() const { return m_extensions + QLatin1Char('/') + QLatin1String(kExtensionName); }

    QTemporaryDir m_home;
    QString m_extensions;
    QMap<QString, QByteArray> m_payloadExtension;
};

// Writes a zip archive as common tools do: names ending in "/" become folder entries (Unix mode 0755), the
// others files (0644), deflated where that makes them smaller; names beyond ASCII are flagged as UTF-8.
inline bool writeZip(const QString& path, const QList<QPair<QString, QByteArray>>& entries)
{
    auto put16 = [](QByteArray& out, quint16 value) { out.append(char(value & 0xff)).append(char(value >> 8)); };
    auto put32 = [&](QByteArray& out, quint32 value) {
        put16(out, quint16(value & 0xffff));
        put16(out, quint16(value >> 16));
    };
    QByteArray zip;
    QByteArray directory;
    for (const auto& entry : entries) {
        const bool folder = entry.first.endsWith('/');
        const QByteArray name = entry.first.toUtf8();
        const QByteArray& data = entry.second;
        const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
        QByteArray stored = data;
        quint16 method = 0;
        if (!folder && !data.isEmpty()) {
            z_stream stream = {};
            QByteArray packed(int(deflateBound(&stream, uLong(data.size()))) + 64, Qt::Uninitialized);
            if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                return false;
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
            stream.avail_in = uInt(data.size());
            stream.next_out = reinterpret_cast<Bytef*>(packed.data());
            stream.avail_out = uInt(packed.size());
            const int result = deflate(&stream, Z_FINISH);
            packed.resize(int(stream.total_out));
            deflateEnd(&stream);
            if (result != Z_STREAM_END)
                return false;
            if (packed.size() < data.size()) {
                stored = packed;
                method = 8;
            }
        }
        const bool ascii = std::all_of(name.cbegin(), name.cend(), [](char c) { return uchar(c) < 0x80; });
        const quint16 flags = ascii ? 0 : 0x0800;
        const quint32 offset = quint32(zip.size());
        put32(zip, 0x04034b50);
        put16(zip, 20);
        put16(zip, flags);
        put16(zip, method);
        put32(zip, 0); // DOS time and date: none
        put32(zip, crc);
        put32(zip, quint32(stored.size()));
        put32(zip, quint32(data.size()));
        put16(zip, quint16(name.size()));
        put16(zip, 0);
        zip.append(name).append(stored);

        put32(directory, 0x02014b50);
        put16(directory, quint16(3 << 8 | 20)); // made on Unix: the mode below counts
        put16(directory, 20);
        put16(directory, flags);
        put16(directory, method);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, quint32(stored.size()));
        put32(directory, quint32(data.size()));
        put16(directory, quint16(name.size()));
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, folder ? (040755u << 16 | 0x10) : 0100644u << 16);
        put32(directory, offset);
        directory.append(name);
    }
    const quint32 directoryOffset = quint32(zip.size());
    zip.append(directory);
    put32(zip, 0x06054b50);
    put32(zip, 0);
    put16(zip, quint16(entries.size()));
    put16(zip, quint16(entries.size()));
    put32(zip, quint32(directory.size()));
    put32(zip, directoryOffset);
    put16(zip, 0);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(zip) == zip.size() && file.flush();
}

struct Notice
{
    QString title;
    QString text;
    int buttons;
    // Plain text: a path or a program's name that looks like markup is shown as it is.
    Qt::TextFormat format = Qt::PlainText;
    bool operator==(const Notice& other) const
    {
        return title == other.title && text == other.text && buttons == other.buttons && format == other.format;
    }
};

// Answers every modal message box with OK and records what it showed, so no test blocks on a box.
// An optional hook runs once, on the first box, while that box is still open (to act during a notice).
class NoticeCloser : public QObject
{
public:
    explicit NoticeCloser(std::function<void()> hook = {})
        : m_hook(std::move(hook))
    {
        connect(&m_timer, &QTimer::timeout, this, &NoticeCloser::tick);
        m_timer.start(10);
    }

    QList<Notice> notices;

private:
    void tick()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        if (m_hook) {
            // The hook may open a box of its own; it runs from its own timer so this one keeps ticking.
            QTimer::singleShot(0, box, std::exchange(m_hook, {}));
            return;
        }
        notices << Notice{box->windowTitle(), box->text(), int(box->buttons().size()), box->textFormat()};
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

    QTimer m_timer;
    std::function<void()> m_hook;
};

inline Notice notice(const QString& text)
{
    return Notice{QStringLiteral("提示"), text, 1};
}

// Drops root's privileges for its lifetime, so that file permissions are enforced on a test's own
// read-only folders even when the tests run as root. Does nothing for an ordinary user.
class Unprivileged
{
public:
    Unprivileged()
    {
#ifdef Q_OS_UNIX
        if (geteuid() == 0) {
            m_dropped = setegid(65534) == 0 && seteuid(65534) == 0;
        }
#endif
    }
    ~Unprivileged()
    {
#ifdef Q_OS_UNIX
        if (m_dropped) {
            [[maybe_unused]] int restored = seteuid(0);
            restored = setegid(0);
        }
#endif
    }
    Unprivileged(const Unprivileged&) = delete;
    Unprivileged& operator=(const Unprivileged&) = delete;

private:
    bool m_dropped = false;
};

// Plays another installer at work on folder: holds its lock, from a thread of its own, until destroyed.
class LockHolder
{
public:
    explicit LockHolder(const QString& folder)
    {
        std::future<bool> result = m_result.get_future();
        m_thread = std::thread([this, folder] {
            platform::FolderLock lock;
            m_result.set_value(bool(lock.tryLock(folder)));
            m_done.get_future().wait();
        });
        m_locked = result.get();
    }
    ~LockHolder()
    {
        m_done.set_value();
        m_thread.join();
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool isLocked() const { return m_locked; }

private:
    std::promise<bool> m_result;
    std::promise<void> m_done;
    std::thread m_thread;
    bool m_locked = false;
};

// A folder that a failed install made is gone again; under Windows it may keep the lock file alone, where the
// system cannot delete the file's name at once (Wine, Windows before 10), and so the folder with it.
inline bool madeFolderRemoved(const QString& folder)
{
#ifdef Q_OS_WIN
    const QStringList left
        = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (left == QStringList(platform::FolderLock::kLockFile))
        return true;
#endif
    return !QFileInfo::exists(folder);
}

} // namespace testsupport

inline char* toString(const testsupport::Notice& notice)
{
    return QTest::toString(QStringLiteral("[%1] %2 (%3 buttons)").arg(notice.title, notice.text).arg(notice.buttons));
}
