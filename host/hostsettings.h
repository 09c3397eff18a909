#pragma once

#include "host/failure.h"

#include <QString>
#include <QVariant>

// CSXS versions whose CEP runtime gets the debug-mode values. CEP 12 (Illustrator 29.5.1 and later)
// reads CSXS.12, so the range ends there.
constexpr int kFirstCsxsVersion = 3;
constexpr int kLastCsxsVersion = 12;

// Key path of one CSXS version's settings below a user's root key.
QString csxsKeyPath(int version, const QString& root = QStringLiteral("HKEY_CURRENT_USER"));

// Writes "LogLevel" and "PlayerDebugMode" as the string "1" into every CSXS key of the range, in
// ascending order, for the user signed in at the desktop (platform::hostSettingsRoot). Under these values the
// CEP runtime also loads unsigned extensions. Every write is made; fails, naming the first key that could not be
// written, when any of them failed. When the desktop's user cannot be told nothing is written, and the key
// named has "?" for that user's SID.
Outcome enableHostDebugMode();

// The same below the root key given ("HKEY_CURRENT_USER", "HKEY_USERS\<SID>"); an empty root is a user that
// cannot be told.
Outcome enableHostDebugModeUnder(const QString& root);

// Writes one value; the store is flushed when this returns. False when the store reports a failure.
bool writeHostSetting(QString keyPath, QString name, QVariant value);
