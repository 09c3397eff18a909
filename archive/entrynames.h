#pragma once

// The rules for entry names: a stored name read as the archive's writer meant it, and the paths that can be
// written below the destination the same way on every platform.

#include <QString>

namespace zip {

// An entry's name as stored, with "/" separators. Decoded to its full length: a NUL inside stays there and
// is refused with the name, rather than cutting it short.
QString storedName(const char* raw, int size, bool utf8);

// Entry names as the archive's writer meant them and as the file system will resolve them: no leading dots or
// separators, and one "/" between parts, with no empty or "." part ("a//b" and "a/./b" are "a/b"), so that
// the listing names exactly the paths that extraction makes.
QString entryPath(const QString& name);

// Whether an entry path is relative and each of its parts is stored as it is on every platform.
bool isSafeRelativePath(const QString& path);

} // namespace zip
