/*
 * Reassembles session messages from each TCP connection's byte stream, checks them and answers
 * with operator receipts. Bytes collect in a buffer per socket until a header and its whole
 * container are there; the session check code is tested first, then the container is opened under
 * the operator key. The outcome is signalled whether or not a receipt follows. A framing or check
 * code failure ends the connection, while a refused container leaves it open for the next message.
 */
#include "ofdserver.h"

#include "ofdproto.h"

#include <QDateTime>
#include <QTcpSocket>
#include <QtEndian>

namespace {

const QByteArray kSignature = QByteArray::fromHex("2a08410a");
const QByteArray kSessionVersion = QByteArray::fromHex("81a2");
const QByteArray kAppVersion = QByteArray::fromHex("0105");
constexpr int kHeaderSize = 30;

} // namespace

OfdServer::OfdServer(const Settings& settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
{
    connect(&m_server, &QTcpServer::newConnection, this, &OfdServer::onConnection);
}

bool OfdServer::listen(const QHostAddress& address, quint16 port, QString* error)
{
    if (m_server.listen(address, port))
        return true;
    if (error)
        *error = m_server.errorString();
    return false;
}

QByteArray OfdServer::sessionMessage(const QByteArray& fsNumber, const QByteArray& container)
{
    QByteArray h = kSignature + kSessionVersion + kAppVersion + fsNumber.leftJustified(16, ' ', true);
    QByteArray tail(4, '\0');
    qToLittleEndian<quint16>(quint16(container.size()), tail.data());
    // The low two bits select the check code's coverage: 0011h & 3 = 1, header only; 0016h & 3 =
    // 2, header and container. The CRC below must follow the same choice.
    qToLittleEndian<quint16>(quint16(container.isEmpty() ? 0x0011 : 0x0016), tail.data() + 2);
    h.append(tail);
    quint16 crc = ofdproto::crc16(h);
    if (!container.isEmpty())
        crc = ofdproto::crc16(container, crc);
    QByteArray c(2, '\0');
    qToLittleEndian<quint16>(crc, c.data());
    return h + c + container;
}

void OfdServer::onConnection()
{
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Dropping the entry keeps a later socket at the same address from inheriting old
            // bytes.
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void OfdServer::onReadyRead(QTcpSocket* socket)
{
    QByteArray& buffer = m_buffers[socket];
    buffer.append(socket->readAll());
    // One read may hold several messages or part of one. With 100 bytes buffered and a container
    // length of 50, 80 are consumed and 20 stay for the next read.
    while (buffer.size() >= kHeaderSize) {
        if (!buffer.startsWith(kSignature) || buffer.mid(4, 2) != kSessionVersion) {
            // Not our protocol: nothing on this connection can be trusted.
            socket->abort();
            // abort() can emit disconnected at once, which removes the entry behind buffer, so the
            // reference must not be used afterwards.
            return;
        }
        const int length = qFromLittleEndian<quint16>(buffer.constData() + 24);
        if (buffer.size() < kHeaderSize + length)
            return; // wait for the rest of the container
        const QByteArray header = buffer.left(kHeaderSize);
        const QByteArray container = buffer.mid(kHeaderSize, length);
        buffer.remove(0, kHeaderSize + length);

        const quint16 flags = qFromLittleEndian<quint16>(header.constData() + 26);
        const quint16 check = qFromLittleEndian<quint16>(header.constData() + 28);
        const quint16 headerCrc = ofdproto::crc16(header.left(28));
        bool headerOk = true;
        switch (flags & 0x3) {
        case 1: headerOk = check == headerCrc; break;
        case 2: headerOk = check == ofdproto::crc16(container, headerCrc); break;
        case 3: headerOk = false; break;
        default: break;
        }
        if (!headerOk) {
            socket->abort();
            return;
        }
        ofdproto::Container c;
        // A receipt sent to this end is refused even when it verifies. If the container's header
        // could not be read, c keeps its defaults and the signal reports an empty number and
        // zeros.
        const bool accepted = ofdproto::open(m_settings.operatorKey, container, &c) == ofdproto::OpenResult::Ok
            && c.docType != ofdproto::kReceiptDocType;
        emit documentReceived(c.fsNumber, c.docNumber, c.docType, accepted);
        if (!accepted || !m_settings.answer)
            continue;
        const QByteArray receipt = ofdproto::makeReceipt(m_settings.operatorKey, c.fsNumber, c.docNumber,
                                                         QDateTime::currentDateTime());
        socket->write(sessionMessage(header.mid(8, 16), receipt));
        socket->flush();
    }
}
