/*
 * Runs a TCP session server that cuts the incoming bytes into messages, checks them and sends back
 * receipts, altered as m_script says. Each connection has a Peer in m_peers: onReadyRead()
 * collects its bytes, check() fills the Record and builds the receipt, frame() wraps it, and
 * deliver() and writeAnswer() handle grouping, splitting and closing. The entry goes away when the
 * socket disconnects, so delayed writes look the socket up again. Once a peer is marked closing,
 * its further input is no longer parsed.
 */
#include "ofdemulator.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

const QByteArray OfdEmulator::SIGNATURE = QByteArray::fromHex("2a08410a");

namespace {

const QByteArray SESSION_VERSION = QByteArray::fromHex("81a2");
const QByteArray APP_VERSION = QByteArray::fromHex("0105");

QString openError(ofdproto::OpenResult r)
{
    switch (r) {
    case ofdproto::OpenResult::Ok: return QString();
    case ofdproto::OpenResult::TooShort: return QStringLiteral("container too short");
    case ofdproto::OpenResult::BadLength: return QStringLiteral("container length");
    case ofdproto::OpenResult::BadCrc: return QStringLiteral("container check code");
    case ofdproto::OpenResult::BadType: return QStringLiteral("container type");
    case ofdproto::OpenResult::BadMac: return QStringLiteral("container signature");
    }
    return QStringLiteral("container");
}

} // namespace

OfdEmulator::OfdEmulator(const QByteArray& operatorKey, QObject* parent)
    : QObject(parent)
    , m_key(operatorKey.isEmpty() ? ofdproto::defaultOperatorKey() : operatorKey)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &OfdEmulator::onNewConnection);
}

OfdEmulator::~OfdEmulator()
{
    const QList<QTcpSocket*> sockets = m_peers.keys();
    // abort() emits disconnected at once, so the signals to this object are cut first; otherwise
    // onDisconnected() would run, and could add records, during destruction.
    for (QTcpSocket* s : sockets) {
        s->disconnect(this);
        s->abort();
    }
}

bool OfdEmulator::listen(const QHostAddress& address, quint16 port)
{
    return m_server->listen(address, port);
}

quint16 OfdEmulator::port() const
{
    return m_server->serverPort();
}

QString OfdEmulator::errorString() const
{
    return m_server->errorString();
}

void OfdEmulator::setScript(const Script& script)
{
    m_script = script;
    if (m_script.splitParts < 1)
        m_script.splitParts = 1;
    if (m_script.joinReplies < 1)
        m_script.joinReplies = 1;
}

int OfdEmulator::acceptedCount() const
{
    int n = 0;
    for (const Record& r : m_records)
        n += r.accepted ? 1 : 0;
    return n;
}

int OfdEmulator::openConnections() const
{
    return m_peers.size();
}

QByteArray OfdEmulator::frame(const QString& fsNumber, const QByteArray& container, bool wrongCrc)
{
    QByteArray out = SIGNATURE + SESSION_VERSION + APP_VERSION;
    out.append(fsNumber.toLatin1().leftJustified(16, '\0', true));
    const quint16 flags = container.isEmpty() ? 0x0011 : 0x0016;
    char word[2];
    qToLittleEndian<quint16>(quint16(container.size()), word);
    out.append(word, 2);
    qToLittleEndian<quint16>(flags, word);
    out.append(word, 2);
    quint16 crc = ofdproto::crc16(out);
    // Bit 1 is set in 0016h and clear in 0011h, so the container is added just when there is one;
    // passing crc continues the sum of the header.
    if (flags & 0x0002)
        crc = ofdproto::crc16(container, crc);
    if (wrongCrc)
        crc = quint16(crc ^ 0x5A5A);
    qToLittleEndian<quint16>(crc, word);
    out.append(word, 2);
    return out + container;
}

void OfdEmulator::onNewConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        ++m_connections;
        // Turns off Nagle's algorithm, which could hold back and merge the small pieces of a split
        // answer.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_peers.insert(socket, Peer());
        connect(socket, &QIODevice::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { onDisconnected(socket); });
        // Bytes that came in before readyRead was connected may raise no further signal, so they
        // are read here.
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

void OfdEmulator::onDisconnected(QTcpSocket* socket)
{
    auto it = m_peers.find(socket);
    if (it != m_peers.end()) {
        // Leftover bytes are an unfinished message: a client that sends the first 12 header bytes
        // and leaves gets a record with a 12-byte header. After a close from this side the
        // leftovers are not reported.
        if (!it->incoming.isEmpty() && !it->closing) {
            Record r;
            r.received = QDateTime::currentDateTime();
            r.header = it->incoming.left(HEADER_SIZE);
            r.error = QStringLiteral("closed mid-message");
            m_records.append(r);
            emit messageRecorded(m_records.size() - 1);
        }
        m_peers.erase(it);
    }
    socket->deleteLater();
}

void OfdEmulator::onReadyRead(QTcpSocket* socket)
{
    if (!m_peers.contains(socket))
        return;
    m_peers[socket].incoming.append(socket->readAll());
    // One read may hold several messages or part of one. The peer is looked up anew on each pass
    // because disconnectFromHost() can emit disconnected at once, and onDisconnected() then erases
    // the entry that `in` refers to.
    while (m_peers.contains(socket) && !m_peers[socket].closing) {
        QByteArray& in = m_peers[socket].incoming;
        // Waits for more while the first bytes still match the signature: 2A 08 alone waits, but
        // 2A 09 goes on and fails without waiting for 30 bytes. An empty buffer also matches,
        // which ends the loop.
        if (in.size() < HEADER_SIZE && SIGNATURE.startsWith(in.left(4)))
            return;
        Record record;
        record.received = QDateTime::currentDateTime();
        record.header = in.left(HEADER_SIZE);
        if (!in.startsWith(SIGNATURE)) {
            record.error = QStringLiteral("signature");
        } else if (in.size() >= HEADER_SIZE) {
            const int length = qFromLittleEndian<quint16>(in.constData() + 24);
            if (in.size() < HEADER_SIZE + length)
                return;
            record.container = in.mid(HEADER_SIZE, length);
            in.remove(0, HEADER_SIZE + length);
        } else {
            return;
        }

        QByteArray answer;
        if (record.error.isEmpty())
            answer = check(record.header, record.container, record);
        if (record.error.isEmpty() && m_script.refuse)
            record.error = QStringLiteral("refused");
        record.accepted = record.error.isEmpty();
        if (record.accepted && !m_script.noAnswer)
            record.answer = m_script.garbage + frame(record.fsNumber, answer, m_script.wrongCrc);
        m_records.append(record);
        const int index = m_records.size() - 1;

        if (!record.accepted) {
            // A broken or refused message ends the session without an answer.
            m_peers[socket].closing = true;
            socket->disconnectFromHost();
        } else if (!m_script.noAnswer) {
            const QByteArray bytes = record.answer;
            if (m_script.delayMs > 0)
                QTimer::singleShot(m_script.delayMs, socket, [this, socket, bytes] { deliver(socket, bytes); });
            else
                deliver(socket, bytes);
        }
        emit messageRecorded(index);
    }
}

// The tests go from the header to the container and stop at the first failure, whose reason lands
// in record.error. The storage number is stored first so that a message rejected here still shows
// it.
QByteArray OfdEmulator::check(const QByteArray& header, const QByteArray& container, Record& record) const
{
    record.fsNumber = QString::fromLatin1(header.mid(8, 16));
    if (header.mid(4, 2) != SESSION_VERSION) {
        record.error = QStringLiteral("session version");
        return QByteArray();
    }
    if (header.mid(6, 2) != APP_VERSION) {
        record.error = QStringLiteral("application version");
        return QByteArray();
    }
    const quint16 flags = qFromLittleEndian<quint16>(header.constData() + 26);
    const quint16 code = qFromLittleEndian<quint16>(header.constData() + 28);
    if (container.isEmpty()) {
        record.error = flags == 0x0011 ? QStringLiteral("empty") : QStringLiteral("flags");
        return QByteArray();
    }
    if (flags != 0x0016) {
        record.error = QStringLiteral("flags");
        return QByteArray();
    }
    if (ofdproto::crc16(container, ofdproto::crc16(header.left(28))) != code) {
        record.error = QStringLiteral("check code");
        return QByteArray();
    }
    ofdproto::Container c;
    const ofdproto::OpenResult opened = ofdproto::open(m_key, container, &c);
    // Copied before the result is looked at, because open() fills these fields even when the check
    // code, type or signature is wrong.
    record.docType = c.docType;
    record.docNumber = c.docNumber;
    if (opened != ofdproto::OpenResult::Ok) {
        record.error = openError(opened);
        return QByteArray();
    }
    // An operator receipt is the operator's own answer, never a document to confirm.
    if (c.docType == ofdproto::kReceiptDocType) {
        record.error = QStringLiteral("document type");
        return QByteArray();
    }
    if (c.fsNumber != record.fsNumber) {
        record.error = QStringLiteral("storage number");
        return QByteArray();
    }
    return ofdproto::makeReceipt(m_key, c.fsNumber, c.docNumber, QDateTime::currentDateTime());
}

void OfdEmulator::deliver(QTcpSocket* socket, const QByteArray& answer)
{
    if (!m_peers.contains(socket))
        return;
    Peer& peer = m_peers[socket];
    // With joinReplies 3 the first two answers wait here and the third sends them together,
    // followed by a single close if closing is on.
    peer.held.append(answer);
    if (peer.held.size() < m_script.joinReplies)
        return;
    QByteArray bytes;
    for (const QByteArray& a : qAsConst(peer.held))
        bytes.append(a);
    peer.held.clear();
    writeAnswer(socket, bytes);
}

void OfdEmulator::writeAnswer(QTcpSocket* socket, const QByteArray& bytes)
{
    const int parts = qMax(1, qMin(m_script.splitParts, bytes.size()));
    const bool close = m_script.closeAfterAnswer;
    // The step is rounded up: 100 bytes in 3 parts go out as 34, 34 and 32. Rounding can use up
    // the bytes early, as 5 bytes in 4 parts give 2, 2, 1 and an empty piece; that last turn is
    // still needed for the close.
    const int step = (bytes.size() + parts - 1) / parts;
    for (int i = 0; i < parts; ++i) {
        const QByteArray piece = bytes.mid(i * step, step);
        const bool last = i == parts - 1;
        auto write = [this, socket, piece, last, close] {
            if (!m_peers.contains(socket))
                return;
            socket->write(piece);
            socket->flush();
            if (last && close) {
                // Set before disconnecting, so input that arrives during closeDelayMs is not
                // parsed and onDisconnected() adds no record for it.
                m_peers[socket].closing = true;
                if (m_script.closeDelayMs > 0)
                    QTimer::singleShot(m_script.closeDelayMs, socket, [socket] { socket->disconnectFromHost(); });
                else
                    socket->disconnectFromHost();
            }
        };
        // Pieces leave at multiples of gapMs: 0, 30 and 60 ms for three parts by default. The
        // socket is the timer context, so its deletion cancels those still waiting.
        if (i == 0)
            write();
        else
            QTimer::singleShot(i * m_script.gapMs, socket, write);
    }
}
