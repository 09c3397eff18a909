#pragma once

#include <QString>

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// Why an operation failed, and where: the path concerned and the reason. The reason is the system's error code
// where a system call refused (a Win32 code under Windows, an NTSTATUS converted to one as the system converts it;
// errno elsewhere), or one of the installer's own checks. Read where the call fails, carried up unchanged, and
// turned into text once, for the notice. There is no empty failure: one is made by system() or own() alone, so
// "no reason" can never pass for one, nor one for success.
struct Failure
{
    enum class Reason {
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
        LockHeld, // another installer holds the extensions folder's lock
        NotRestored, // a failed install could not put the previous extension back; path says where it waits
    };

    QString path;
    Reason reason;
    quint32 code;
    // What undoing the failed step could not undo, each where it is now (a previous extension that waits to be put
    // back): said in the same notice, after the failure itself.
    std::vector<Failure> alsoFailed;

    // A code of 0 is the system saying "no error" after a call that reported failure: kept as a failure, with
    // no text of the system's to give.
    static Failure system(QString path, quint32 code) { return Failure(std::move(path), Reason::System, code); }
    static Failure own(QString path, Reason reason) { return Failure(std::move(path), reason, 0); }

    // The same reason, reported for another path: the notice names the folder the user knows, the system call may
    // have failed on something inside it.
    Failure at(QString other) const
    {
        Failure moved(std::move(other), reason, code);
        moved.alsoFailed = alsoFailed;
        return moved;
    }

private:
    Failure(QString where, Reason why, quint32 systemCode)
        : path(std::move(where))
        , reason(why)
        , code(systemCode)
    {
    }
};

// What an operation that can fail returns: success, made by success() alone, or the failure with its path and
// reason. It cannot be dropped: the compiler refuses a call whose outcome nobody reads. A clean-up that may fail
// harmlessly says so with ignore(why).
class [[nodiscard]] Outcome
{
public:
    static Outcome success() { return Outcome(); }
    Outcome(Failure failure)
        : m_failure(std::move(failure))
    {
    }

    explicit operator bool() const { return !m_failure.has_value(); }
    // Only of a failed outcome.
    const Failure& failure() const { return *m_failure; }

    // The one way to leave an outcome unread. why says, in a few words, why a failure does no harm there (for
    // example: what is left waits in the staging area, and the next run removes it).
    void ignore(const char* why) const { static_cast<void>(why); }

private:
    Outcome() = default;
    std::optional<Failure> m_failure;
};

// A value, or the failure that kept it from being made: the value and its failure travel as one, in place of an
// out-parameter beside an outcome or a value that stands for failure (false, -1, a closed handle).
template<typename T> class [[nodiscard]] Result
{
    static_assert(!std::is_same_v<T, Failure>, "a failure is not a value");

public:
    Result(T value)
        : m_value(std::in_place_index<0>, std::move(value))
    {
    }
    Result(Failure failure)
        : m_value(std::in_place_index<1>, std::move(failure))
    {
    }

    explicit operator bool() const { return m_value.index() == 0; }
    // Only of a result that holds a value.
    T& value() & { return std::get<0>(m_value); }
    const T& value() const& { return std::get<0>(m_value); }
    T&& value() && { return std::get<0>(std::move(m_value)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    // Only of a failed result.
    const Failure& failure() const { return std::get<1>(m_value); }
    // The outcome alone, for a caller that needs no value.
    Outcome outcome() const { return *this ? Outcome::success() : Outcome(failure()); }

private:
    std::variant<T, Failure> m_value;
};
