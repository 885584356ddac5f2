#include "processing/ofdworker.h"

#include "processing/ofdmessage.h"

#include "confighelper/dircreator.h"
#include "confighelper/ownerfile.h"
#include "fsstatus.h"
#include "logger/logadaptors.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QTcpSocket>
#include <QThreadPool>

#include <memory>


const QString OfdWorker::DEFAULT_DUMP_FILE = QStringLiteral("/opt/orvenna/var/ofd_file.bin");

namespace {

QMutex dumpMutex;
QString dumpPath = OfdWorker::DEFAULT_DUMP_FILE;

// Replaces the dump file's content with the message: whole or not at all,
// owner-only, never through a link or over anything other than a plain
// file, and not synced to disk (a copy for a person to look at, written at
// every message of every register). The folder is created owner-only. Best
// effort: a failure (said in the log once per change) only means there is
// no new dump.
void writeDump(const QString& path, const QByteArray& data)
{
    if (path.isEmpty())
        return;
    const QString folder = QFileInfo(path).absolutePath();
    if (!brass::DirCreator::checkAndCreate(folder, brass::DirCreator::DEFAULT_OWNER))
        return;
    QString error;
    brass::OwnerFile::replaceUnsynced(path, data, &error);
}

// The addresses of a host, looked up on a pool thread and waited for at most
// `msecs`: the lookup inside QAbstractSocket::waitForConnected() blocks for
// as long as the resolver takes, whatever time-out it was given. A lookup
// that is too slow is left to finish on its own; its result is dropped.
QList<QHostAddress> resolveWithin(const QString& host, int msecs)
{
    QHostAddress literal;
    if (literal.setAddress(host))
        return {literal};
    struct Lookup {
        QSemaphore done;
        QList<QHostAddress> addresses;
    };
    const auto lookup = std::make_shared<Lookup>();
    QThreadPool::globalInstance()->start([lookup, host] {
        lookup->addresses = QHostInfo::fromName(host).addresses();
        lookup->done.release();
    });
    if (!lookup->done.tryAcquire(1, msecs))
        return {};
    return lookup->addresses;
}

} // namespace

OfdWorker::OfdWorker(const QString& key, const OfdData& data)
    : m_key(key)
    , m_data(data)
{
    setObjectName(QStringLiteral("Ofd") + key);
}

OfdWorker::~OfdWorker() = default;

OfdData OfdWorker::ofdData() const
{
    return m_data;
}

QString OfdWorker::dumpFileName()
{
    QMutexLocker lock(&dumpMutex);
    return dumpPath;
}

void OfdWorker::setDumpFileName(const QString& fileName)
{
    QMutexLocker lock(&dumpMutex);
    dumpPath = fileName;
}

bool OfdWorker::doStart()
{
    doStop();
    open(0);
    return true;
}

bool OfdWorker::doStop()
{
    if (m_socket) {
        QTcpSocket* socket = m_socket;
        m_socket = nullptr;
        socket->disconnectFromHost();
        if (socket->state() != QAbstractSocket::UnconnectedState)
            socket->waitForDisconnected(STOP_DISCONNECT_TIMEOUT);
        socket->blockSignals(true);
        socket->deleteLater();
    }
    if (!m_incoming.isEmpty())
        dropIncoming("the link was stopped");
    return true;
}

void OfdWorker::takeFsNumber()
{
    m_fsNumber = pellan::FsStatusW::status(m_key).fsNumber();
}

bool OfdWorker::open(int wait)
{
    takeFsNumber();
    if (!m_socket) {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QAbstractSocket::stateChanged, this, &OfdWorker::socketStateChanged);
        connect(m_socket, &QIODevice::readyRead, this, &OfdWorker::socketReadyRead);
        connect(m_socket, &QAbstractSocket::errorOccurred, this, &OfdWorker::socketError);
    }
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        return true;
    if (wait <= 0) {
        m_socket->connectToHost(m_data.host(), m_data.port(), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
        return true;
    }
    // Waiting: the name lookup and every address tried share the one limit.
    const QDeadlineTimer deadline(wait);
    const QList<QHostAddress> addresses = resolveWithin(m_data.host(), wait);
    if (addresses.isEmpty())
        qWarning().noquote() << m_key << "operator host" << m_data.host() << "not resolved within" << wait << "ms";
    for (const QHostAddress& address : addresses) {
        if (deadline.hasExpired() || !m_socket || m_socket->state() != QAbstractSocket::UnconnectedState)
            break;
        m_socket->connectToHost(address, m_data.port(), QIODevice::ReadWrite);
        if (m_socket->waitForConnected(int(qMax<qint64>(1, deadline.remainingTime()))))
            return true;
    }
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void OfdWorker::close(int wait)
{
    if (!m_socket)
        return;
    m_socket->disconnectFromHost();
    if (wait >= 0 && m_socket && m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->waitForDisconnected(wait);
}

void OfdWorker::sendDocument(QByteArray data)
{
    {
        // One file for all registers: one message at a time goes into it.
        QMutexLocker lock(&dumpMutex);
        writeDump(dumpPath, data);
    }
    if (m_fsNumber.isEmpty())
        takeFsNumber();

    if (!connectForSending()) {
        qWarning().noquote() << m_key << "no connection to the operator" << m_data.host() << m_data.port()
                             << "within" << SEND_CONNECT_TIMEOUT << "ms; message of" << data.size()
                             << "bytes not sent";
        emit messagesLost(1);
        return;
    }

    OfdMessage message(m_fsNumber.toLatin1());
    message.setContainer(data);
    const QByteArray raw = message.toRawData();
    if (raw.isEmpty()) {
        qWarning().noquote() << m_key << "operator message not sent: storage number" << m_fsNumber
                             << "is not 16 characters or the message of" << data.size() << "bytes is too long";
        emit messagesLost(1);
        return;
    }
    if (m_unanswered > 0)
        qWarning().noquote() << m_key << "the operator has not answered" << m_unanswered
                             << "earlier message(s) on this connection";
    if (m_socket->write(raw) != raw.size()) {
        qWarning().noquote() << m_key << "operator message not written:" << m_socket->errorString();
        emit messagesLost(1);
        return;
    }
    m_socket->flush();
    ++m_unanswered;
}

// A socket still connecting must not be written to: flushing it then fails
// and aborts the connection with the message in it. So the message waits for
// the connection to be up, all steps together within the connect time-out.
bool OfdWorker::connectForSending()
{
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState)
        return true;
    const QDeadlineTimer deadline(SEND_CONNECT_TIMEOUT);
    const auto remaining = [&deadline] { return int(qMax<qint64>(1, deadline.remainingTime())); };
    if (m_socket && m_socket->state() == QAbstractSocket::ClosingState)
        m_socket->waitForDisconnected(remaining());
    // Waiting on a name lookup the socket started would block without limit;
    // start over with a lookup that keeps to the deadline.
    if (m_socket && m_socket->state() == QAbstractSocket::HostLookupState)
        m_socket->abort();
    if (!open(remaining()) || !m_socket)
        return false;
    if (m_socket->state() != QAbstractSocket::ConnectedState && !deadline.hasExpired())
        m_socket->waitForConnected(remaining());
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void OfdWorker::socketStateChanged(QAbstractSocket::SocketState state)
{
    if (state == QAbstractSocket::ConnectedState) {
        m_incoming.clear();
        m_unanswered = 0;
    } else if (state == QAbstractSocket::UnconnectedState) {
        // What the peer sent before closing is still buffered: use it.
        QTcpSocket* socket = qobject_cast<QTcpSocket*>(sender());
        if (socket && socket->bytesAvailable() > 0)
            m_incoming.append(socket->readAll());
        finishIncoming();
        const int lost = m_unanswered;
        m_unanswered = 0;
        if (lost > 0) {
            qWarning().noquote() << m_key << "operator connection closed with" << lost << "message(s) unanswered";
            emit messagesLost(lost);
        }
    }
    emit connectionStateChanged(state == QAbstractSocket::ConnectedState);
}

void OfdWorker::socketReadyRead()
{
    if (!m_socket || m_socket->bytesAvailable() <= 0)
        return;
    m_incoming.append(m_socket->readAll());
    processIncoming();
}

void OfdWorker::socketError(QAbstractSocket::SocketError error)
{
    // The consequence shows as a state change; only noted here.
    qDebug().noquote() << m_key << "operator link error" << int(error)
                       << (m_socket ? m_socket->errorString() : QString());
}

void OfdWorker::dropIncoming(const char* reason)
{
    qWarning().noquote() << m_key << QStringLiteral("incomplete operator message dropped (%1):").arg(QLatin1String(reason))
                         << logbinary(m_incoming.left(64), "UTF-8");
    m_incoming.clear();
}

// The stream has ended: no more bytes will complete a message. A header still
// waiting for its container announced more than the peer sent, so it was not
// a real header; what follows its signature is searched for messages again.
void OfdWorker::finishIncoming()
{
    processIncoming();
    const QByteArray& signature = OfdMessage::SIGNATURE;
    int next = -1;
    int stalled = 0;
    while (!m_incoming.isEmpty() && (next = m_incoming.indexOf(signature, 1)) > 0) {
        if (stalled++ == 0)
            qWarning().noquote() << m_key << "operator message header announcing more than was sent skipped:"
                                 << logbinary(m_incoming.left(qMin(next, OfdMessage::HEADER_SIZE)), "UTF-8");
        m_incoming.remove(0, next);
        processIncoming();
    }
    if (stalled > 1)
        qWarning().noquote() << m_key << stalled - 1 << "more such headers skipped";
    if (!m_incoming.isEmpty())
        dropIncoming("the connection closed");
}

// Takes every complete message out of the receive buffer; an incomplete one
// stays for the next bytes. Bytes that are no message are skipped with one
// summary warning per pass, and the buffer is cut once, so a peer streaming
// junk costs neither a warning per byte nor repeated copies of the buffer.
void OfdWorker::processIncoming()
{
    const QByteArray& signature = OfdMessage::SIGNATURE;
    const QByteArray fsNumber = m_fsNumber.toLatin1();
    int pos = 0;
    int skipped = 0;
    int refused = 0;
    QByteArray firstSkipped;
    const auto skip = [&](int count) {
        if (firstSkipped.isEmpty())
            firstSkipped = m_incoming.mid(pos, qMin(count, 64));
        skipped += count;
        pos += count;
    };
    while (pos < m_incoming.size()) {
        const int at = m_incoming.indexOf(signature, pos);
        if (at < 0) {
            // Keep a tail that may be the start of a signature.
            int keep = qMin(m_incoming.size() - pos, signature.size() - 1);
            while (keep > 0 && !signature.startsWith(m_incoming.right(keep)))
                --keep;
            skip(m_incoming.size() - pos - keep);
            break;
        }
        if (at > pos)
            skip(at - pos);
        if (m_incoming.size() - pos < OfdMessage::HEADER_SIZE)
            break;

        // Only the first refusal of a pass is logged in full.
        OfdMessage message(fsNumber);
        if (!message.parseHeader(m_incoming.mid(pos, OfdMessage::HEADER_SIZE), refused == 0)) {
            // Look for the next message after this signature.
            ++refused;
            skip(signature.size());
            continue;
        }
        const int total = OfdMessage::HEADER_SIZE + message.containerLength();
        if (m_incoming.size() - pos < total)
            break;
        const QByteArray container = m_incoming.mid(pos + OfdMessage::HEADER_SIZE, message.containerLength());
        if (!message.checkBody(container)) {
            if (refused == 0)
                qWarning().noquote() << m_key << "operator message refused: check code" << Qt::hex
                                     << message.checkCode() << "flags" << message.flags() << Qt::dec << "length"
                                     << message.containerLength();
            ++refused;
            skip(signature.size());
            continue;
        }
        // The buffer is past the answer before it is handed on.
        m_incoming.remove(0, pos + total);
        pos = 0;
        if (m_unanswered > 0)
            --m_unanswered;
        emit receiptRecieved(container);
    }
    m_incoming.remove(0, pos);
    // Emptied, the buffer still holds the block of the largest read it took
    // (the socket's whole read, tens of kilobytes, for every register's
    // worker for as long as it lives): let go until the next answer.
    if (m_incoming.isEmpty())
        m_incoming.clear();
    if (refused > 1)
        qWarning().noquote() << m_key << "operator sent" << refused - 1 << "more headers or messages that were refused";
    if (skipped > 0)
        qWarning().noquote() << m_key << "operator sent" << skipped << "bytes that are no message, first:"
                             << logbinary(firstSkipped, "UTF-8");
}
