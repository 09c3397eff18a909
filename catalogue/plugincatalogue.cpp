#include "catalogue/plugincatalogue.h"

#include <QString>

namespace {

// Lives until the process ends, like everything the jobs may still be reading.
PluginCatalogue* g_catalogue = nullptr;

PluginRecord builtInRecord()
{
    // The name is kept in the local code page (GBK on the target systems), so it is encoded from
    // Unicode with the local codec rather than stored as fixed bytes.
    return PluginRecord(QStringLiteral("Tavrel插件").toLocal8Bit(), "Install", true, true, "TavrelPlugins8801");
}

void applyFlags(PluginRecord& record, const bool* install, const bool* uninstall)
{
    if (install)
        record.installSelected = *install;
    if (uninstall)
        record.uninstallSelected = *uninstall;
}

} // namespace

PluginCatalogue* resetCatalogue()
{
    delete g_catalogue;
    g_catalogue = nullptr;
    g_catalogue = new PluginCatalogue;
    g_catalogue->append(builtInRecord());
    return g_catalogue;
}

PluginCatalogue* catalogue()
{
    return g_catalogue;
}

void setAllSelections(const bool* install, const bool* uninstall)
{
    if (!g_catalogue)
        return;
    for (PluginRecord& record : *g_catalogue)
        applyFlags(record, install, uninstall);
}

void setSelectionByName(QByteArray name, const bool* install, const bool* uninstall)
{
    if (!g_catalogue)
        return;
    for (PluginRecord& record : *g_catalogue) {
        if (record.displayName == name)
            applyFlags(record, install, uninstall);
    }
}
