#include "worker/jobmessages.h"

#include "host/platform.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace {

// A notice stays readable however many programs hold files, and whatever their names.
constexpr int kMaxNamedPrograms = 5;
constexpr int kMaxProgramNameLength = 60;

// Notices are joined with newlines, so a line break inside a system text or program name would
// pass for a new line of the notice.
QString oneLine(QString text)
{
    text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.simplified();
}

QString programName(const QString& name)
{
    const QString line = oneLine(name);
    // The ellipsis counts towards the limit: a name of 61 characters keeps its first 59 and ends
    // at 60 in all.
    return line.size() <= kMaxProgramNameLength ? line : line.left(kMaxProgramNameLength - 1) + QChar(0x2026);
}

// The path line and the reason line of one failure, then those of what undoing it could not undo.
QStringList failureLines(const Failure& failure)
{
    QStringList lines;
    if (!failure.path.isEmpty())
        lines << QDir::toNativeSeparators(failure.path);
    lines << reasonText(failure);
    for (const Failure& also : failure.alsoFailed)
        lines << failureLines(also);
    return lines;
}

// The holders' line, when any failure is one that open files cause; asked of the system once, for all such paths.
QStringList holdersLines(const QList<Failure>& failures)
{
    QStringList held;
    for (const Failure& failure : failures) {
        if (platform::mayBeHeldOpen(failure) && !failure.path.isEmpty())
            held << failure.path;
    }
    // Without a path to ask about, the system is not queried and the notice gets no such line.
    if (held.isEmpty())
        return {};
    held.removeDuplicates();
    return {holdersText(platform::programsHolding(held))};
}

} // namespace

QString errorStatusMessage(const QString& text)
{
    const QJsonObject object{{QStringLiteral("state"), QStringLiteral("error")}, {QStringLiteral("msg"), text}};
    // Compact UTF-8 JSON keeps non-ASCII characters as they are, which is what the window expects.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString reasonText(const Failure& failure)
{
    switch (failure.reason) {
    case Failure::Reason::System:
        if (failure.code != 0) {
            const QString text = oneLine(platform::systemErrorText(failure.code));
            if (!text.isEmpty())
                return text;
        }
        return QStringLiteral("系统没有说明原因。");
    case Failure::Reason::LinkInPlace:
        return QStringLiteral("这里是一个链接，安装程序只在真正的文件夹中操作。");
    case Failure::Reason::NotAFolder:
        return QStringLiteral("这里应当是一个文件夹，现在却是别的东西。");
    case Failure::Reason::NotAFile:
        return QStringLiteral("这里应当是一个文件，现在却是别的东西。");
    case Failure::Reason::FolderChanged:
        return QStringLiteral("安装程序工作期间，这个文件夹被移动或替换了。");
    case Failure::Reason::AlteredFile:
        return QStringLiteral("解压出的文件与安装包中的不一致。");
    case Failure::Reason::DamagedArchive:
        return QStringLiteral("安装包已损坏，无法解压。");
    case Failure::Reason::UnknownFolder:
        return QStringLiteral("系统没有给出公用文件（Common Files）文件夹的位置。");
    case Failure::Reason::UnknownUser:
        return QStringLiteral("无法确定桌面上登录的用户，设置没有写入。");
    case Failure::Reason::SettingNotWritten:
        return QStringLiteral("这项设置无法写入。");
    case Failure::Reason::LockHeld:
        return QStringLiteral("另一个安装程序正在使用这个文件夹。");
    case Failure::Reason::NotRestored: {
        const QString text = QStringLiteral("原来安装的插件未能放回原处，现暂存于此；再次运行安装程序时会将它放回。");
        const QString why = failure.code != 0 ? oneLine(platform::systemErrorText(failure.code)) : QString();
        return why.isEmpty() ? text : text + QLatin1Char(' ') + why;
    }
    }
    return QString();
}

QString holdersText(const std::optional<QStringList>& programs)
{
    QStringList names;
    if (programs) {
        for (const QString& program : *programs) {
            const QString name = programName(program);
            // Compared after shortening, so programs whose names look the same in the notice are
            // named and counted once.
            if (!name.isEmpty() && !names.contains(name))
                names << name;
        }
    }
    // A failed query and one that found nobody end alike, in general advice.
    if (names.isEmpty())
        return QStringLiteral("文件可能正被其他程序使用，请关闭 Illustrator 后再试一次。");
    QString named = QStringList(names.mid(0, kMaxNamedPrograms)).join(QStringLiteral("、"));
    // The number is the total, not the rest: with 7 names, five are listed and the text says 7.
    if (names.size() > kMaxNamedPrograms)
        named += QStringLiteral("等 %1 个程序").arg(names.size());
    return QStringLiteral("以下程序正在使用这些文件：%1。请关闭它们后再试一次。").arg(named);
}

// Asks which programs hold the path, so the install job calls it only after closing its own
// handles and releasing its lock.
QString installFailureText(const Failure& failure)
{
    return (QStringList(QStringLiteral("Tavrel插件安装失败!")) + failureLines(failure) + holdersLines({failure}))
        .join(QLatin1Char('\n'));
}

QString uninstallFailureText(const QList<Failure>& failures)
{
    QStringList lines(QStringLiteral("Tavrel插件卸载失败!"));
    for (const Failure& failure : failures.mid(0, kMaxListedFailures))
        lines << failureLines(failure);
    if (failures.size() > kMaxListedFailures)
        lines << QStringLiteral("另有 %1 个路径未能删除。").arg(failures.size() - kMaxListedFailures);
    // Takes the whole list, so holders of paths beyond the listed ones are named too.
    lines << holdersLines(failures);
    return lines.join(QLatin1Char('\n'));
}

QString installFilesFaultyText(const Failure& failure)
{
    // With an empty path, as for an archive without folders, the notice is just heading and
    // reason.
    return (QStringList(QStringLiteral("安装文件错误!")) + failureLines(failure)).join(QLatin1Char('\n'));
}

QString busyText()
{
    return QStringLiteral("安装正在执行，请等待执行完毕!");
}

QString unknownExtensionsFolderText()
{
    // Stands in the path line when the real folder is unknown; the variable is shown unexpanded.
    return QStringLiteral("%CommonProgramFiles%\\Adobe\\CEP\\extensions");
}
