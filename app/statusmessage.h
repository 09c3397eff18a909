#pragma once

#include <QString>

#include <optional>

// Decides what the window shows for a worker status message (a JSON object with "state" and "msg"): the
// text of an information notice when "state" is "error", otherwise nothing. Never throws, whatever the
// input.
std::optional<QString> noticeForStatusMessage(const QString& message);
