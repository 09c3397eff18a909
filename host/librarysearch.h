#pragma once

// Windows only. Before any other code of the process runs, the process is set to load libraries given by
// name from the system folder alone, never from the folder it was started from: users start the installer
// from their Downloads folder, where any web page can drop a file named like a system library, and the
// installer runs as administrator. The libraries the executable delay-loads come from the system folder too.
namespace platform {

// Whether that setting is in force. It needs Windows 8, or Windows 7 with the loader update KB2533623;
// without it only the current folder is taken out of the search.
bool librarySearchRestricted();

} // namespace platform
