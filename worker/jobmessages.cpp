#include "worker/jobmessages.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

QString errorStatusMessage(const QString& text)
{
    const QJsonObject object{{QStringLiteral("state"), QStringLiteral("error")}, {QStringLiteral("msg"), text}};
    // Compact UTF-8 JSON keeps non-ASCII characters as they are, which is what the window expects.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString installFailureText(const QString& path)
{
    return QStringLiteral("Tavrel插件安装失败!\n") + QDir::toNativeSeparators(path);
}

QString uninstallFailureText(const QStringList& remaining)
{
    QStringList lines;
    for (const QString& path : remaining)
        lines << QDir::toNativeSeparators(path);
    return QStringLiteral("Tavrel插件卸载失败!\n") + lines.join(QLatin1Char('\n'));
}

QString installFilesFaultyText()
{
    return QStringLiteral("安装文件错误!");
}

QString busyText()
{
    return QStringLiteral("安装正在执行，请等待执行完毕!");
}

QString unknownExtensionsFolderText()
{
    return QStringLiteral("%CommonProgramFiles%\\Adobe\\CEP\\extensions");
}
