/*
 * Decodes the identity bytes of a board without touching the hardware: callers pass in bytes
 * already read. parseLocator() says where the record lies, parseRecord() turns the bytes found
 * there into a serial and a verdict, and makeKey() joins model and serial into one string. The
 * functions keep no state between calls.
 */
#include "wrappers/boardidentity.h"

#include "keychecksum.h"

#include <QtEndian>

namespace boardidentity {

quint8 crc8(const QByteArray& data)
{
    // Each entry is the effect of eight shifts on one byte: 01h moves up to 80h in seven steps,
    // and the eighth pushes the bit out and leaves 31h, so table[1] is 31h. Empty data returns the
    // initial FFh.
    quint8 table[256];
    for (int i = 0; i < 256; ++i) {
        quint8 c = static_cast<quint8>(i);
        for (int b = 0; b < 8; ++b)
            c = (c & 0x80) ? static_cast<quint8>((c << 1) ^ 0x31) : static_cast<quint8>(c << 1);
        table[i] = c;
    }
    quint8 crc = 0xFF;
    for (char ch : data)
        crc = table[crc ^ static_cast<quint8>(ch)];
    return crc;
}

Locator parseLocator(const QByteArray& bytes)
{
    Locator loc;
    if (bytes.size() != LOCATOR_SIZE)
        return loc;
    if (crc8(bytes.left(3)) != static_cast<quint8>(bytes.at(3)))
        return loc;
    const quint16 address = qFromBigEndian<quint16>(bytes.constData());
    const quint16 length = static_cast<quint8>(bytes.at(2));
    if (static_cast<int>(address) + length > 4095)
        return loc;
    loc.address = address;
    loc.length = length;
    loc.fromLocator = true;
    return loc;
}

RecordState parseRecord(const QByteArray& bytes, qint64& serial)
{
    serial = 0;
    if (bytes.isEmpty() || bytes.count(char(0xFF)) == bytes.size())
        return RecordState::NoRecord;
    qint32 check = 0;
    if (bytes.size() == SHORT_FORM) {
        serial = static_cast<qint64>(qFromBigEndian<quint32>(bytes.constData()));
        check = qFromBigEndian<qint32>(bytes.constData() + 4);
    } else if (bytes.size() == LONG_FORM) {
        serial = qFromBigEndian<qint64>(bytes.constData());
        check = qFromBigEndian<qint32>(bytes.constData() + 8);
    } else {
        return RecordState::BadForm;
    }
    if (serial == 0)
        return RecordState::NoRecord;
    // On BadCheck the serial stays filled in with the value that was read, so only the returned
    // state tells whether it may be used.
    if (static_cast<quint32>(check) != keyChecksum(static_cast<quint64>(serial)))
        return RecordState::BadCheck;
    return RecordState::Genuine;
}

QString makeKey(quint16 model, qint64 serial)
{
    // Model 5 with serial 1234 gives "5##1234".
    return QStringLiteral("%1##%2").arg(model).arg(serial);
}

} // namespace boardidentity
