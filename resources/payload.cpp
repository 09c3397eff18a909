/*
 * Returns a fixed ":/" path, which Qt's file classes resolve, not the operating system.
 */
#include "resources/payload.h"

QString payloadArchivePath()
{
    return QStringLiteral(":/File/Install.zip");
}
