#pragma once

#include "host/failure.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Job mode strings: the worker's mode selects its job by them, and the window reads them back to choose
// its completion notice.
inline const QString kInstallMode = QStringLiteral("install");
inline const QString kUninstallMode = QStringLiteral("uninstall");

// A status message reporting an error to the user: {"state":"error","msg":text}.
QString errorStatusMessage(const QString& text);

// Why, as the user reads it: the system's own text for a system error, a sentence of ours for our checks.
QString reasonText(const Failure& failure);

// The line that asks the user to close the programs holding the files: named when the system names them,
// else Illustrator, the usual holder.
QString holdersText(const std::optional<QStringList>& programs);

// The failure notices of the jobs: the first line, then each path concerned with its reason (an uninstall
// names at most kMaxListedFailures, then how many more), then, when the reason is one that open files cause,
// the holders' line.
constexpr int kMaxListedFailures = 10;
QString installFailureText(const Failure& failure);
QString uninstallFailureText(const QList<Failure>& failures);
// The payload cannot be read or unpacked: its entry concerned, where there is one, and the reason.
QString installFilesFaultyText(const Failure& failure);
// Shown when a job is asked for while another one, in this window or another installer, is at work.
QString busyText();
// Stands for the extensions folder in a failure notice when the system cannot say where Common Files is.
QString unknownExtensionsFolderText();
