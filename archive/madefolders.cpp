#include "archive/madefolders.h"

#include <cstddef>
#include <utility>

Outcome zip::MadeFolders::reach(const QStringList& parts, int count, bool make, const platform::HeldFolder** folder)
{
    int kept = 0;
    while (kept < count && kept < m_names.size() && m_names.at(kept) == parts.at(kept))
        ++kept;
    m_chain.resize(std::size_t(kept));
    m_ids.resize(std::size_t(kept));
    m_names = m_names.mid(0, kept);
    for (int i = kept; i < count; ++i) {
        const platform::HeldFolder& parent = i == 0 ? m_destination : m_chain.back();
        const QString& name = parts.at(i);
        const Made key{i == 0 ? 0 : m_ids.back(), name};
        int id = m_made.value(key, 0);
        if (id == 0 && !make) {
            // Not one of ours: the system says why it is missing; one put there by someone else is not used.
            const Result<platform::HeldFolder> there = parent.open(name, platform::HeldFolder::Sharing::AllowDelete);
            return there ? Failure::own(there->path(), Failure::Reason::FolderChanged) : there.failure();
        }
        Result<platform::HeldFolder> opened = id == 0
            ? parent.makeFolderHeld(name, platform::HeldFolder::Rights::Installed,
                                    platform::HeldFolder::Sharing::AllowDelete)
            : parent.open(name, platform::HeldFolder::Sharing::AllowDelete);
        if (!opened)
            return opened.failure();
        if (id == 0) {
            id = m_made.size() + 1;
            m_made.insert(key, id);
        }
        // Failures name the entry: a path kept for each level would take memory by the square of the depth.
        opened->setPath(QString());
        m_chain.push_back(std::move(*opened));
        m_ids.push_back(id);
        m_names.append(name);
    }
    *folder = count == 0 ? &m_destination : &m_chain.back();
    return Outcome::success();
}
