/*
 * Puts simulated boards behind two local stream sockets. One thread accepts USB clients and gives
 * each its own thread, which reads length-prefixed requests, runs them on a board and writes
 * length-prefixed replies. Control commands arrive as lines of text on the Qt event loop and are
 * answered with one line of JSON each. The two sides meet in the Board objects, so once clients
 * can connect, a board's state is used under that board's mutex. The board list is filled before
 * the accepting thread starts and keeps its size afterwards, which is why it is read without a
 * lock. The destructor joins the threads before the boards go away.
 */
#include "simserver.h"

#include "../../common/keychecksum.h"
#include "../common/simwire.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QPointer>
#include <QTextCodec>
#include <QTimer>
#include <QtEndian>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Sends size bytes of data; false when the connection ended first.
bool sendFull(int fd, const char* data, size_t size)
{
    // send may take only part of the data, so the pointer and the remaining size advance by what
    // it took. MSG_NOSIGNAL turns a vanished client into an error return; without it SIGPIPE would
    // end the whole simulator.
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        // A signal arrived before any byte was sent, so the same piece is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// CRC-8 of the identity locator: polynomial 31h, initial FFh, most
// significant bit first, no final XOR.
quint8 crc8(const QByteArray& data)
{
    // Worked numbers: the single byte 00h runs through FF, CF, AF, 6F, DE, 8D, 2B, 56 and gives
    // ACh. The cast to quint8 drops the bit shifted out at the top. Empty data returns FFh.
    quint8 crc = 0xFF;
    for (char c : data) {
        crc ^= quint8(c);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x80) ? quint8((crc << 1) ^ 0x31) : quint8(crc << 1);
    }
    return crc;
}

// Encodes the text as CP866, or as Latin-1 when Qt has no such codec, and cuts or zero-fills it to
// exactly size bytes. "1.0" with size 6 becomes 31 2E 30 00 00 00. A text that fills the field has
// no terminating zero.
QByteArray paddedText(const QString& text, int size)
{
    QTextCodec* codec = QTextCodec::codecForName("CP866");
    QByteArray b = codec ? codec->fromUnicode(text) : text.toLatin1();
    // Cutting first keeps the count of fill bytes below from going negative.
    b = b.left(size);
    b.append(QByteArray(size - b.size(), '\0'));
    return b;
}

// Base 0 lets the prefix choose the radix: "0x1F" is 31, "010" is octal 8 and "10" is ten. On
// failure *out is left as it was, so callers can set a default beforehand.
bool number(const QString& word, qint64* out)
{
    bool ok = false;
    const qint64 v = word.toLongLong(&ok, 0);
    if (ok && out)
        *out = v;
    return ok;
}

QJsonObject failure(const QString& text)
{
    return QJsonObject{{"ok", false}, {"error", text}};
}

// The object is taken by value, so the caller's fields are kept and "ok" is added to them.
QJsonObject success(QJsonObject o = QJsonObject())
{
    o["ok"] = true;
    return o;
}

// Since "0" and "1" count as switches too, a knob that accepts both a switch and a number must
// decide which to try first; see busy in fault. *out is untouched when the word is neither.
bool onOff(const QString& word, bool* out)
{
    if (word == "on" || word == "1" || word == "true") {
        *out = true;
        return true;
    }
    if (word == "off" || word == "0" || word == "false") {
        *out = false;
        return true;
    }
    return false;
}

} // namespace

SimServer::SimServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_control, &QLocalServer::newConnection, this, &SimServer::onControlConnection);
}

// The order matters: set the flag, wake the accepting thread, join it, and only then close the
// descriptor. Closed earlier, its number could be handed out again while accept4 still uses it.
SimServer::~SimServer()
{
    m_stopping = true;
    if (m_usbFd >= 0)
        ::shutdown(m_usbFd, SHUT_RDWR); // wakes the accepting thread
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    if (m_usbFd >= 0)
        ::close(m_usbFd);
    // With the accepting thread gone, no connection can be added any more. Holding this mutex
    // while joining cannot deadlock, because serveUsb does not take it.
    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    reapConnections(true);
}

// Opens the boards first and the sockets last, since the accepting thread started by listenUsb
// reads m_boards without a lock. On failure it returns false with a message in *error; threads
// already running are stopped by the destructor.
bool SimServer::start(const Settings& settings, QString* error)
{
    m_settings = settings;
    QDir dir(settings.folder);
    if (!dir.mkpath(QStringLiteral("."))) {
        *error = QStringLiteral("cannot create %1").arg(settings.folder);
        return false;
    }
    QFile::setPermissions(settings.folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (int i = 0; i < settings.boards; ++i) {
        auto board = std::make_unique<Board>(i, dir.filePath(QStringLiteral("board%1").arg(i)));
        FiscalModule::Options options;
        options.operatorKey = settings.operatorKey;
        // The number is padded to six digits: board 0 gets 9999078900000001 and board 1 gets
        // 9999078900000002, 16 digits each.
        options.fsNumber = QStringLiteral("9999078900%1").arg(i + 1, 6, 10, QLatin1Char('0'));
        if (!board->open(options, error))
            return false;
        board->eeprom().setWriteCycleMs(settings.eepromWriteCycleMs);
        // The modules are given the address of one common timing object, which is why the latency
        // command takes the mutex of each board before changing it.
        board->module().setTiming(&m_timing);
        board->plug(m_nextDeviceNumber++);
        m_boards.push_back(std::move(board));
    }
    m_control.setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left behind by a run that was killed would make listen fail with "address in
    // use".
    QLocalServer::removeServer(settings.controlSocket);
    if (!listenUsb(settings.usbSocket, error))
        return false;
    if (!m_control.listen(settings.controlSocket)) {
        *error = QStringLiteral("control socket %1: %2").arg(settings.controlSocket, m_control.errorString());
        return false;
    }
    return true;
}

// Creates the listening socket and starts the accepting thread as its last step, once m_usbFd is
// ready for it.
bool SimServer::listenUsb(const QString& path, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison leaves room for the terminating zero: with the 108 bytes Linux has for
    // sun_path, the longest path accepted is 107 bytes.
    if (size_t(name.size()) >= sizeof addr.sun_path) {
        *error = QStringLiteral("USB socket %1: path too long").arg(path);
        return false;
    }
    // addr was zeroed above, so the terminator is already in place. The unlink that follows
    // removes a stale socket file, on which bind would fail.
    std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
    ::unlink(name.constData());
    m_usbFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Owner-only from its creation on.
    const mode_t mask = ::umask(0077);
    // bind creates the socket file and applies the umask to it. The umask belongs to the whole
    // process, so it is put back right after.
    const bool bound = m_usbFd >= 0 && ::bind(m_usbFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(mask);
    // umask leaves errno alone, so the message still names the failure of socket or bind. listen
    // is only tried on a bound socket.
    if (!bound || ::listen(m_usbFd, 64) != 0) {
        *error = QStringLiteral("USB socket %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_acceptThread = std::thread([this] { acceptUsb(); });
    return true;
}

// Body of the accepting thread. It ends when the destructor shuts the listening socket down, or on
// an accept error that is not passing.
void SimServer::acceptUsb()
{
    while (!m_stopping) {
        const int fd = ::accept4(m_usbFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call, or a client that gave up while still queued, says nothing about
            // the listening socket, so waiting goes on.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // the listening socket was shut down
        }
        std::lock_guard<std::mutex> lock(m_connectionsMutex);
        // Finished connections are cleaned up when the next client arrives; until then their
        // threads stay unjoined and their descriptors open.
        reapConnections(false);
        // The destructor may have set the flag while accept4 was waiting. The client is then
        // dropped instead of getting a thread.
        if (m_stopping) {
            ::close(fd);
            return;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        // The Connection lives on the heap, so this pointer stays valid for its thread even when
        // the container moves its elements.
        Connection* c = connection.get();
        m_connections.push_back(std::move(connection));
        c->thread = std::thread([this, c] { serveUsb(c); });
    }
}

// Joins, closes and removes the finished connections, or with all set the running ones too. The
// caller holds m_connectionsMutex.
void SimServer::reapConnections(bool all)
{
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        Connection& c = **it;
        if (!all && !c.done) {
            ++it;
            continue;
        }
        // After the shutdown a blocked read returns 0, which makes serveUsb leave its loop. The
        // close waits until after the join, so the thread never works on a descriptor number that
        // has been given to something else.
        if (!c.done)
            ::shutdown(c.fd, SHUT_RDWR); // wakes its thread
        if (c.thread.joinable())
            c.thread.join();
        ::close(c.fd);
        // erase returns the element that follows, so the loop header does not advance the iterator
        // itself.
        it = m_connections.erase(it);
    }
}

// Body of one connection's thread. The binding is local, so each client has its own open board and
// none until it sends OpOpen. The descriptor is not closed here; reapConnections does that after
// joining.
void SimServer::serveUsb(Connection* connection)
{
    const int fd = connection->fd;
    Binding binding;
    // A read takes whatever has arrived, so that a request (its length and
    // its payload) usually costs one read.
    QByteArray buffer(4096, '\0');
    int have = 0;
    // Reads until at least need bytes are buffered, and may take in part of the next request as
    // well. Returns false on end of stream or a read error.
    auto fill = [&](int need) {
        while (have < need) {
            const ssize_t n = ::read(fd, buffer.data() + have, size_t(buffer.size() - have));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            have += int(n);
        }
        return true;
    };
    for (;;) {
        if (!fill(4))
            break;
        // The length counts the payload only. An OpOpen of 9 bytes arrives as 13, so need is 13.
        const quint32 len = qFromLittleEndian<quint32>(buffer.constData());
        // Tested before the conversion to int and before the buffer grows, so a length beyond the
        // limit neither overflows nor allocates. The connection ends without a reply.
        if (len > simwire::kMaxMessage)
            break;
        const int need = 4 + int(len);
        // The buffer must hold need bytes before fill runs: with no room left, read would be asked
        // for 0 bytes and return 0, which looks like the end of the stream.
        if (buffer.size() < need)
            buffer.resize(need);
        if (!fill(need))
            break;
        // A real copy, because the bytes in the buffer are about to be overwritten by the move
        // below.
        const QByteArray request(buffer.constData() + 4, int(len));
        have -= need;
        // Bytes of the next request move to the front: with 20 read and 13 used, 7 remain and the
        // next fill(4) returns without reading.
        if (have > 0)
            std::memmove(buffer.data(), buffer.constData() + need, size_t(have));
        const QByteArray payload = handleUsbRequest(binding, request);
        QByteArray reply(4, '\0');
        qToLittleEndian<quint32>(quint32(payload.size()), reply.data());
        reply.append(payload);
        // The transfer's time on the bus: only this connection waits.
        const int latencyUs = m_transferLatencyUs;
        // handleUsbRequest has released the board's mutex by now, so other clients and control
        // commands can use the board during the sleep. The value is read afresh for each reply, so
        // a latency command also affects connections already open.
        if (latencyUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(latencyUs));
        if (!sendFull(fd, reply.constData(), size_t(reply.size())))
            break;
    }
    // Set last, since from here on reapConnections may join this thread and destroy the
    // Connection.
    connection->done = true;
}

// The first byte selects the operation. Open and control replies begin with a signed 32-bit
// little-endian result, negative errno on failure; a list reply begins with a 16-bit count
// instead. Called from the connection threads, so boards are locked in here.
QByteArray SimServer::handleUsbRequest(Binding& binding, const QByteArray& request)
{
    auto result = [](qint32 v) {
        QByteArray b(4, '\0');
        qToLittleEndian<qint32>(v, b.data());
        return b;
    };
    if (request.isEmpty())
        return result(-EINVAL);
    const auto* p = reinterpret_cast<const quint8*>(request.constData());
    switch (p[0]) {
    case simwire::OpList: {
        // Room for the count, which is known only after unplugged boards have been skipped. Boards
        // are locked one after another, so the list is not a snapshot of a single moment.
        QByteArray out(2, '\0');
        quint16 count = 0;
        for (auto& b : m_boards) {
            std::lock_guard<std::mutex> lock(b->mutex());
            if (!b->plugged())
                continue;
            ++count;
            QByteArray d(16, '\0');
            // q points into d, so the fixed 16 bytes are written before the appends, which may
            // move the buffer. Two strings follow, each with a length byte: a file name of 3
            // characters makes an entry of 16 + 4 + 4 = 24 bytes.
            auto* q = reinterpret_cast<quint8*>(d.data());
            simwire::putU32(q, quint32(b->index()));
            simwire::putU32(q + 4, b->generation());
            q[8] = 1;
            q[9] = b->deviceNumber();
            simwire::putU16(q + 10, Board::kVendor);
            simwire::putU16(q + 12, Board::kProduct);
            simwire::putU16(q + 14, 0x0104);
            d.append(char(3));
            d.append("001");
            const QByteArray file = b->fileName().toLatin1();
            d.append(char(file.size()));
            d.append(file);
            out.append(d);
        }
        qToLittleEndian<quint16>(count, out.data());
        return out;
    }
    // The client names the board by index and by the generation it got from the list. A different
    // generation is refused with ENODEV, and a refused open leaves an earlier binding as it was.
    case simwire::OpOpen: {
        if (request.size() < 9)
            return result(-EINVAL);
        const quint32 index = simwire::getU32(p + 1);
        const quint32 generation = simwire::getU32(p + 5);
        // index is unsigned, so the upper bound is the only one to test.
        if (index >= m_boards.size())
            return result(-ENODEV);
        Board& b = *m_boards[index];
        std::lock_guard<std::mutex> lock(b.mutex());
        if (!b.plugged() || b.generation() != generation)
            return result(-ENODEV);
        binding.bound = true;
        binding.board = index;
        binding.generation = generation;
        return result(0);
    }
    case simwire::OpControl: {
        if (request.size() < 14 || !binding.bound)
            return result(-EINVAL);
        // The index was checked when the binding was made and the board list does not shrink, so
        // no range test is needed.
        Board& b = *m_boards[binding.board];
        std::lock_guard<std::mutex> lock(b.mutex());
        // Checked on each transfer, not just at open: a board that has left or changed its
        // generation since then must look gone to the old binding.
        if (!b.plugged() || b.generation() != binding.generation)
            return result(-ENODEV);
        const quint8 type = p[1];
        const quint16 size = simwire::getU16(p + 7);
        // In USB the top bit of the request type means device to host.
        const bool in = type & 0x80;
        QByteArray out;
        if (!in) {
            // mid returns fewer bytes when the request is too short, which the size test catches:
            // for 8 data bytes the request must have at least 14 + 8 = 22. Surplus bytes are
            // ignored.
            out = request.mid(14, size);
            if (out.size() != size)
                return result(-EINVAL);
        }
        const Board::Result r = b.control(type, p[2], simwire::getU16(p + 3), simwire::getU16(p + 5), out, size);
        QByteArray reply = result(r.result);
        // Data follows the result only for a read that returned something; a failed one is
        // answered with its 4 result bytes alone.
        if (in && r.result > 0)
            reply.append(r.data);
        return reply;
    }
    default:
        return result(-EINVAL);
    }
}

// One signal may stand for several waiting clients, hence the loop. The handlers run on the event
// loop, so control commands are carried out one at a time.
void SimServer::onControlConnection()
{
    while (QLocalSocket* socket = m_control.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // An unfinished line stays in the socket's buffer until a later readyRead completes
            // it.
            while (socket->canReadLine()) {
                const QString line = QString::fromUtf8(socket->readLine()).trimmed();
                const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
                if (words.isEmpty())
                    continue;
                const QJsonObject reply = command(words);
                // Compact JSON contains no line break, so a client can read exactly one line per
                // command. Blank lines get no reply.
                socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
                socket->flush();
                // command merely confirms quit; the work is done here. The reply gets up to a
                // second to leave, and the timer postpones the quit until this handler has
                // returned.
                if (words.first() == QLatin1String("quit")) {
                    socket->waitForBytesWritten(1000);
                    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
                }
            }
        });
    }
}

// Returns a board still owned by m_boards, or null with *error set. The word is parsed by number,
// so "0x1" also names the second board.
Board* SimServer::boardAt(const QString& word, QString* error)
{
    qint64 i = -1;
    if (!number(word, &i) || i < 0 || i >= qint64(m_boards.size())) {
        *error = QStringLiteral("no board %1").arg(word);
        return nullptr;
    }
    return m_boards[size_t(i)].get();
}

// The caller holds the board's mutex.
QJsonObject SimServer::boardInfo(Board& b)
{
    QJsonObject o;
    o["board"] = b.index();
    o["plugged"] = b.plugged();
    o["fileName"] = b.fileName();
    o["deviceNumber"] = b.deviceNumber();
    o["folder"] = b.folder();
    o["fsNumber"] = b.module().fsNumber();
    return o;
}

// Verbs that concern no single board come first. The rest take a board as second word and run to
// their end under its mutex, so a USB transfer sees the state before or after a command, not
// halfway.
QJsonObject SimServer::command(const QStringList& words)
{
    const QString& verb = words.first();
    QString error;
    if (verb == QLatin1String("list")) {
        QJsonArray boards;
        for (auto& b : m_boards) {
            std::lock_guard<std::mutex> lock(b->mutex());
            boards.append(boardInfo(*b));
        }
        return success({{"boards", boards}});
    }
    if (verb == QLatin1String("quit"))
        return success();
    if (verb == QLatin1String("latency")) {
        // Times left out are reset to 0, not kept: "latency 500 200" means 500 us per transfer,
        // 200 ms for signing and 0 for other commands.
        qint64 transferUs = 0, signingMs = 0, otherMs = 0;
        if (words.size() < 2 || !number(words[1], &transferUs) || transferUs < 0)
            return failure("usage: latency <transfer-us> [<signing-ms> [<other-ms>]]");
        if (words.size() > 2 && (!number(words[2], &signingMs) || signingMs < 0))
            return failure("bad signing time");
        if (words.size() > 3 && (!number(words[3], &otherMs) || otherMs < 0))
            return failure("bad command time");
        m_transferLatencyUs = int(transferUs);
        // Transfers read the timing under their own board's mutex, so all of them are held for the
        // change. Other code here holds just one board's mutex at a time, so taking several cannot
        // deadlock. They are released on return.
        std::vector<std::unique_lock<std::mutex>> locks;
        for (auto& b : m_boards)
            locks.emplace_back(b->mutex());
        m_timing.signingMs = int(signingMs);
        m_timing.otherMs = int(otherMs);
        return success();
    }
    if (words.size() < 2)
        return failure(QStringLiteral("usage: %1 <board> ...").arg(verb));
    Board* board = boardAt(words[1], &error);
    if (!board)
        return failure(error);
    // Held until return, also through provision and fault. std::mutex is not recursive, so those
    // two must not lock the board again.
    std::lock_guard<std::mutex> lock(board->mutex());
    const QStringList args = words.mid(2);
    if (verb == QLatin1String("state")) {
        QJsonObject o = boardInfo(*board);
        o["controlTransfers"] = double(board->controlTransfers());
        o["transfers"] = board->transferCounts();
        o["module"] = board->module().describe();
        return success(o);
    }
    if (verb == QLatin1String("archive")) {
        qint64 from = 1;
        if (!args.isEmpty() && (!number(args[0], &from) || from < 0))
            return failure("usage: archive <board> [<from number>]");
        return success({{"documents", board->module().archiveFrom(quint32(from))}});
    }
    if (verb == QLatin1String("unplug")) {
        board->unplug();
        return success(boardInfo(*board));
    }
    if (verb == QLatin1String("newmodule")) {
        // newmodule <board> <fsNumber>: the storage module replaced (the
        // board out and in again); the old module's files stay in a folder
        // of the board named after it.
        if (args.isEmpty() || args[0].isEmpty() || args[0] == board->module().fsNumber())
            return failure("usage: newmodule <board> <fsNumber> (another module's number)");
        FiscalModule::Options options;
        options.operatorKey = m_settings.operatorKey;
        options.fsNumber = args[0];
        board->unplug();
        // Built before the replacement, while the module still reports its old number, for example
        // module-9999078900000001.
        const QString aside = QDir(board->folder()).filePath(QStringLiteral("module-") + board->module().fsNumber());
        QString error;
        // On failure the board stays unplugged; a replug puts it in again.
        if (!board->module().replace(aside, options, &error))
            return failure(error);
        board->plug(m_nextDeviceNumber++);
        // Device numbers on a USB bus end at 127. After 127 has been given out, the next plug gets
        // 2.
        if (m_nextDeviceNumber > 127)
            m_nextDeviceNumber = 2;
        return success(boardInfo(*board));
    }
    if (verb == QLatin1String("replug")) {
        board->unplug();
        board->plug(m_nextDeviceNumber++);
        if (m_nextDeviceNumber > 127)
            m_nextDeviceNumber = 2;
        return success(boardInfo(*board));
    }
    if (verb == QLatin1String("provision"))
        return provision(*board, args);
    if (verb == QLatin1String("fault"))
        return fault(*board, args);
    if (verb == QLatin1String("eeprom-cycle")) {
        qint64 ms = 0;
        if (args.isEmpty() || !number(args[0], &ms) || ms < 0)
            return failure("usage: eeprom-cycle <board> <ms>");
        board->eeprom().setWriteCycleMs(int(ms));
        return success();
    }
    if (verb == QLatin1String("eeprom-read")) {
        qint64 address = 0, size = 0;
        if (args.size() < 2 || !number(args[0], &address) || !number(args[1], &size) || address < 0 || size < 0
            || address + size > Eeprom::kSize)
            return failure("usage: eeprom-read <board> <address> <size>");
        return success({{"data", QString::fromLatin1(board->eeprom().peek(int(address), int(size)).toHex())}});
    }
    if (verb == QLatin1String("eeprom-write")) {
        qint64 address = 0;
        if (args.size() < 2 || !number(args[0], &address) || address < 0 || address >= Eeprom::kSize)
            return failure("usage: eeprom-write <board> <address> <hex>");
        const QByteArray data = QByteArray::fromHex(args[1].toLatin1());
        // Only the start address was checked above; poke refuses data that would not fit.
        if (!board->eeprom().poke(int(address), data))
            return failure("out of range");
        return success();
    }
    return failure(QStringLiteral("unknown command %1").arg(verb));
}

// provision <board> <model> <serial> [name=<text>] [version=<text>] [form=short|long]
// Writes the identity locator at 0F80h, the identity record, the model code at
// 0FF8h, the model name at 0FA0h and the board version at 0FFAh. The short
// form (u32 serial) sits at 0FF0h, the long form (i64 serial) at 0FECh; the
// short form is chosen unless the serial needs more than 32 bits or form=long.
// Names and versions are single words (underscores stand for blanks).
QJsonObject SimServer::provision(Board& board, const QStringList& args)
{
    qint64 model = 0, serial = 0;
    if (args.size() < 2 || !number(args[0], &model) || model < 0 || model > 0xFFFF || !number(args[1], &serial))
        return failure("usage: provision <board> <model> <serial> [name=..] [version=..] [form=short|long]");
    QString name = QStringLiteral("FS board");
    QString version = QStringLiteral("1.0");
    // Picks the form from the serial: 4294967295 still fits the short one, 4294967296 and negative
    // serials need the long one. A form= option below overrides this.
    bool longForm = serial < 0 || serial > 0xFFFFFFFFLL;
    for (const QString& a : args.mid(2)) {
        if (a.startsWith(QLatin1String("name=")))
            name = a.mid(5).replace(QLatin1Char('_'), QLatin1Char(' '));
        else if (a.startsWith(QLatin1String("version=")))
            version = a.mid(8);
        else if (a == QLatin1String("form=long"))
            longForm = true;
        else if (a == QLatin1String("form=short"))
            longForm = false;
        else
            return failure(QStringLiteral("unknown option %1").arg(a));
    }
    // Tested again because form=short may have overridden the choice made from the serial.
    if (!longForm && (serial < 0 || serial > 0xFFFFFFFFLL))
        return failure("the short form holds a 32-bit serial only");

    // Taken over the serial widened to 64 bits in both forms, so a serial has the same check value
    // whichever form stores it.
    const quint32 check = keyChecksum(quint64(serial));
    QByteArray record;
    quint16 address;
    // Both forms end at 0FF7h, right before the model code: 0FECh + 12 and 0FF0h + 8 are both
    // 0FF8h. Numbers are stored big-endian, the serial first and its check after it.
    if (longForm) {
        address = 0x0FEC;
        record.resize(12);
        qToBigEndian<qint64>(serial, record.data());
        qToBigEndian<quint32>(check, record.data() + 8);
    } else {
        address = 0x0FF0;
        record.resize(8);
        qToBigEndian<quint32>(quint32(serial), record.data());
        qToBigEndian<quint32>(check, record.data() + 4);
    }
    // The locator tells a reader where the record is and how long: address, size, then the CRC of
    // those three bytes. For the short form it is 0F F0 08 5B.
    QByteArray locator(3, '\0');
    qToBigEndian<quint16>(address, locator.data());
    locator[2] = char(record.size());
    locator.append(char(crc8(locator)));
    QByteArray modelCode(2, '\0');
    qToBigEndian<quint16>(quint16(model), modelCode.data());

    Eeprom& e = board.eeprom();
    // The fields do not overlap: the name ends before 0FE0h, below either record, and the version
    // ends at 0FFFh. The chain stops at the first failed write, and what was stored before it
    // remains.
    const bool ok = e.poke(0x0F80, locator) && e.poke(address, record) && e.poke(0x0FF8, modelCode)
        && e.poke(0x0FA0, paddedText(name, 64)) && e.poke(0x0FFA, paddedText(version, 6));
    if (!ok)
        return failure("EEPROM write failed");
    QJsonObject o = boardInfo(board);
    // Model 5 with serial 1234 gives "5##1234".
    o["key"] = QStringLiteral("%1##%2").arg(model).arg(serial);
    // A double holds any 32-bit value exactly.
    o["check"] = double(check);
    return success(o);
}

// fault <board> <knob> ...:
//   answer <command> <code> [times]   answer every (or the next times) such
//                                      command with this code and no data
//   warning on|off                     set the warning flag on every answer
//   slow <command> <ms>                the command executes this long (the
//                                      module does not acknowledge meanwhile)
//   stall <command> <ms> [times]       as slow, for the next times (default
//                                      1) such commands only
//   nack fs|eeprom <n>                 the next n address phases go unanswered
//   busy on|off                        report over 20000 unsent documents
//   busy <n>                           report n more unsent documents
//   expired on|off                     lifetime ended: documents are refused
//   ends <days>|off                    the lifetime ends that many days from
//                                      today (under 30: its warning is set)
//   unsent-age <days>|off              the oldest unsent document is said
//                                      to be that many days old (over 5:
//                                      the OFD warning 0x08 is set)
//   shift-back <hours>|off             the open shift is said to have opened
//                                      that many hours before its opening
//                                      (its 24 hours judged from then; that
//                                      shift only)
//   eeprom-flip <address> <bit>        invert one stored EEPROM bit
//   eeprom-writefail <n>               the next n page writes are acknowledged
//                                      but not stored
//   eeprom-failat <n>                  only the n-th next page write is
//                                      acknowledged but not stored
//   eeprom-cutat <n>                   the board loses power during the n-th
//                                      next page write: half of it is stored,
//                                      then the board is unplugged (replug
//                                      brings it back)
//   plant <type>                       file a signed document of that type
//                                      (e.g. 7) as the next in the archive
//   mute-after <command> <n> <ms>      the n-th next such command runs and
//                                      is answered; once its answer is read
//                                      the module takes no command for ms
//   unplug-at <command> [n]            the board is pulled out as the n-th
//                                      next such command arrives (default
//                                      the next); the command is not run
//   clear                              remove every fault of the board
QJsonObject SimServer::fault(Board& board, const QStringList& args)
{
    // Each branch tests the knob together with its arguments, so a known knob with missing or
    // unreadable arguments usually falls through to the general error at the end. The caller
    // already holds the board's mutex.
    if (args.isEmpty())
        return failure("usage: fault <board> <knob> ...");
    const QString& knob = args[0];
    qint64 a = 0, b = 0;
    bool flag = false;
    if (knob == QLatin1String("clear")) {
        board.module().clearFaults();
        board.eeprom().clearFaults();
        return success();
    }
    if (knob == QLatin1String("answer") && args.size() >= 3 && number(args[1], &a) && number(args[2], &b)) {
        // 0 stands for "no limit given", that is, answer every such command; stall below starts
        // from 1 instead.
        qint64 times = 0;
        if (args.size() > 3 && !number(args[3], &times))
            return failure("bad count");
        board.module().forceAnswer(quint8(a), quint8(b), int(times));
        return success();
    }
    if (knob == QLatin1String("mute-after") && args.size() >= 4 && number(args[1], &a) && a >= 0 && a < 256
        && number(args[2], &b) && b >= 1) {
        qint64 ms = 0;
        if (!number(args[3], &ms) || ms < 0)
            return failure("bad time");
        board.module().setMuteAfter(quint8(a), int(b), int(ms));
        return success();
    }
    if (knob == QLatin1String("unplug-at") && args.size() >= 2 && number(args[1], &a) && a >= 0 && a < 256) {
        qint64 count = 1;
        if (args.size() > 2 && (!number(args[2], &count) || count < 1))
            return failure("bad count");
        board.module().setUnplugAt(quint8(a), int(count));
        return success();
    }
    if (knob == QLatin1String("warning") && args.size() >= 2 && onOff(args[1], &flag)) {
        board.module().setWarning(flag);
        return success();
    }
    if (knob == QLatin1String("slow") && args.size() >= 3 && number(args[1], &a) && number(args[2], &b)) {
        board.module().setSlow(quint8(a), int(b));
        return success();
    }
    if (knob == QLatin1String("stall") && args.size() >= 3 && number(args[1], &a) && number(args[2], &b)) {
        qint64 times = 1;
        if (args.size() > 3 && (!number(args[3], &times) || times < 1))
            return failure("bad count");
        board.module().setStall(quint8(a), int(b), int(times));
        return success();
    }
    if (knob == QLatin1String("nack") && args.size() >= 3 && number(args[2], &b)) {
        if (args[1] == QLatin1String("fs"))
            board.module().setNackCount(int(b));
        else if (args[1] == QLatin1String("eeprom"))
            board.eeprom().setNackCount(int(b));
        else
            return failure("nack fs|eeprom <n>");
        return success();
    }
    if (knob == QLatin1String("message-size") && args.size() >= 2 && number(args[1], &a)) {
        if (a < 0 || a > 0xFFFF)
            return failure("out of range");
        board.module().setMessageSize(int(a));
        return success();
    }
    // The switch is tried before the number, so "busy 1" turns the flag on and "busy 0" turns it
    // off. "busy 2" gets to the next branch, and so does "busy 0x1", which reports one more unsent
    // document.
    if (knob == QLatin1String("busy") && args.size() >= 2 && onOff(args[1], &flag)) {
        board.module().setBusy(flag);
        return success();
    }
    if (knob == QLatin1String("busy") && args.size() >= 2 && number(args[1], &a) && a >= 0 && a <= 0xFFFF) {
        board.module().setExtraUnsent(quint32(a));
        return success();
    }
    if (knob == QLatin1String("expired") && args.size() >= 2 && onOff(args[1], &flag)) {
        board.module().setExpired(flag);
        return success();
    }
    if (knob == QLatin1String("ends") && args.size() >= 2) {
        if (args[1] == QLatin1String("off")) {
            // -1 means off, which is why the numeric form accepts no negative days. unsent-age and
            // shift-back use the same convention.
            board.module().setEndsInDays(-1);
            return success();
        }
        if (number(args[1], &a) && a >= 0 && a <= 0xFFFF) {
            board.module().setEndsInDays(int(a));
            return success();
        }
        return failure("ends <days>|off");
    }
    if (knob == QLatin1String("unsent-age") && args.size() >= 2) {
        if (args[1] == QLatin1String("off")) {
            board.module().setUnsentAgeDays(-1);
            return success();
        }
        if (number(args[1], &a) && a >= 0 && a <= 3650) {
            board.module().setUnsentAgeDays(int(a));
            return success();
        }
        return failure("unsent-age <days>|off");
    }
    if (knob == QLatin1String("shift-back") && args.size() >= 2) {
        if (args[1] == QLatin1String("off")) {
            board.module().setShiftBackHours(-1);
            return success();
        }
        // The limit is 87600 hours, the same 3650 days that unsent-age allows.
        if (number(args[1], &a) && a >= 0 && a <= 24 * 3650) {
            // Refused when no shift is open, as the shift-back applies to the current shift only;
            // switching it off needs no open shift.
            if (!board.module().setShiftBackHours(int(a)))
                return failure("no shift is open");
            return success();
        }
        return failure("shift-back <hours>|off");
    }
    if (knob == QLatin1String("eeprom-flip") && args.size() >= 3 && number(args[1], &a) && number(args[2], &b)) {
        // The range is tested before flipBit is called, and its own refusal gives the same
        // message.
        if (a < 0 || a >= Eeprom::kSize || b < 0 || b > 7 || !board.eeprom().flipBit(int(a), int(b)))
            return failure("out of range");
        return success();
    }
    if (knob == QLatin1String("eeprom-writefail") && args.size() >= 2 && number(args[1], &a)) {
        board.eeprom().setWriteFailCount(int(a));
        return success();
    }
    // Both knobs count from 1: 1 means the very next page write, so 0 is refused.
    if ((knob == QLatin1String("eeprom-failat") || knob == QLatin1String("eeprom-cutat")) && args.size() >= 2
        && number(args[1], &a) && a >= 1 && a <= 1000000) {
        if (knob == QLatin1String("eeprom-failat"))
            board.eeprom().setFailAt(int(a));
        else
            board.eeprom().setCutAt(int(a));
        return success();
    }
    if (knob == QLatin1String("plant") && args.size() >= 2 && number(args[1], &a) && a > 0 && a < 256) {
        // Refused while a document is open in the module.
        if (!board.module().plantDocument(quint8(a)))
            return failure("a document is open");
        return success();
    }
    // Reached by unknown knobs and by known ones whose arguments did not match; the words are
    // repeated so the sender can see what was read.
    return failure(QStringLiteral("bad fault %1").arg(args.join(QLatin1Char(' '))));
}
