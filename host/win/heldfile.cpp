#include "host/platform.h"
#include "host/win/winfiles.h"

namespace platform {

using namespace win;

namespace {

    // WriteFile and ReadFile count in DWORDs: long data goes in pieces.
    constexpr qint64 kPiece = 1 << 30;

} // namespace

Outcome HeldFile::write(const char* data, qint64 size)
{
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(native(m_handle), data, DWORD(qMin(size, kPiece)), &written, nullptr))
            return lastFailure(m_path);
        if (written == 0)
            return Failure::system(m_path, ERROR_WRITE_FAULT);
        data += written;
        size -= written;
    }
    return Outcome::success();
}

Result<qint64> HeldFile::read(char* data, qint64 size)
{
    DWORD got = 0;
    if (!ReadFile(native(m_handle), data, DWORD(qMin(size, kPiece)), &got, nullptr))
        return lastFailure(m_path);
    return qint64(got);
}

Result<qint64> HeldFile::size() const
{
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(native(m_handle), &size))
        return lastFailure(m_path);
    return qint64(size.QuadPart);
}

// FILE_CREATE refuses whatever stands at the name, and a name that is only being deleted: nothing is replaced and no
// link is followed. The file takes the rights its folder passes on.
Result<HeldFile> HeldFolder::createFile(const QString& name) const
{
    if (!isOpen())
        return Failure::system(pathOf(name), ERROR_INVALID_HANDLE);
    OwnedHandle file;
    const NTSTATUS made
        = openRelative(reinterpret_cast<HANDLE>(handle()), name,
                       FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE, file, nullptr, FILE_ATTRIBUTE_NORMAL);
    if (!NT_SUCCESS(made))
        return ntFailure(pathOf(name), made);
    return HeldFile(std::move(file), pathOf(name));
}

// Shared for writing as Qt's own opens are, so that a scanner that keeps a file open for a moment does not fail the
// check. The listing's record first: Wine opens what a host's symbolic link leads to even when asked for the link
// itself.
Result<HeldFile> HeldFolder::openFile(const QString& name) const
{
    if (!isOpen())
        return Failure::system(pathOf(name), ERROR_INVALID_HANDLE);
    const HANDLE folder = reinterpret_cast<HANDLE>(handle());
    const Result<std::optional<ListedEntry>> listed = findListed(folder, name, pathOf(name));
    if (!listed)
        return listed.failure();
    if (*listed && ((*listed)->attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return Failure::own(pathOf(name), Failure::Reason::LinkInPlace);
    OwnedHandle file;
    const NTSTATUS opened
        = openRelative(folder, name, FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, file);
    if (!NT_SUCCESS(opened))
        return ntFailure(pathOf(name), opened);
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!GetFileInformationByHandleEx(native(file), FileAttributeTagInfo, &tag, sizeof(tag)))
        return lastFailure(pathOf(name));
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Failure::own(pathOf(name), Failure::Reason::LinkInPlace);
    if (GetFileType(native(file)) != FILE_TYPE_DISK)
        return Failure::own(pathOf(name), Failure::Reason::NotAFile);
    return HeldFile(std::move(file), pathOf(name));
}

} // namespace platform
