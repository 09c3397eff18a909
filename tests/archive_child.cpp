// Extracts one archive in a process of its own whose address space is limited, for the tests of the reader's
// memory (Linux only):
//   archive_child ARCHIVE DESTINATION MEBIBYTES
// The reader gets MEBIBYTES beyond what the process has mapped when it starts. Prints three lines: "extracted"
// or "failed", the number of entries listed, and the first 20 characters of the entry that failed.

#include "archive/ziparchive.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The bytes of address space the process has mapped, or -1.
long long mappedBytes()
{
    long long pages = -1;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lld", &pages) != 1)
            pages = -1;
        std::fclose(statm);
    }
    return pages < 0 ? -1 : pages * sysconf(_SC_PAGESIZE);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    const long long mapped = mappedBytes();
    if (mapped < 0)
        return 3;
    const rlim_t limit = rlim_t(mapped) + (rlim_t(std::strtoull(argv[3], nullptr, 10)) << 20);
    const rlimit addressSpace{limit, limit};
    if (setrlimit(RLIMIT_AS, &addressSpace) != 0)
        return 3;
    ArchiveListing listing;
    const Outcome extracted
        = extractArchive(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), &listing);
    std::printf("%s\n%d\n%s\n", extracted ? "extracted" : "failed", listing.size(),
                qPrintable(extracted ? QString() : extracted.failure().path.left(20)));
    return 0;
}
