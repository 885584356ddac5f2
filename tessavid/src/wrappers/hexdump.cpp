/*
 * Formats bytes row by row, each with its hex offset, hex pairs and printable ASCII, any other
 * byte shown as a dot.
 */
#include "wrappers/hexdump.h"

QString hexDump(const QByteArray& data)
{
    QString out = QStringLiteral("Bytearrray size = %1").arg(data.size());
    for (int row = 0; row < data.size(); row += 16) {
        const QByteArray chunk = data.mid(row, 16);
        QString text;
        for (char c : chunk)
            text.append((c >= 0x20 && c < 0x7F) ? QChar::fromLatin1(c) : QChar('.'));
        // The width 47 is 16 pairs plus 15 spaces, so short rows align.
        out += QStringLiteral("\n    %1  %2  %3")
                   .arg(row, 4, 16, QChar('0'))
                   .arg(QString::fromLatin1(chunk.toHex(' ')), -47)
                   .arg(text);
    }
    return out;
}
