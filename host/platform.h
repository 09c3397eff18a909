#pragma once

#include <QString>

#include <cstddef>
#include <memory>

class QSettings;

// What the host integration needs from the operating system. One implementation per platform:
// platform_win.cpp talks to the Windows shell and registry, platform_unix.cpp stands in for them
// with the user's XDG folders.
namespace platform {

// Writes the CEP extensions folder, NUL-terminated and in the local 8-bit code page, into buf
// (size bytes, zero-filled by the caller). The text is truncated to fit.
void writeExtensionsFolderPath(char* buf, std::size_t size);

// The path as the folder listing opens it. Windows turns '/' into '\'; elsewhere '\' is an ordinary
// character in file names, so nothing is converted.
QString listingPath(QString path);

// Copies one file to a new file at target, with the source's permissions. Never replaces an existing
// target: fails when one is there.
bool copyFile(const QString& source, const QString& target);

// Whether the platform hides an entry of this name from folder listings by default: a dot name outside
// Windows. (Under Windows hiding is an attribute, which extracted files never carry.)
bool isHiddenName(const QString& name);

// The settings store behind a full key path such as "HKEY_CURRENT_USER\Software\Adobe\CSXS.3".
std::unique_ptr<QSettings> openHostSettings(const QString& keyPath);

} // namespace platform
