#pragma once

// Windows only. Before any other code of the process runs, the process is set to load libraries given by
// name from the system folder alone, never from the folder it was started from: users start the installer
// from their Downloads folder, where any web page can drop a file named like a system library, and the
// installer runs as administrator. The libraries the executable delay-loads come from the system folder too.
// Where that cannot be set, or a "<program>.local" beside the program would redirect the manifest's common
// controls, the process ends there with a message box.
namespace platform {

// Whether that setting is in force. It needs Windows 8, or Windows 7 with the loader update KB2533623.
bool librarySearchRestricted();

} // namespace platform
