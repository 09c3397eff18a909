#pragma once

// What the Unix files of the platform layer share: folder listings read through a descriptor and removal relative
// to an open folder.

#include "host/failure.h"

#include <QString>

#include <string>
#include <vector>

namespace platform {
namespace posix {

    struct ListedEntry
    {
        std::string name;
        bool folder; // as the listing says (d_type)
    };

    // The entries of the folder open at fd, read through a duplicate of that descriptor, so that they are those
    // of the folder held and not of whatever its path may name by now. path names the folder in the failure.
    Result<std::vector<ListedEntry>> listFolder(int fd, const QString& path);

    // Removes the entry name of the folder open at parent (AT_FDCWD: the working folder), as removeTree does;
    // path names it for the test hook and the failure.
    Outcome removeAt(int parent, const std::string& name, const QString& path);

} // namespace posix
} // namespace platform
