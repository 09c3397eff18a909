// Fuzz target for the handling of worker status messages: whatever text arrives, the window's decision
// (a notice with which text, or none) must come without a crash, a leak or an escaping exception.

#include "app/statusmessage.h"

#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // One-time set-up inside Qt (the locale's codec) is not a leak of the code under test.
    noticeForStatusMessage(QStringLiteral("{\"state\":\"error\",\"msg\":\"提示\"}"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString message = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    if (const std::optional<QString> notice = noticeForStatusMessage(message))
        (void)notice->size();
    return 0;
}
