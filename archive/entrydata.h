#pragma once

// An entry's data: found behind its local header, then copied or inflated into its file and checked on the way.

#include "archive/zipdirectory.h"

#include "host/failure.h"
#include "host/platform.h"

#include <QtGlobal>

#include <memory>
#include <vector>

namespace zip {

class ArchiveFile;

// Read and inflate buffers, made once per extraction, as large as its largest entry needs (at most kChunk),
// and never filled ahead: most entries are small.
class Buffers
{
public:
    explicit Buffers(const std::vector<Entry>& entries);

    char* input() { return buffer(m_input, m_inputSize); }
    qint64 inputSize() const { return m_inputSize; }
    char* output() { return buffer(m_output, m_outputSize); }
    qint64 outputSize() const { return m_outputSize; }

private:
    static constexpr qint64 kChunk = 256 * 1024;

    static char* buffer(std::unique_ptr<char[]>& data, qint64 size)
    {
        if (!data)
            data.reset(new char[size_t(size)]);
        return data.get();
    }

    qint64 m_inputSize = 1;
    qint64 m_outputSize = 1;
    std::unique_ptr<char[]> m_input;
    std::unique_ptr<char[]> m_output;
};

// Goes to an entry's data, once it is seen to be one that can be unpacked (stored or deflated, not encrypted) with a
// local header where the directory says and data that ends before the next entry. Checked before the file is made,
// so that a refused entry leaves nothing behind. Where the archive cannot be read, the system's reason, for the entry.
Outcome seekData(ArchiveFile& archive, const Entry& entry);

// Writes one entry's contents from where seekData left the archive, streaming, and checks them against the
// directory as they are written: the declared size (never more is written) and the CRC-32. Fails when the entry is
// damaged, or with the system's reason, for the entry, when the archive cannot be read or the file written.
Outcome writeFile(ArchiveFile& archive, const Entry& entry, platform::HeldFile& out, Buffers& buffers);

} // namespace zip
