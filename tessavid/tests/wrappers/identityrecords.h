#pragma once

// Board identity records as they stand in the EEPROM, for the tests of the
// hardware layer: the 8-byte short and 12-byte long serial records (serial
// and check value, big-endian) and the locator that names where one lies.

#include "wrappers/boardidentity.h"

#include "keychecksum.h"

#include <QByteArray>
#include <QtEndian>

inline QByteArray shortRecord(quint32 serial, quint32 check)
{
    QByteArray b(8, '\0');
    qToBigEndian<quint32>(serial, b.data());
    qToBigEndian<quint32>(check, b.data() + 4);
    return b;
}

inline QByteArray longRecord(qint64 serial, quint32 check)
{
    QByteArray b(12, '\0');
    qToBigEndian<qint64>(serial, b.data());
    qToBigEndian<quint32>(check, b.data() + 8);
    return b;
}

// A long record with the serial's own check value.
inline QByteArray longRecord(qint64 serial)
{
    return longRecord(serial, keyChecksum(quint64(serial)));
}

// Three locator bytes followed by their CRC-8.
inline QByteArray withCrc(const QByteArray& three)
{
    return three + char(boardidentity::crc8(three));
}

inline QByteArray locator(quint16 address, quint8 length)
{
    QByteArray b(3, '\0');
    qToBigEndian<quint16>(address, b.data());
    b[2] = char(length);
    return withCrc(b);
}
