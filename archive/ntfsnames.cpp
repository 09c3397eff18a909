#include "archive/ntfsnames.h"

#include "archive/ziparchive.h"

#include "host/platform.h"

#include <QHash>
#include <QStringView>
#include <QVarLengthArray>

using namespace zip;

namespace {

// Where the part of path that begins at from ends.
qsizetype partEnd(QStringView path, qsizetype from)
{
    const qsizetype slash = path.indexOf(QLatin1Char('/'), from);
    return slash < 0 ? path.size() : slash;
}

// The paths form a tree of parts in which a run of parts without a branch is one node, a span of the path of
// the entry that brought it: the tree has at most two nodes per entry however many parts the names have, and
// each name is walked once.
class RepeatedNames
{
public:
    explicit RepeatedNames(std::vector<Entry>& entries)
        : m_entries(entries)
        , m_seed(uint(qGlobalQHashSeed()))
    {
        m_nodes.push_back(Node{-1, -1, 0, 0, -1, false});
    }

    void mark()
    {
        for (size_t index = 0; index < m_entries.size(); ++index) {
            Entry& entry = m_entries[index];
            // Hidden entries are never written: they hold no name on disk.
            if (entry.path.isEmpty() || hasHiddenPart(entry.path))
                continue;
            int node = 0;
            entry.repeated = !walk(int(index), node) || m_nodes[size_t(node)].named;
            if (!entry.repeated)
                m_nodes[size_t(node)].named = true;
        }
    }

private:
    struct Node
    {
        int parent;
        int entry; // whose path holds the span
        int from; // where the span's first part begins
        int to; // where its last part ends
        int next; // another node under the same key, or -1
        bool named; // an entry has this path, beyond being below it
    };

    QStringView pathOf(const Node& node) const { return QStringView(m_entries[size_t(node.entry)].path); }

    QStringView firstPart(const Node& node) const
    {
        const QStringView path = pathOf(node);
        return path.mid(node.from, partEnd(path, node.from) - node.from);
    }

    // The parent node and the seeded hash of the uppercased part.
    quint64 key(int parent, QStringView part)
    {
        m_upper.resize(int(part.size()));
        for (qsizetype i = 0; i < part.size(); ++i)
            m_upper[int(i)] = part.at(i).toUpper();
        return quint64(uint(parent)) << 32 | qHash(QStringView(m_upper.constData(), m_upper.size()), m_seed);
    }

    int child(int parent, QStringView part, quint64 key) const
    {
        int found = m_lastByKey.value(key, -1);
        while (found >= 0
               && (m_nodes[size_t(found)].parent != parent
                   || !platform::sameNtfsName(firstPart(m_nodes[size_t(found)]), part)))
            found = m_nodes[size_t(found)].next;
        return found;
    }

    int add(const Node& node, quint64 key)
    {
        m_nodes.push_back(node);
        const int made = int(m_nodes.size()) - 1;
        m_nodes.back().next = m_lastByKey.value(key, -1);
        m_lastByKey.insert(key, made);
        return made;
    }

    // Cuts the span of node before the part that begins at at: a new node takes the parts ahead of it and the
    // node's place under its parent, and the node goes below the new one.
    int split(int node, int at)
    {
        const Node old = m_nodes[size_t(node)];
        const quint64 oldKey = key(old.parent, firstPart(old));
        m_nodes.push_back(Node{old.parent, old.entry, old.from, at - 1, old.next, false});
        const int made = int(m_nodes.size()) - 1;
        auto last = m_lastByKey.find(oldKey);
        if (*last == node) {
            *last = made;
        } else {
            int before = *last;
            while (m_nodes[size_t(before)].next != node)
                before = m_nodes[size_t(before)].next;
            m_nodes[size_t(before)].next = made;
        }
        Node& moved = m_nodes[size_t(node)];
        moved.parent = made;
        moved.from = at;
        const quint64 newKey = key(made, firstPart(moved));
        m_nodes[size_t(node)].next = m_lastByKey.value(newKey, -1);
        m_lastByKey.insert(newKey, node);
        return made;
    }

    // Follows the path of entry index down the tree, adding what it lacks; node ends at the path's node. False
    // when a part is spelled otherwise than where the tree already has it.
    bool walk(int index, int& node)
    {
        const QStringView path(m_entries[size_t(index)].path);
        const int size = int(path.size());
        int from = 0;
        while (from < size) {
            int to = int(partEnd(path, from));
            const quint64 partKey = key(node, path.mid(from, to - from));
            const int next = child(node, path.mid(from, to - from), partKey);
            if (next < 0) {
                node = add(Node{node, index, from, size, -1, false}, partKey);
                return true;
            }
            // Along the span of next, part by part; the first part matches but for case.
            int at = m_nodes[size_t(next)].from;
            for (;;) {
                const Node span = m_nodes[size_t(next)];
                const QStringView spanPath = pathOf(span);
                const int spanTo = int(partEnd(spanPath, at));
                const QStringView spelled = spanPath.mid(at, spanTo - at);
                const QStringView part = path.mid(from, to - from);
                if (!platform::sameNtfsName(spelled, part)) {
                    const int branch = split(next, at);
                    node = add(Node{branch, index, from, size, -1, false}, key(branch, part));
                    return true;
                }
                if (spelled != part)
                    return false;
                if (spanTo == span.to) {
                    node = next;
                    from = to + 1;
                    break;
                }
                at = spanTo + 1;
                if (to == size) {
                    node = split(next, at);
                    return true;
                }
                from = to + 1;
                to = int(partEnd(path, from));
            }
        }
        return true;
    }

    std::vector<Entry>& m_entries;
    const uint m_seed;
    std::vector<Node> m_nodes;
    // To the last node made under each key; the others under it follow through next.
    QHash<quint64, int> m_lastByKey;
    QVarLengthArray<QChar, 256> m_upper;
};

} // namespace

void zip::markRepeatedNames(std::vector<Entry>& entries)
{
    RepeatedNames(entries).mark();
}
