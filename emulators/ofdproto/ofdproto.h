#pragma once

// Operator message containers and operator receipts as the simulated fiscal
// storage module makes and accepts them, shared by the board simulator and the
// OFD emulator so that both ends agree on one format.
//
// Container layout (multi-byte numbers little-endian):
//   offset  size  field
//   0       2     length of the whole container in bytes
//   2       2     CRC-16/CCITT-FALSE over bytes 4 to the end
//   4       1     type, always A5h
//   5       1     document type (1 registration, 2 shift opening, 3 receipt,
//                 5 shift closing, 6 storage closing, 7 operator receipt,
//                 11 re-registration, 21 settlements report, 31 correction)
//   6       1     format version (1)
//   7       8     storage module number, 16 decimal digits packed two per
//                 byte (BCD), most significant first
//   15      4     document number
//   19      16    service data: HMAC-SHA-256 under the operator key over bytes
//                 4 to 18 followed by the body, cut to 16 bytes
//   35      n     body: the document's TLVs, unencrypted
//
// The operator key is shared between the storage modules and the operator.
// Both programs take it as a setting (hex text); when none is given they use
// defaultOperatorKey(), the ASCII bytes of "nalvex-ofd-simulator-key".
//
// An operator receipt is a container of document type 7 for the storage
// module's document number; its body holds 1012 (time of receipt, 4 bytes),
// 1040 (document number) and 1078 (operator's sign, 18 bytes). A module
// accepts it only when its service data verifies under the key, the number
// belongs to it and the document number is the one it waits for.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

namespace ofdproto {

constexpr quint8 kContainerType = 0xA5;
constexpr int kHeaderSize = 35;
constexpr int kMacSize = 16;
constexpr quint8 kReceiptDocType = 7;

// CRC-16/CCITT-FALSE: polynomial 1021h, initial FFFFh, no reflection, no final XOR.
quint16 crc16(const QByteArray& data, quint16 crc = 0xFFFF);

QByteArray defaultOperatorKey();
// Decodes a key given as hex text; empty text gives the default key.
QByteArray operatorKeyFromHex(const QString& hex);

struct Tlv {
    quint16 tag = 0;
    QByteArray value;
};

QByteArray encodeTlv(quint16 tag, const QByteArray& value);
// Splits a TLV sequence; false when a record runs past the end.
bool decodeTlvs(const QByteArray& data, QList<Tlv>* out);

struct Container {
    quint8 docType = 0;
    quint8 version = 1;
    QString fsNumber;
    quint32 docNumber = 0;
    QByteArray serviceData;
    QByteArray body;
};

enum class OpenResult {
    Ok,
    TooShort,
    BadLength,
    BadCrc,
    BadType,
    BadMac,
};

// Builds a container; fsNumber must be 16 decimal digits (others are packed as
// far as they are digits, the rest as zero).
QByteArray seal(const QByteArray& key, quint8 docType, const QString& fsNumber, quint32 docNumber,
                const QByteArray& body, quint8 version = 1);
// Checks and decodes a container; out is filled whenever the header could be read.
OpenResult open(const QByteArray& key, const QByteArray& bytes, Container* out);

// Operator receipt for one document of one storage module.
QByteArray makeReceipt(const QByteArray& key, const QString& fsNumber, quint32 docNumber, const QDateTime& when);

} // namespace ofdproto
