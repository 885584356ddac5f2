#pragma once

#include "cp866codec.h"

#include <QByteArray>
#include <QString>
#include <QTextCodec>

namespace pellan {

/// Text as the storage module's code page 866 bytes (Latin-1 when the codec is missing).
inline QByteArray encodeCp866(const QString &text)
{
    QTextCodec *codec = cp866Codec();
    return codec ? codec->fromUnicode(text) : text.toLatin1();
}

/// Code page 866 bytes of the storage module as text (Latin-1 when the codec is missing).
inline QString decodeCp866(const QByteArray &bytes)
{
    QTextCodec *codec = cp866Codec();
    return codec ? codec->toUnicode(bytes) : QString::fromLatin1(bytes);
}

/// Latin-1 text of bytes, ending at the first zero byte.
inline QString latin1UpToZero(const QByteArray &bytes)
{
    const int zero = bytes.indexOf('\0');
    return QString::fromLatin1(zero < 0 ? bytes : bytes.left(zero));
}

} // namespace pellan
