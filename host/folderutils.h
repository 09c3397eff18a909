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

// Removes whatever stands at path without ever entering a link: a link (at path or anywhere below it) is
// removed as a link and what it leads to stays untouched; a folder is emptied and removed; a file, read-only
// or not, is removed. Goes on past entries that cannot be removed. True when nothing is left at path.
bool removeTree(const QString& path);
