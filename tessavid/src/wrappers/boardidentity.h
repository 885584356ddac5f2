#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The identity record of a board: a 4-byte locator at 0F80h (u16 address,
// u8 length, CRC-8 of the three bytes before it) names the place of the
// record holding the board serial and its check value. The adapter scan and
// the register accessors both read the identity through these helpers.
namespace boardidentity {

constexpr quint16 LOCATOR_ADDRESS = 0x0F80;
constexpr quint16 LOCATOR_SIZE = 4;
constexpr quint16 FALLBACK_ADDRESS = 0x0FF0;
constexpr quint16 FALLBACK_LENGTH = 8;
constexpr quint16 MODEL_ADDRESS = 0x0FF8;
constexpr quint16 SHORT_FORM = 8;
constexpr quint16 LONG_FORM = 12;

// CRC-8 with polynomial 31h, initial value FFh, MSB first, no final XOR.
quint8 crc8(const QByteArray& data);

struct Locator {
    quint16 address = FALLBACK_ADDRESS;
    quint16 length = FALLBACK_LENGTH;
    bool fromLocator = false;
};

// Decodes the locator bytes; anything that is not a complete locator with a
// matching CRC-8 and a record that ends inside the EEPROM gives the fallback
// place of the short record form.
Locator parseLocator(const QByteArray& bytes);

enum class RecordState { NoRecord, Genuine, BadCheck, BadForm };

// Decodes an identity record by its length (8: u32 serial, 12: i64 serial,
// each followed by an i32 check value). An erased record (all FFh) or a
// serial of 0 is NoRecord.
RecordState parseRecord(const QByteArray& bytes, qint64& serial);

QString makeKey(quint16 model, qint64 serial);

} // namespace boardidentity
