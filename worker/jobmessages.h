#pragma once

#include <QString>

// Job mode strings: the worker's mode selects its job by them, and the window reads them back to choose
// its completion notice.
inline const QString kInstallMode = QStringLiteral("install");
inline const QString kUninstallMode = QStringLiteral("uninstall");

// A status message reporting an error to the user: {"state":"error","msg":text}.
QString errorStatusMessage(const QString& text);

// The failure texts the jobs report, each followed by the paths concerned, one per line.
QString installFailureText(const QString& path);
QString uninstallFailureText(const QStringList& remaining);
QString installFilesFaultyText();
// Shown when a job is asked for while another one, in this window or another installer, is at work.
QString busyText();
// Stands for the extensions folder in a failure notice when the system cannot say where Common Files is.
QString unknownExtensionsFolderText();
