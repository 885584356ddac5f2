#pragma once

#include <QByteArray>
#include <QtGlobal>

// One message of the operator's session protocol: a 30-byte session header
// followed by the container (the storage module's message or the operator's
// answer, opaque here).
//
// Header (multi-byte numbers little-endian):
//   0  4  signature 2A 08 41 0A
//   4  2  session protocol version 81 A2
//   6  2  application protocol version 01 05
//   8 16  storage module number, Latin-1
//  24  2  container length
//  26  2  flags
//  28  2  check code: CRC-16/CCITT-FALSE over bytes 0-27, continued over the
//         container when flag bit 1 is set
//
// Flags bits 0-1 tell what the check code covers: 1 the header only, 2 the
// header and the container, 0 there is no check code, 3 is invalid.
class OfdMessage
{
public:
    static const QByteArray SIGNATURE;
    static const QByteArray SESSION_VERSION;
    static const QByteArray APP_VERSION;
    static constexpr int HEADER_SIZE = 30;
    static constexpr int FS_NUMBER_SIZE = 16;
    static constexpr quint16 INITIAL_FLAGS = 0x0011;
    static constexpr quint16 CHECK_MASK = 0x0003;
    static constexpr quint16 CHECK_NONE = 0x0000;
    static constexpr quint16 CHECK_HEADER = 0x0001;
    static constexpr quint16 CHECK_ALL = 0x0002;
    static constexpr quint16 HAS_CONTAINER = 0x0004;

    OfdMessage();
    explicit OfdMessage(const QByteArray& fsNumber);

    QByteArray fsNumber() const { return m_fsNumber; }
    void setFsNumber(const QByteArray& fsNumber) { m_fsNumber = fsNumber; }
    quint16 flags() const { return m_flags; }
    QByteArray container() const { return m_container; }
    // Sets the container of an outgoing message and the flags that go with
    // it: 0016h with a container, 0011h without.
    void setContainer(const QByteArray& container);
    quint16 checkCode() const { return m_checkCode; }
    quint16 containerLength() const { return m_containerLength; }
    // The 30 header bytes of a received message.
    QByteArray header() const { return m_header; }

    // The wire form of an outgoing message: header and container. Empty when
    // the storage number is not 16 bytes or the container does not fit the
    // 16-bit length.
    QByteArray toRawData() const;

    // Checks a received header: size, signature, session protocol version,
    // the storage number (it must be this message's), and the check code when
    // it covers the header alone. Keeps the header and its fields.
    bool parseHeader(const QByteArray& header) { return parseHeader(header, true); }
    // The same; a refusal is logged only when `warn` is set.
    bool parseHeader(const QByteArray& header, bool warn);
    // Checks a received container against the parsed header: its length, and
    // the check code when it covers the container. Keeps the container.
    bool checkBody(const QByteArray& container);

private:
    QByteArray m_fsNumber;
    quint16 m_flags = INITIAL_FLAGS;
    QByteArray m_container;
    quint16 m_checkCode = 0;
    quint16 m_containerLength = 0;
    QByteArray m_header;
};
