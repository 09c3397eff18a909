#pragma once

#include <QString>

// Resource path of the built-in extension archive.
QString payloadArchivePath();
