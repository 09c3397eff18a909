#pragma once

#include <QString>
#include <QStringList>

// The CEP extensions folder of this machine, in the local 8-bit code page, NUL-terminated. Built on the
// first call and kept for the whole process; every call returns the same pointer.
const char* extensionsFolderPath();

// The subfolders of path, sorted by name (case-sensitive), hidden ones left out. Mode "Short" gives bare
// names; any other mode gives the listed path, "/" and the name.
QStringList listSubfolders(QString path, QString mode);

// Copies the tree below source into target, merging with what is there. target's parent must exist.
// Returns false at the first entry that could not be copied. Hidden entries are not copied.
bool copyFolder(const QString& source, const QString& target, bool overwrite);
