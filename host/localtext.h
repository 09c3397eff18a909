#pragma once

#include <QByteArray>
#include <QString>

// The program's 8-bit strings (catalogue fields, the extensions folder path, status messages) are in the
// system's local code page and end at the first NUL, as C strings do: whatever follows a NUL is dropped, in
// both directions. Keep the cut: QString::toLocal8Bit() alone would carry a NUL and what follows it into a
// catalogue name or a status message.

inline QString fromLocalText(const char* text)
{
    return QString::fromLocal8Bit(text);
}

inline QString fromLocalText(const QByteArray& text)
{
    return QString::fromLocal8Bit(text.constData());
}

inline QByteArray toLocalText(const QString& text)
{
    return QByteArray(text.toLocal8Bit().constData());
}
