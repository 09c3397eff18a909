#pragma once

#include <QString>

#include <utility>

// Why an operation failed, and where: the path concerned and the reason. The reason is the system's error code
// where a system call refused (a Win32 code under Windows, an NTSTATUS converted to one as the system converts it;
// errno elsewhere), or one of the installer's own checks. Read where the call fails, carried up unchanged, and
// turned into text once, for the notice.
struct Failure
{
    enum class Reason {
        None,
        System, // code holds the system's error
        LinkInPlace, // a link stands where a folder must be
        NotAFolder, // something other than a folder stands where one must be
        NotAFile, // something other than a plain file stands where one must be
        FolderChanged, // a folder held is no longer the one under its name
        AlteredFile, // an unpacked file differs from the archive
        DamagedArchive, // the archive cannot be read or unpacked as it declares
        UnknownFolder, // the system does not say where Common Files is
        UnknownUser, // the user signed in at the desktop cannot be told
        SettingNotWritten, // the settings store refused a value, without a code of the system's
    };

    QString path;
    Reason reason = Reason::None;
    quint32 code = 0;

    static Failure system(QString path, quint32 code) { return {std::move(path), Reason::System, code}; }
    static Failure own(QString path, Reason reason) { return {std::move(path), reason, 0}; }

    bool isFailure() const { return reason != Reason::None; }
    // The same reason, reported for another path: the notice names the folder the user knows, the system call may
    // have failed on something inside it.
    Failure at(QString other) const { return {std::move(other), reason, code}; }
};

// What an operation that can fail returns: success, or the failure with its path and reason.
class Outcome
{
public:
    Outcome() = default;
    Outcome(Failure failure)
        : m_failure(std::move(failure))
    {
    }

    explicit operator bool() const { return !m_failure.isFailure(); }
    const Failure& failure() const { return m_failure; }

private:
    Failure m_failure;
};
