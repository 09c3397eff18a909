#include "host/platform.h"
#include "host/win/winfiles.h"

namespace platform {

using namespace win;

namespace {

    HANDLE handleOf(std::intptr_t handle)
    {
        return reinterpret_cast<HANDLE>(handle);
    }

    // WriteFile and ReadFile count in DWORDs: long data goes in pieces.
    constexpr qint64 kPiece = 1 << 30;

} // namespace

void HeldFile::close()
{
    if (m_handle != kNone)
        CloseHandle(handleOf(m_handle));
    m_handle = kNone;
}

Outcome HeldFile::write(const char* data, qint64 size, const QString& path)
{
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(handleOf(m_handle), data, DWORD(qMin(size, kPiece)), &written, nullptr))
            return lastFailure(path);
        if (written == 0)
            return Failure::system(path, ERROR_WRITE_FAULT);
        data += written;
        size -= written;
    }
    return {};
}

qint64 HeldFile::read(char* data, qint64 size)
{
    DWORD got = 0;
    if (!ReadFile(handleOf(m_handle), data, DWORD(qMin(size, kPiece)), &got, nullptr))
        return -1;
    return qint64(got);
}

qint64 HeldFile::size() const
{
    LARGE_INTEGER size = {};
    return GetFileSizeEx(handleOf(m_handle), &size) ? qint64(size.QuadPart) : -1;
}

// FILE_CREATE refuses whatever stands at the name, and a name that is only being deleted: nothing is replaced and no
// link is followed. The file takes the rights its folder passes on.
HeldFile HeldFolder::createFile(const QString& name) const
{
    if (!isOpen())
        return HeldFile(Failure::system(pathOf(name), ERROR_INVALID_HANDLE));
    HANDLE handle = INVALID_HANDLE_VALUE;
    const NTSTATUS made
        = openRelative(reinterpret_cast<HANDLE>(m_handle), name,
                       FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &handle, nullptr, FILE_ATTRIBUTE_NORMAL);
    if (!NT_SUCCESS(made))
        return HeldFile(ntFailure(pathOf(name), made));
    return HeldFile(reinterpret_cast<std::intptr_t>(handle));
}

// Shared for writing as Qt's own opens are, so that a scanner that keeps a file open for a moment does not fail the
// check. The listing's record first: Wine opens what a host's symbolic link leads to even when asked for the link
// itself.
HeldFile HeldFolder::openFile(const QString& name) const
{
    if (!isOpen())
        return HeldFile(Failure::system(pathOf(name), ERROR_INVALID_HANDLE));
    ListedEntry listed;
    if (findListed(reinterpret_cast<HANDLE>(m_handle), name, &listed)
        && (listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return HeldFile(Failure::own(pathOf(name), Failure::Reason::LinkInPlace));
    HANDLE handle = INVALID_HANDLE_VALUE;
    const NTSTATUS opened = openRelative(reinterpret_cast<HANDLE>(m_handle), name,
                                         FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, &handle);
    if (!NT_SUCCESS(opened))
        return HeldFile(ntFailure(pathOf(name), opened));
    HeldFile file(reinterpret_cast<std::intptr_t>(handle));
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof(tag)))
        return HeldFile(lastFailure(pathOf(name)));
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return HeldFile(Failure::own(pathOf(name), Failure::Reason::LinkInPlace));
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return HeldFile(Failure::own(pathOf(name), Failure::Reason::NotAFile));
    return file;
}

} // namespace platform
