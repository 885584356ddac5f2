/*
 * Builds, signs and reads the containers that carry documents and operator receipts. seal() and
 * open() mirror each other over one little-endian layout: length at 0, CRC at 2, type at 4,
 * document type at 5, version at 6, storage number at 7, document number at 15, HMAC at 19, then
 * the body; a change to one needs the same change in the other. makeReceipt() builds a TLV body
 * with encodeTlv() and hands it to seal().
 */
#include "ofdproto.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QtEndian>

namespace ofdproto {

namespace {

// The first digit of a pair goes in the high half: "12" becomes 12h. Non-digits become 0 and a
// short number is filled with 0 on the right, so only a full 16-digit number comes back unchanged
// from unpackBcd().
QByteArray packBcd(const QString& digits)
{
    QByteArray out(8, '\0');
    for (int i = 0; i < 16; ++i) {
        int d = 0;
        if (i < digits.size() && digits.at(i).isDigit())
            d = digits.at(i).digitValue();
        out[i / 2] = char(quint8(out[i / 2]) | (i % 2 == 0 ? d << 4 : d));
    }
    return out;
}

QString unpackBcd(const QByteArray& bcd)
{
    QString out;
    for (int i = 0; i < bcd.size(); ++i) {
        const quint8 b = quint8(bcd[i]);
        out += QChar('0' + ((b >> 4) % 10));
        out += QChar('0' + ((b & 0x0F) % 10));
    }
    return out;
}

QByteArray mac(const QByteArray& key, const QByteArray& header, const QByteArray& body)
{
    QMessageAuthenticationCode code(QCryptographicHash::Sha256, key);
    code.addData(header);
    code.addData(body);
    return code.result().left(kMacSize);
}

} // namespace

// Works from the high bit down with no final inversion, so a sum can be continued: crc16(b,
// crc16(a)) equals crc16(a + b).
quint16 crc16(const QByteArray& data, quint16 crc)
{
    for (char c : data) {
        crc ^= quint16(quint8(c)) << 8;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
    }
    return crc;
}

QByteArray defaultOperatorKey()
{
    return QByteArrayLiteral("nalvex-ofd-simulator-key");
}

QByteArray operatorKeyFromHex(const QString& hex)
{
    if (hex.trimmed().isEmpty())
        return defaultOperatorKey();
    return QByteArray::fromHex(hex.trimmed().toLatin1());
}

QByteArray encodeTlv(quint16 tag, const QByteArray& value)
{
    // Tag 1012 with a 4-byte value starts F4 03 04 00. The value must stay below 65536 bytes to
    // fit the length field.
    QByteArray out(4, '\0');
    qToLittleEndian<quint16>(tag, out.data());
    qToLittleEndian<quint16>(quint16(value.size()), out.data() + 2);
    return out + value;
}

// Returns false when an item's head or value runs past the end; the items before it are then
// already in out. Empty data counts as valid, and out may be null for a check alone.
bool decodeTlvs(const QByteArray& data, QList<Tlv>* out)
{
    int pos = 0;
    while (pos < data.size()) {
        if (pos + 4 > data.size())
            return false;
        Tlv t;
        t.tag = qFromLittleEndian<quint16>(data.constData() + pos);
        const int len = qFromLittleEndian<quint16>(data.constData() + pos + 2);
        if (pos + 4 + len > data.size())
            return false;
        t.value = data.mid(pos + 4, len);
        if (out)
            out->append(t);
        pos += 4 + len;
    }
    return true;
}

QByteArray seal(const QByteArray& key, quint8 docType, const QString& fsNumber, quint32 docNumber,
                const QByteArray& body, quint8 version)
{
    QByteArray head;
    head.append(char(kContainerType));
    head.append(char(docType));
    head.append(char(version));
    head.append(packBcd(fsNumber));
    QByteArray num(4, '\0');
    qToLittleEndian<quint32>(docNumber, num.data());
    head.append(num);

    QByteArray tail = head + mac(key, head, body) + body;
    QByteArray out(4, '\0');
    qToLittleEndian<quint16>(quint16(tail.size() + 4), out.data());
    qToLittleEndian<quint16>(crc16(tail), out.data() + 2);
    return out + tail;
}

OpenResult open(const QByteArray& key, const QByteArray& bytes, Container* out)
{
    if (bytes.size() < kHeaderSize)
        return OpenResult::TooShort;
    const quint16 length = qFromLittleEndian<quint16>(bytes.constData());
    if (length != bytes.size())
        return OpenResult::BadLength;
    Container c;
    c.docType = quint8(bytes[5]);
    c.version = quint8(bytes[6]);
    c.fsNumber = unpackBcd(bytes.mid(7, 8));
    c.docNumber = qFromLittleEndian<quint32>(bytes.constData() + 15);
    c.serviceData = bytes.mid(19, kMacSize);
    c.body = bytes.mid(kHeaderSize);
    // Filled before the CRC, type and HMAC tests so that a caller can name a rejected document;
    // the key vouches for the content just when Ok is returned. TooShort and BadLength leave out
    // untouched.
    if (out)
        *out = c;
    if (crc16(bytes.mid(4)) != qFromLittleEndian<quint16>(bytes.constData() + 2))
        return OpenResult::BadCrc;
    if (quint8(bytes[4]) != kContainerType)
        return OpenResult::BadType;
    if (mac(key, bytes.mid(4, 15), c.body) != c.serviceData)
        return OpenResult::BadMac;
    return OpenResult::Ok;
}

// The receipt repeats the storage and document numbers it is given, both in the sealed head and in
// the hash. Its body takes 8 + 8 + 22 = 38 bytes.
QByteArray makeReceipt(const QByteArray& key, const QString& fsNumber, quint32 docNumber, const QDateTime& when)
{
    QByteArray t(4, '\0');
    // Seconds of the wall-clock time taken as UTC, as the documents carry them.
    QDateTime wall(when.date(), when.time(), Qt::UTC);
    qToLittleEndian<quint32>(quint32(wall.toSecsSinceEpoch()), t.data());
    QByteArray n(4, '\0');
    qToLittleEndian<quint32>(docNumber, n.data());
    QByteArray sign = QCryptographicHash::hash(key + fsNumber.toLatin1() + n, QCryptographicHash::Sha256).left(18);
    QByteArray body = encodeTlv(1012, t) + encodeTlv(1040, n) + encodeTlv(1078, sign);
    return seal(key, kReceiptDocType, fsNumber, docNumber, body);
}

} // namespace ofdproto
