#pragma once

#include "catalogue/pluginrecord.h"

#include <QVector>

using PluginCatalogue = QVector<PluginRecord>;

// Replaces the process-wide catalogue by a fresh one holding the built-in record. Pointers into the
// previous catalogue are invalid afterwards.
PluginCatalogue* resetCatalogue();

// The live catalogue, or null before the first resetCatalogue().
PluginCatalogue* catalogue();

// A null flag pointer leaves that flag as it is.
void setAllSelections(const bool* install, const bool* uninstall);

// Updates every record whose displayName equals name byte for byte.
void setSelectionByName(QByteArray name, const bool* install, const bool* uninstall);
