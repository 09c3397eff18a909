#include "app/statusmessage.h"

#include "host/localtext.h"

#include <json/json.h>

#include <exception>
#include <string>

namespace {

// Strings cross between Qt and JSON as local 8-bit text, cut at the first NUL.
QString fromJsonText(const std::string& text)
{
    return fromLocalText(text.c_str());
}

QString noticeText(const Json::Value& msg)
{
    if (msg.isNull())
        return QString();
    if (msg.isString())
        return fromJsonText(msg.asString());
    // A number, boolean, array or object is shown as its JSON text.
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return fromJsonText(Json::writeString(writer, msg));
}

} // namespace

std::optional<QString> noticeForStatusMessage(const QString& message)
{
    const QByteArray local = toLocalText(message);
    const char* begin = local.constData();
    const char* end = begin + local.size();

    try {
        Json::Value root;
        Json::Reader reader;
        if (!reader.parse(begin, end, root, true) || !root.isObject())
            return std::nullopt;
        const Json::Value& state = root["state"];
        if (!state.isString() || fromJsonText(state.asString()) != QLatin1String("error"))
            return std::nullopt;
        return noticeText(root["msg"]);
    } catch (const std::exception&) {
        // The reader throws on input nested too deeply; such input is not a status message.
        return std::nullopt;
    }
}
