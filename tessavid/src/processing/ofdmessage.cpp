/*
 * Builds and checks the framed messages exchanged with the operator. Outgoing, setContainer()
 * picks the flags and toRawData() lays out the header, computes the check code and appends the
 * container. Incoming, parseHeader() comes first and stores the length, flags and check code that
 * checkBody() then judges the container by.
 */
#include "processing/ofdmessage.h"

#include "crc16ccitt.h"
#include "logger/logadaptors.h"

#include <QDebug>
#include <QtEndian>

const QByteArray OfdMessage::SIGNATURE = QByteArray::fromHex("2a08410a");
const QByteArray OfdMessage::SESSION_VERSION = QByteArray::fromHex("81a2");
const QByteArray OfdMessage::APP_VERSION = QByteArray::fromHex("0105");

namespace {

// The 30 header bytes less the 2 of the check code, which cannot cover itself.
constexpr int CHECKED_HEADER_SIZE = 28;

// Reads 28 bytes without looking at the size, so callers must pass at least that many.
quint16 headerCrc(const Crc16Ccitt& crc, const QByteArray& header)
{
    return crc.calculate(header.constData(), CHECKED_HEADER_SIZE);
}

// The header's code is the starting value for the container, which saves joining the two; an empty
// container leaves the header's code as it is.
quint16 fullCrc(const Crc16Ccitt& crc, const QByteArray& header, const QByteArray& container)
{
    const quint16 head = headerCrc(crc, header);
    return container.isEmpty() ? head : crc.calculate(head, container.constData(), container.size());
}

} // namespace

OfdMessage::OfdMessage() = default;

OfdMessage::OfdMessage(const QByteArray& fsNumber)
    : m_fsNumber(fsNumber)
{
}

void OfdMessage::setContainer(const QByteArray& container)
{
    m_container = container;
    m_containerLength = quint16(qMin(container.size(), 0xFFFF));
    // Clears the low three bits, 0x0011 to 0x0010, before choosing: adding 4 and 2 gives 0x0016,
    // adding 1 gives 0x0011.
    quint16 flags = INITIAL_FLAGS & ~quint16(0x0007);
    if (!container.isEmpty())
        flags |= HAS_CONTAINER | CHECK_ALL;
    else
        flags |= CHECK_HEADER;
    m_flags = flags;
}

QByteArray OfdMessage::toRawData() const
{
    if (m_fsNumber.size() != FS_NUMBER_SIZE || m_container.size() > 0xFFFF)
        return QByteArray();
    QByteArray out;
    out.reserve(HEADER_SIZE + m_container.size());
    out.append(SIGNATURE).append(SESSION_VERSION).append(APP_VERSION).append(m_fsNumber);
    char word[2];
    qToLittleEndian<quint16>(quint16(m_container.size()), word);
    out.append(word, 2);
    const quint16 flags = m_flags;
    qToLittleEndian<quint16>(flags, word);
    out.append(word, 2);
    // At this point out holds exactly the 28 covered bytes (4+2+2+16+2+2), so the code must be
    // computed before anything more is appended.
    const Crc16Ccitt crc;
    const quint16 code = (flags & CHECK_MASK) == CHECK_ALL ? fullCrc(crc, out, m_container) : headerCrc(crc, out);
    qToLittleEndian<quint16>(code, word);
    out.append(word, 2);
    out.append(m_container);
    return out;
}

bool OfdMessage::parseHeader(const QByteArray& header, bool warn)
{
    m_header = header;
    // The size is tested first, which keeps the fixed-offset reads below within the header. The
    // application version is logged but not compared.
    if (header.size() != HEADER_SIZE || !header.startsWith(SIGNATURE) || header.mid(4, 2) != SESSION_VERSION) {
        if (warn)
            qWarning().noquote() << "Unexpected operator message header:"
                                 << logbinary(header.mid(0, 4), "UTF-8") << logbinary(SIGNATURE, "UTF-8") << logtab
                                 << logbinary(header.mid(4, 2), "UTF-8") << logbinary(SESSION_VERSION, "UTF-8")
                                 << logtab << logbinary(header.mid(6, 2), "UTF-8") << logbinary(APP_VERSION, "UTF-8")
                                 << logtab << logbinary(header.mid(8, 16), "UTF-8") << logbinary(m_fsNumber, "UTF-8");
        return false;
    }
    m_containerLength = qFromLittleEndian<quint16>(header.constData() + 24);
    m_flags = qFromLittleEndian<quint16>(header.constData() + 26);
    m_checkCode = qFromLittleEndian<quint16>(header.constData() + 28);

    // An answer meant for another storage module must never reach ours.
    if (header.mid(8, FS_NUMBER_SIZE) != m_fsNumber) {
        if (warn)
            qWarning().noquote() << "Operator message for another storage module:"
                                 << logbinary(header.mid(8, FS_NUMBER_SIZE), "UTF-8") << "expected"
                                 << logbinary(m_fsNumber, "UTF-8");
        return false;
    }
    switch (m_flags & CHECK_MASK) {
    case CHECK_HEADER:
        if (headerCrc(Crc16Ccitt(), header) != m_checkCode) {
            if (warn)
                qWarning() << "Operator message header check code mismatch, flags" << Qt::hex << m_flags;
            return false;
        }
        return true;
    // A code over the container cannot be judged yet; checkBody() does it once the container has
    // arrived.
    case CHECK_NONE:
    case CHECK_ALL:
        return true;
    default:
        if (warn)
            qWarning() << "Operator message with invalid flags" << Qt::hex << m_flags;
        return false;
    }
}

// Does not repeat the signature and storage number tests, so call it only after parseHeader()
// returned true.
bool OfdMessage::checkBody(const QByteArray& container)
{
    m_container = container;
    // Without a parsed header the length is 0 and an empty container would match it; the header
    // size test refuses that case.
    if (container.size() != m_containerLength || m_header.size() != HEADER_SIZE)
        return false;
    switch (m_flags & CHECK_MASK) {
    case CHECK_NONE:
        return true;
    case CHECK_HEADER:
        return headerCrc(Crc16Ccitt(), m_header) == m_checkCode;
    case CHECK_ALL:
        return fullCrc(Crc16Ccitt(), m_header, container) == m_checkCode;
    default:
        return false;
    }
}
