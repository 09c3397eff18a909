#pragma once

// Entry names that Windows takes for the same name.

#include "archive/zipdirectory.h"

#include <vector>

namespace zip {

// Marks every entry that names a path an earlier entry has already named, exactly or only under Windows'
// case rule. Each part of a path is compared, so that a folder "A/" and a file "a/g" meet as well: Windows
// would put "a/g" into "A"; a part is spelled as the first entry that reached it spelled it.
void markRepeatedNames(std::vector<Entry>& entries);

} // namespace zip
