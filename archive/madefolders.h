#pragma once

#include "host/failure.h"
#include "host/platform.h"

#include <QHash>
#include <QPair>
#include <QString>
#include <QStringList>

#include <vector>

namespace zip {

// The folders an extraction makes, each made relative to its parent and reached only through the destination
// held: what stands in the destination before or besides them is never entered or written to. The folders of the
// entry last reached stay open, so that the next entry in the same folder (directory order keeps them together)
// reaches it without opening its parents again.
class MadeFolders
{
public:
    explicit MadeFolders(const platform::HeldFolder& destination)
        : m_destination(destination)
    {
    }

    // The folder of the first count parts, held. With make, it and its missing parents are made; else it must be
    // one made before. Fails, with the system's reason, where a folder cannot be made (anything standing at its
    // name is refused) or opened.
    Outcome reach(const QStringList& parts, int count, bool make, const platform::HeldFolder** folder);

private:
    // A folder made, by its parent's number (0: the destination) and its name: memory in proportion to the names'
    // bytes, however deep the folders go.
    using Made = QPair<int, QString>;
    const platform::HeldFolder& m_destination;
    std::vector<platform::HeldFolder> m_chain; // the folders of m_names' first 1, 2, ... parts
    std::vector<int> m_ids; // their numbers
    QStringList m_names;
    QHash<Made, int> m_made;
};

} // namespace zip
