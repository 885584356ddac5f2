// Many connections at once over loopback: kept-alive, idle and dripping
// connections hold no handler thread, so receipts are served among them;
// priority requests keep handlers a flood of status requests cannot take;
// per-address limits; pipelined requests answered in order; clients that
// do not read their answers hold no handler and are ended, counted; large
// bodies take room in turn by address; the "host" setting.

#include "httpserver/httpconnectionhandlerpool.h"
#include "httpserver/httplistener.h"
#include "httpserver/httpserverlog.h"
#include "servertestsupport.h"

#include <QSemaphore>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <memory>
#include <vector>

#ifdef Q_OS_UNIX
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <cerrno>
#include <sys/epoll.h>
#endif

namespace {

const QByteArray kRefusal = "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";

QByteArray ok(const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Clients in one Python process (asyncio): `pollers` kept-alive connections
// that ask for a status every 300 ms, `idle` ones that asked once and stay
// open, `drippers` that asked once and then send their next head a byte
// every 100 ms (connecting again whenever the server cuts them off). Once
// all of them are in place, `receipts` priority requests go out at once,
// each on a new connection. Prints what happened.
const char *const kCrowdScript = R"(
import asyncio, random, sys
port, pollers, idle, drippers, receipts = map(int, sys.argv[1:6])
stats = {'receipts_ok': 0, 'receipt_errors': [], 'polls': 0, 'poll_errors': 0, 'idle_cut': 0, 'drips_cut': 0}

async def exchange(reader, writer, request):
    writer.write(request)
    await writer.drain()
    head = await reader.readuntil(b'\r\n\r\n')
    status = int(head.split(b' ', 2)[1])
    length = 0
    for line in head.split(b'\r\n')[1:]:
        name, _, value = line.partition(b':')
        if name.strip().lower() == b'content-length':
            length = int(value)
    return status, await reader.readexactly(length)

async def poller(i, ready, stop):
    try:
        # Terminals do not all start in the same instant.
        await asyncio.sleep(random.uniform(0, 0.3))
        r, w = await asyncio.open_connection('127.0.0.1', port)
        first = True
        while not stop.is_set():
            status, body = await exchange(r, w, b'GET /status?id=%d HTTP/1.1\r\nHost: h\r\n\r\n' % i)
            stats['polls' if status == 200 else 'poll_errors'] += 1
            if first:
                ready.append(i)
                first = False
            try:
                await asyncio.wait_for(stop.wait(), 0.3)
            except asyncio.TimeoutError:
                pass
        w.close()
    except Exception:
        stats['poll_errors'] += 1
        ready.append(i)

async def idler(i, ready, stop):
    await asyncio.sleep(random.uniform(0, 0.3))
    r, w = await asyncio.open_connection('127.0.0.1', port)
    await exchange(r, w, b'GET /idle?id=%d HTTP/1.1\r\nHost: h\r\n\r\n' % i)
    ready.append(i)
    await stop.wait()
    try:
        if await asyncio.wait_for(r.read(1), 0.01) == b'':
            stats['idle_cut'] += 1
    except asyncio.TimeoutError:
        pass
    w.close()

async def dripper(i, ready, stop):
    counted = False
    await asyncio.sleep(random.uniform(0, 0.3))
    while not stop.is_set():
        r, w = await asyncio.open_connection('127.0.0.1', port)
        await exchange(r, w, b'GET /first?id=%d HTTP/1.1\r\nHost: h\r\n\r\n' % i)
        if not counted:
            ready.append(i)
            counted = True
        w.write(b'GET /drip HTTP/1.1\r\nHost: h\r\n')
        while not stop.is_set():
            try:
                data = await asyncio.wait_for(r.read(100), 0.1)
            except asyncio.TimeoutError:
                w.write(b'X')
                continue
            if data:
                stats['receipt_errors'].append('dripper answered %r' % data[:40])
            else:
                stats['drips_cut'] += 1
            break
        w.close()

async def receipt(i):
    try:
        r, w = await asyncio.open_connection('127.0.0.1', port)
        status, body = await exchange(r, w, b'POST /fiscal?ms=100&id=%d HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}' % i)
        if (status, body) == (200, b'done /fiscal %d' % i):
            stats['receipts_ok'] += 1
        else:
            stats['receipt_errors'].append('%d %r' % (status, body[:40]))
        w.close()
    except Exception as e:
        stats['receipt_errors'].append(type(e).__name__)

async def main():
    stop = asyncio.Event()
    ready = []
    tasks = [asyncio.ensure_future(poller(i, ready, stop)) for i in range(pollers)]
    tasks += [asyncio.ensure_future(idler(i, ready, stop)) for i in range(idle)]
    tasks += [asyncio.ensure_future(dripper(i, ready, stop)) for i in range(drippers)]
    while len(ready) < pollers + idle + drippers:
        await asyncio.sleep(0.05)
    # Drippers are cut off after the read time-out and come back meanwhile.
    await asyncio.sleep(1.5 if drippers else 0.5)
    await asyncio.gather(*(receipt(i) for i in range(receipts)))
    await asyncio.sleep(0.3)
    stop.set()
    await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), 30)
    print('receipts %d/%d %s; polls %s; poll errors %d; idle cut %d; drips cut %s' % (
        stats['receipts_ok'], receipts, stats['receipt_errors'][:3], 'yes' if stats['polls'] >= pollers else 'no',
        stats['poll_errors'], stats['idle_cut'], 'yes' if stats['drips_cut'] >= drippers else 'no'))

asyncio.get_event_loop().run_until_complete(main())
)";

QByteArray runCrowd(quint16 port, int pollers, int idle, int drippers, int receipts)
{
    QStringList arguments;
    for (int value : {int(port), pollers, idle, drippers, receipts})
        arguments << QString::number(value);
    return runPython(QString::fromLatin1(kCrowdScript), arguments).trimmed();
}

#ifdef Q_OS_UNIX
// A plain client socket from `source` (a 127.x.y.z address), with a small
// receive buffer when `receiveBuffer` is set; -1 on failure.
int connectFrom(const char *source, quint16 port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The most the system lets a socket's send buffer grow to (its TCP
// autotuning bound), 4 MiB where unknown.
qint64 systemSendBufferMax()
{
    QFile file(QStringLiteral("/proc/sys/net/ipv4/tcp_wmem"));
    if (!file.open(QIODevice::ReadOnly))
        return qint64(4) << 20;
    const QList<QByteArray> fields = file.readAll().simplified().split(' ');
    const qint64 most = fields.size() == 3 ? fields[2].toLongLong() : 0;
    return most > 0 ? most : qint64(4) << 20;
}

// Server-side connections of `port` open in this process (sockets whose
// own port it is and that have a peer).
int serverConnections(quint16 port)
{
    int count = 0;
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &entry : entries) {
        const int fd = entry.toInt();
        // The listener takes IPv4 clients on a dual-stack socket: their
        // connections are IPv6 ones (the port is at the same place in both).
        sockaddr_storage own{};
        socklen_t length = sizeof own;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&own), &length) != 0
            || (own.ss_family != AF_INET && own.ss_family != AF_INET6)
            || ntohs(reinterpret_cast<const sockaddr_in *>(&own)->sin_port) != port)
            continue;
        sockaddr_storage peer{};
        length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0)
            ++count;
    }
    return count;
}

// The connection handlers' threads of this process (named by their class).
int handlerThreads()
{
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("HttpConnectionH"))
            ++count;
    }
    return count;
}

bool sendWhole(int fd, const QByteArray &bytes)
{
    for (int sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += int(n);
    }
    return true;
}

// Reads until `size` bytes have come, the connection ends or `ms` pass.
QByteArray receiveUpTo(int fd, int size, int ms)
{
    QByteArray data;
    QDeadlineTimer deadline(ms);
    char chunk[65536];
    while (data.size() < size && !deadline.hasExpired()) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, int(std::max<qint64>(1, deadline.remainingTime()))) <= 0)
            continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        data.append(chunk, int(n));
    }
    return data;
}

// Whether the server ends the connection within `ms` (what comes before is
// dropped).
bool endedWithin(int fd, int ms)
{
    QDeadlineTimer deadline(ms);
    char chunk[65536];
    while (!deadline.hasExpired()) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, int(std::max<qint64>(1, deadline.remainingTime()))) <= 0)
            continue;
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0)
            return true;
    }
    return false;
}

// A till's receipt on `fd` with the credentials of the login "till": true
// when its whole answer comes within `ms`.
bool tillReceipt(int fd, int id, int ms = 10000)
{
    const QByteArray number = QByteArray::number(id);
    if (!sendWhole(fd, "GET /fiscal?ms=0&id=" + number + " HTTP/1.1\r\nHost: h\r\nAuthorization: login till\r\n\r\n"))
        return false;
    const QByteArray answer = ok("done /fiscal " + number);
    return receiveUpTo(fd, answer.size(), ms) == answer;
}

// `count` strangers, each on an address of its own (127.0.1.20 on), whose
// requests hold a handler each (/stuck) until released, their connections
// in `held`: false unless all of them are in service within 5 s.
bool strangersStuck(HandlerStats &stats, quint16 port, int count, std::vector<int> &held)
{
    for (int i = 0; i < count; ++i) {
        held.push_back(connectFrom(("127.0.1." + QByteArray::number(20 + i)).constData(), port));
        if (held.back() < 0 || !sendWhole(held.back(), "GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n"))
            return false;
    }
    return QTest::qWaitFor([&stats, count] { return stats.inService.load() == count; }, 5000);
}
#endif

#ifdef Q_OS_LINUX
// `count` clients from `source` (a 127.x.y.z address) on a thread of their
// own, each connecting again at once whenever the server ends or refuses
// it; they never send. Counts the connections made and not ended yet, and
// the 503 answers read.
class Reconnecting
{
public:
    Reconnecting(const char *source, quint16 port, int count) : source(source), port(port), count(count)
    {
        thread = std::thread([this] { run(); });
    }
    ~Reconnecting() { stop(); }
    Reconnecting(const Reconnecting &) = delete;
    Reconnecting &operator=(const Reconnecting &) = delete;

    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }

    std::atomic<int> connected{0};
    std::atomic<int> refusals{0};

private:
    struct Client
    {
        bool connected = false;
        bool answered = false;
    };

    // A connection begun without waiting; false when none could be begun.
    bool open(int poller, QHash<int, Client> &clients)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        // The port is chosen by the connect, for the server's address: the
        // clients never run out of ports however often they come again.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        event.data.fd = fd;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
            || (::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)
            || ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            return false;
        }
        clients.insert(fd, Client());
        return true;
    }

    void run()
    {
        const int poller = ::epoll_create1(EPOLL_CLOEXEC);
        if (poller < 0)
            return;
        QHash<int, Client> clients;
        int missing = count;
        char chunk[4096];
        while (!stopping) {
            for (; missing > 0 && open(poller, clients); --missing) {
            }
            epoll_event events[256];
            const int n = ::epoll_wait(poller, events, 256, 20);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                Client &client = clients[fd];
                bool ended = (events[i].events & (EPOLLERR | EPOLLHUP)) != 0 && !client.connected;
                if (!ended && !client.connected && (events[i].events & EPOLLOUT)) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    if (error == 0) {
                        client.connected = true;
                        ++connected;
                        epoll_event event{};
                        event.events = EPOLLIN | EPOLLRDHUP;
                        event.data.fd = fd;
                        ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &event);
                    } else {
                        ended = true;
                    }
                }
                while (!ended && client.connected && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
                    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                    if (got > 0) {
                        if (!client.answered && QByteArray::fromRawData(chunk, int(got)).startsWith("HTTP/1.1 503"))
                            ++refusals;
                        client.answered = true;
                        continue;
                    }
                    ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                    break;
                }
                if (ended) {
                    if (client.connected)
                        --connected;
                    clients.remove(fd);
                    ::close(fd);
                    ++missing;
                }
            }
        }
        for (auto it = clients.cbegin(); it != clients.cend(); ++it)
            ::close(it.key());
        ::close(poller);
    }

    const char *source;
    quint16 port;
    int count;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// The request handler of the tests, counting the clients the listener
// refused at the bound, and telling when the credentials of a request
// from the login "till" are checked before its body.
class BoundCountingHandler : public ScriptedHandler
{
public:
    struct Counts
    {
        std::atomic<int> refused{0};
        std::atomic<bool> tillChecked{false};
    };

    BoundCountingHandler(HandlerStats *stats, Counts *counts) : ScriptedHandler(stats), counts(counts) {}

    void refusedUnserved(const QHostAddress &, const QByteArray &, const QByteArray &, int,
                         const char *reason) const override
    {
        if (qstrcmp(reason, "too many connections") == 0)
            ++counts->refused;
    }

    QByteArray checkBeforeBody(HttpRequest &head) const override
    {
        if (head.getHeader("Authorization") == "login till")
            counts->tillChecked = true;
        return ScriptedHandler::checkBeforeBody(head);
    }

private:
    Counts *counts;
};

// Runs on the listener's thread (by a call queued to `context`) once each
// turn of its event loop, until stopped: the most clients refused at the
// bound between two turns. Its first run holds the thread until released.
struct TurnProbe
{
    QSemaphore holding;
    QSemaphore release;
    std::atomic<bool> stopping{false};
    std::atomic<bool> stopped{false};
    std::atomic<int> most{0};
    std::atomic<int> turns{0};
    int last = 0;

    static void start(const std::shared_ptr<TurnProbe> &probe, QObject *context, std::atomic<int> *refused)
    {
        QMetaObject::invokeMethod(
            context,
            [probe, context, refused] {
                probe->holding.release();
                // Never held for good, should the test end early.
                probe->release.tryAcquire(1, 30000);
                probe->last = refused->load();
                turn(probe, context, refused);
            },
            Qt::QueuedConnection);
    }

    static void turn(const std::shared_ptr<TurnProbe> &probe, QObject *context, std::atomic<int> *refused)
    {
        if (probe->stopping) {
            probe->stopped = true;
            return;
        }
        const int now = refused->load();
        probe->most = std::max(probe->most.load(), now - probe->last);
        probe->last = now;
        ++probe->turns;
        QMetaObject::invokeMethod(
            context, [probe, context, refused] { turn(probe, context, refused); }, Qt::QueuedConnection);
    }
};
#endif

// Info lines of the server log (from any thread) while a test collects
// them.
QMutex g_infoMutex;
QStringList g_infoLines;
QtMessageHandler g_passOn = nullptr;

void keepInfo(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtInfoMsg) {
        QMutexLocker lock(&g_infoMutex);
        g_infoLines << message;
    }
    if (g_passOn)
        g_passOn(type, context, message);
}

QStringList infoLines()
{
    QMutexLocker lock(&g_infoMutex);
    return g_infoLines;
}

// Collects the info lines while it lives, with the refusal log started
// afresh (so that every address's first line is written in full).
struct InfoLines
{
    InfoLines()
    {
        RefusalLog::instance().reset();
        {
            QMutexLocker lock(&g_infoMutex);
            g_infoLines.clear();
        }
        g_passOn = qInstallMessageHandler(keepInfo);
    }
    ~InfoLines()
    {
        qInstallMessageHandler(g_passOn);
        g_passOn = nullptr;
    }
    InfoLines(const InfoLines &) = delete;
    InfoLines &operator=(const InfoLines &) = delete;
};

// Ends the /stuck handlers (and slow checks) however a test ends.
struct ReleaseStuck
{
    HandlerStats &stats;
    ~ReleaseStuck() { stats.releaseStuck = true; }
};

} // namespace

// The request handler of the tests with refusals from a request's head:
// a page of another site (/elsewhere) is refused before anything else, counted;
// a route that takes no body (/closed) once the credentials are checked.
class HeadRefusingHandler : public ScriptedHandler
{
public:
    HeadRefusingHandler(HandlerStats *stats, std::atomic<int> *refusals) : ScriptedHandler(stats), refusals(refusals) {}

    QByteArray refuseBeforeBody(HttpRequest &head) const override
    {
        if (head.getPath() != "/elsewhere")
            return QByteArray();
        ++*refusals;
        return "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 9\r\n\r\nForbidden";
    }

    bool refusesOnceChecked(HttpRequest &head) const override { return head.getPath() == "/closed"; }

    QByteArray checkBeforeBody(HttpRequest &head) const override
    {
        if (head.getPath() == "/closed")
            return "HTTP/1.1 405 Method not allowed\r\nConnection: close\r\nContent-Length: 3\r\n\r\n405";
        return ScriptedHandler::checkBeforeBody(head);
    }

private:
    std::atomic<int> *refusals;
};

class TestConnections : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        qputenv("ALLUSERSPROFILE", dir.path().toLocal8Bit());
#ifdef Q_OS_UNIX
        // The server side of every client connection lives in this process.
        rlimit limit{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_cur < 4096 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = std::min<rlim_t>(4096, limit.rlim_max);
            QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        }
#endif
    }

    // With the default pool of 100 handlers: every receipt is answered among
    // hundreds of open kept-alive connections, polling, idle or dripping
    // their next head, and none of those is cut off before its time.
    void receiptsAmongManyConnections_data()
    {
        QTest::addColumn<int>("pollers");
        QTest::addColumn<int>("idle");
        QTest::addColumn<int>("drippers");
        QTest::addColumn<int>("readTimeout");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("300 polling and 200 idle")
            << 300 << 200 << 0 << 60000
            << QByteArray("receipts 20/20 []; polls yes; poll errors 0; idle cut 0; drips cut yes");
        QTest::newRow("150 dripping")
            << 0 << 0 << 150 << 1000
            << QByteArray("receipts 20/20 []; polls yes; poll errors 0; idle cut 0; drips cut yes");
    }

    void receiptsAmongManyConnections()
    {
        QFETCH(int, pollers);
        QFETCH(int, idle);
        QFETCH(int, drippers);
        QFETCH(int, readTimeout);
        QFETCH(QByteArray, expected);
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"readTimeout", readTimeout}}, &stats));
        QCOMPARE(runCrowd(server.port, pollers, idle, drippers, 20), expected);
        // The handlers served requests only, never more than the pool holds.
        QVERIFY2(stats.maxDepth.load() == 1, "a request was served inside another");
    }

    // Pipelined requests of every kind are answered in order: some wait in a
    // nested event loop, some are priority requests, some carry bodies.
    void pipelinedRequestsInOrder()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"readTimeout", 5000}}, &stats));
        RawClient client;
        QVERIFY(client.connectTo(server.port));
        QByteArray requests;
        QList<QByteArray> answers;
        for (int i = 0; i < 50; ++i) {
            const QByteArray id = QByteArray::number(i);
            if (i % 5 == 1) {
                requests += "GET /fiscal?ms=20&id=" + id + " HTTP/1.1\r\nHost: h\r\n\r\n";
                answers << ok("done /fiscal " + id);
            } else if (i % 7 == 2) {
                requests += "POST /echo?a=" + id + " HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nb=" + id.right(1);
                answers << ok("POST /echo a=" + id + " b=" + id.right(1) + " body=b=" + id.right(1));
            } else {
                requests += "GET /p?id=" + id + " HTTP/1.1\r\nHost: h\r\n\r\n";
                answers << ok("path=/p" + id);
            }
        }
        client.send(requests);
        for (int i = 0; i < answers.size(); ++i) {
            const QByteArray answer = client.readAnswer(5000);
            if (answers.at(i).contains("/echo"))
                QVERIFY2(answer.endsWith(answers.at(i).mid(answers.at(i).indexOf("\r\n\r\n"))), answer.constData());
            else
                QCOMPARE(answer, answers.at(i));
        }
        QCOMPARE(stats.served.load(), 50);
    }

    // A flood of status requests never takes the handlers kept for priority
    // requests: a receipt is served at once; a second one waits for the next
    // free handler, while a status request is refused after its shorter
    // wait.
    void statusFloodLeavesReceiptsAHandler()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxThreads", 4},
                              {"reservedThreads", 1},
                              {"priorityWait", 10000},
                              {"requestWait", 500},
                              {"maxRequestsPerAddress", 100},
                              {"readTimeout", 20000}},
                             &stats));
        std::vector<std::unique_ptr<RawClient>> flood;
        for (int i = 0; i < 8; ++i) {
            flood.push_back(std::make_unique<RawClient>());
            QVERIFY(flood.back()->connectTo(server.port));
            flood.back()->send("GET /slow?ms=3000&id=" + QByteArray::number(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
        }
        QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 3, 10000);

        RawClient first;
        QVERIFY(first.connectTo(server.port));
        first.send("POST /fiscal?ms=1500&id=A HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 4, 10000);

        RawClient second;
        QVERIFY(second.connectTo(server.port));
        second.send("POST /fiscal?ms=10&id=B HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
        RawClient status;
        QVERIFY(status.connectTo(server.port));
        status.send("GET /status HTTP/1.1\r\nHost: h\r\n\r\n");
        QVERIFY(status.waitClosed());
        QCOMPARE(status.buffer, kRefusal);

        QCOMPARE(first.readAnswer(), ok("done /fiscal A"));
        QCOMPARE(second.readAnswer(), ok("done /fiscal B"));
        int served = 0;
        int refused = 0;
        for (auto &client : flood) {
            const QByteArray answer = client->readAnswer();
            served += answer.startsWith("HTTP/1.1 200 OK") ? 1 : 0;
            refused += answer == kRefusal ? 1 : 0;
        }
        QCOMPARE(served, 3);
        QCOMPARE(refused, 5);
    }

    // A priority request that finds no handler within its wait is refused.
    void priorityWaitEnds()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxThreads", 1}, {"priorityWait", 300}, {"readTimeout", 20000}}, &stats));
        RawClient busy;
        QVERIFY(busy.connectTo(server.port));
        busy.send("GET /fiscal?ms=3000&id=A HTTP/1.1\r\nHost: h\r\n\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 1, 10000);
        RawClient late;
        QVERIFY(late.connectTo(server.port));
        late.send("GET /fiscal?ms=10&id=B HTTP/1.1\r\nHost: h\r\n\r\n");
        QVERIFY(late.waitClosed(2500));
        QCOMPARE(late.buffer, kRefusal);
        QCOMPARE(busy.readAnswer(), ok("done /fiscal A"));
    }

    // While every handler is busy with a long request, no handler waits on
    // the kept-alive connections nor for new clients: a request that comes
    // then is still taken over by the listener at once and, with no wait for
    // a handler allowed, refused, on a kept-alive connection as on a new one,
    // rather than left unseen until a handler is free.
    void requestsWhileEveryHandlerIsBusy()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxThreads", 2}, {"maxRequestsPerAddress", 2}, {"reservedThreads", 0}, {"requestWait", 0},
                              {"readTimeout", 20000}},
                             &stats));
        RawClient kept;
        QVERIFY(kept.connectTo(server.port));
        kept.send("GET /x?id=1 HTTP/1.1\r\nHost: h\r\n\r\n");
        QCOMPARE(kept.readAnswer(), ok("path=/x1"));
        RawClient a, b;
        QVERIFY(a.connectTo(server.port));
        QVERIFY(b.connectTo(server.port));
        // Long enough that both are in service together however late the
        // second handler takes its request on a busy machine (4 s did not
        // overlap there), and still are when the refusals have been read.
        a.send("GET /slow?ms=15000&id=a HTTP/1.1\r\nHost: h\r\n\r\n");
        b.send("GET /slow?ms=15000&id=b HTTP/1.1\r\nHost: h\r\n\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 2, 10000);
        kept.send("GET /x?id=2 HTTP/1.1\r\nHost: h\r\n\r\n");
        RawClient fresh;
        QVERIFY(fresh.connectTo(server.port));
        fresh.send("GET /x?id=3 HTTP/1.1\r\nHost: h\r\n\r\n");
        QVERIFY(kept.waitClosed(2000));
        QCOMPARE(kept.buffer, kRefusal);
        QVERIFY(fresh.waitClosed(2000));
        QCOMPARE(fresh.buffer, kRefusal);
        QCOMPARE(stats.inService.load(), 2);
        QCOMPARE(a.readAnswer(30000), ok("done /slow a"));
        QCOMPARE(b.readAnswer(30000), ok("done /slow b"));
    }

    // A head the parser refuses from what has come of it (one header line
    // beyond the bound, in pieces, its end never sent) is answered by the
    // listener itself while every handler is busy: it waits for no handler,
    // so a stranger's flood of such heads never has the pool make handlers.
    void refusedHeadTakesNoHandler()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxThreads", 2}, {"maxRequestsPerAddress", 2}, {"reservedThreads", 0}, {"requestWait", 0},
                              {"readTimeout", 20000}},
                             &stats));
        RawClient a, b;
        QVERIFY(a.connectTo(server.port));
        QVERIFY(b.connectTo(server.port));
        a.send("GET /slow?ms=15000&id=a HTTP/1.1\r\nHost: h\r\n\r\n");
        b.send("GET /slow?ms=15000&id=b HTTP/1.1\r\nHost: h\r\n\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 2, 10000);
        QByteArray head = "POST /fiscal HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n";
        for (int i = 3; i <= HttpRequest::kMaxHeaderLines + 1; ++i)
            head += "X-a" + QByteArray::number(i) + ": b\r\n";
        RawClient flood;
        QVERIFY(flood.connectTo(server.port));
        flood.send(head.left(head.size() / 2));
        flood.send(head.mid(head.size() / 2));
        QVERIFY(flood.waitClosed(5000));
        QVERIFY2(flood.buffer.startsWith("HTTP/1.1 413 "), flood.buffer.constData());
        QCOMPARE(stats.inService.load(), 2);
        QCOMPARE(a.readAnswer(30000), ok("done /slow a"));
        QCOMPARE(b.readAnswer(30000), ok("done /slow b"));
    }

    // One client address holds at most so many connections and requests in
    // progress; priority requests beyond the request limit wait their turn.
    void perAddressLimits()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxConnectionsPerAddress", 3},
                              {"maxRequestsPerAddress", 2},
                              {"priorityWait", 10000},
                              {"requestWait", 500},
                              {"readTimeout", 20000}},
                             &stats));
        RawClient a, b, c, d;
        QVERIFY(a.connectTo(server.port));
        QVERIFY(b.connectTo(server.port));
        QVERIFY(c.connectTo(server.port));
        QVERIFY(d.connectTo(server.port));
        QVERIFY(d.waitClosed());
        QCOMPARE(d.buffer, kRefusal);

        a.send("GET /slow?ms=3000&id=a HTTP/1.1\r\nHost: h\r\n\r\n");
        b.send("GET /slow?ms=3000&id=b HTTP/1.1\r\nHost: h\r\n\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 2, 10000);
        c.send("GET /status HTTP/1.1\r\nHost: h\r\n\r\n");
        QVERIFY(c.waitClosed());
        QCOMPARE(c.buffer, kRefusal);

        // The refused connection counts for its address while it is drained,
        // no longer once it has ended: a new one is taken, and its receipt
        // waits for one of the two requests to end.
        std::unique_ptr<RawClient> e;
        const QDeadlineTimer admitted(5000);
        do {
            e.reset(new RawClient);
            QVERIFY(e->connectTo(server.port));
        } while (e->waitClosed(200) && !admitted.hasExpired());
        e->send("GET /fiscal?ms=10&id=e HTTP/1.1\r\nHost: h\r\n\r\n");
        QCOMPARE(e->readAnswer(), ok("done /fiscal e"));
        QCOMPARE(a.readAnswer(), ok("done /slow a"));
        QCOMPARE(b.readAnswer(), ok("done /slow b"));
    }

#ifdef Q_OS_UNIX
    // Clients that pipeline requests and do not read their answers hold no
    // handler: what they do not take is written by the listener, while
    // another client is served at once by the same two handlers. A reader
    // gets its answers whole and in order; the next pipelined request is
    // read only once the answer before it has gone; one that takes nothing
    // at the minimum rate is ended and counted as a slow reader.
    void slowReadersHoldNoHandler()
    {
        const InfoLines collecting;
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxThreads", 2},
                              {"reservedThreads", 0},
                              {"requestWait", 5000},
                              {"maxRequestsPerAddress", 100},
                              {"readTimeout", 3000},
                              // The time to take an answer is at most this:
                              // long enough for the first reader to be read
                              // below on a slow machine too.
                              {"bodyTimeout", 8000}},
                             &stats));
        // Answers larger than the kernel's buffers take (4 MiB on loopback).
        const QByteArray big = "GET /bigone?mb=3 HTTP/1.1\r\nHost: h\r\n\r\n";
        const QByteArray pipelined = big + "GET /p?id=2 HTTP/1.1\r\nHost: h\r\n\r\n" + big
            + "GET /p?id=4 HTTP/1.1\r\nHost: h\r\n\r\n";
        std::vector<int> readers;
        for (const char *source : {"127.0.0.71", "127.0.0.72", "127.0.0.73", "127.0.0.74"}) {
            readers.push_back(connectFrom(source, server.port, 4096));
            QVERIFY(readers.back() >= 0);
            QVERIFY(sendWhole(readers.back(), pipelined));
        }
        QTRY_VERIFY_WITH_TIMEOUT(stats.served.load() >= 4 && stats.inService.load() == 0, 5000);

        QElapsedTimer clock;
        clock.start();
        RawClient other;
        QVERIFY(other.connectTo(server.port));
        other.send("GET /p?id=1 HTTP/1.1\r\nHost: h\r\n\r\n");
        QCOMPARE(other.readAnswer(3000), ok("path=/p1"));
        QVERIFY2(clock.elapsed() < 1000, QByteArray::number(clock.elapsed()).constData());

        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n";
        const QByteArray whole = head + QByteArray(3 << 20, 'x') + ok("path=/p2") + head + QByteArray(3 << 20, 'x')
            + ok("path=/p4");
        QCOMPARE(receiveUpTo(readers[0], whole.size(), 5000), whole);

        // The others read nothing until the server has ended them.
        const auto allEnded = [] {
            const QStringList lines = infoLines();
            for (const char *source : {"127.0.0.72", "127.0.0.73", "127.0.0.74"}) {
                if (!lines.contains(QStringLiteral("Connection ended by the server (slow reader) - %1")
                                        .arg(QLatin1String(source))))
                    return false;
            }
            return true;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(allEnded(), qPrintable(infoLines().join('\n')), 30000);
        for (std::size_t i = 1; i < readers.size(); ++i)
            QVERIFY(endedWithin(readers[i], 10000));
        // The last request of each was never read: its answer before it had
        // not gone.
        QVERIFY2(stats.served.load() <= 4 + 3 * 3 + 1, QByteArray::number(stats.served.load()).constData());
        for (const int fd : readers)
            ::close(fd);
    }

    // Strangers that pipeline requests which keep the processor busy, and
    // read nothing, never make the pool grow beyond the handlers made at
    // once: a handler more would only share the same processors, with the
    // registers' threads too. A till whose credentials were found good is
    // served meanwhile, on a handler made for it, while their requests
    // still wait; theirs are all served in the end.
    void strangersAtWorkLeaveThePoolAsIs()
    {
        const int eager = HttpConnectionHandlerPool::eagerHandlers();
        const int strangers = 2 * eager + 8;
        const int perStranger = 40;
        HandlerStats stats;
        TestServer server;
        // Handlers idle after the flood are kept: the pool ends at its peak.
        QVERIFY(server.start({{"maxThreads", strangers + 8},
                              {"reservedThreads", 0},
                              {"maxRequestsPerAddress", strangers + 8},
                              {"requestWait", 60000},
                              {"readTimeout", 60000},
                              {"cleanupInterval", 3600000}},
                             &stats));
        RawClient till;
        QVERIFY(till.connectTo(server.port));
        till.send("GET /p?id=1 HTTP/1.1\r\nHost: h\r\nAuthorization: login till\r\n\r\n");
        QCOMPARE(till.readAnswer(), ok("path=/p1"));

        QByteArray pipelined;
        for (int i = 0; i < perStranger; ++i)
            pipelined += "GET /spin?ms=5 HTTP/1.1\r\nHost: h\r\n\r\n";
        std::vector<int> readers;
        for (int i = 0; i < strangers; ++i) {
            const QByteArray source = "127.0.2." + QByteArray::number(10 + i % 8);
            readers.push_back(connectFrom(source.constData(), server.port, 4096));
            QVERIFY(readers.back() >= 0);
            QVERIFY(sendWhole(readers.back(), pipelined));
        }
        const int total = 1 + strangers * perStranger;
        // The strangers' requests are being served (a count that only grows:
        // how many are in service at once changes between two looks).
        QTRY_VERIFY_WITH_TIMEOUT(stats.served.load() > 2 * eager, 10000);

        till.send("GET /p?id=2 HTTP/1.1\r\nHost: h\r\nAuthorization: login till\r\n\r\n");
        QCOMPARE(till.readAnswer(10000), ok("path=/p2"));
        QVERIFY2(stats.served.load() < total, QByteArray::number(stats.served.load()).constData());

        QTRY_COMPARE_WITH_TIMEOUT(stats.served.load(), total + 1, 120000);
        // The handlers made at once, one made for the till's request and one
        // for a handler seen waiting a moment (for a lock, say).
        QVERIFY2(handlerThreads() <= eager + 2,
                 qPrintable(QStringLiteral("%1 handlers, %2 made at once").arg(handlerThreads()).arg(eager)));
        for (const int fd : readers)
            ::close(fd);
    }

    // A client that pipelines requests and never reads ends as a slow reader
    // at the read time-out, whether the system took all its answers or the
    // listener holds the rest: its connection is reset, so that its end sees
    // the end at once and the system keeps nothing it never took (a plain
    // close leaves the answers queued, and the client's end open, while the
    // system retries for minutes).
    void unreadAnswersEndedAtOnce_data()
    {
        QTest::addColumn<int>("requests");
        QTest::newRow("answers the system may take whole") << 400;
        QTest::newRow("answers beyond the system's buffers") << 40000;
    }

    void unreadAnswersEndedAtOnce()
    {
        QFETCH(int, requests);
        const InfoLines collecting;
        HandlerStats stats;
        TestServer server;
        // Long enough for the client's window to have stayed shut through
        // the system's first window probes (3 s).
        QVERIFY(server.start({{"maxRequestsPerAddress", 100}, {"readTimeout", 5000}}, &stats));
        const int reader = connectFrom("127.0.0.75", server.port, 4096);
        QVERIFY(reader >= 0);
        QByteArray pipelined;
        for (int i = 0; i < requests; ++i)
            pipelined += "GET /p?id=" + QByteArray::number(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
        // As much as the system takes; the client reads nothing. (A sanitizer
        // build on a busy machine takes tens of seconds to answer 40,000.)
        ::send(reader, pipelined.constData(), size_t(pipelined.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        QTRY_VERIFY2_WITH_TIMEOUT(
            infoLines().contains(QStringLiteral("Connection ended by the server (slow reader) - 127.0.0.75")),
            qPrintable(infoLines().join('\n')), 90000);
        const auto established = [reader] {
            tcp_info info{};
            socklen_t length = sizeof info;
            return ::getsockopt(reader, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_ESTABLISHED;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!established(), 2000);
        QVERIFY2(!infoLines().contains(QStringLiteral("Connection ended by the server (idle) - 127.0.0.75")),
                 qPrintable(infoLines().join('\n')));
        ::close(reader);
    }

    // A client that takes a large answer steadily, in small reads, past the
    // read time-out, gets it whole: its window, shut between two reads, does
    // not make it a slow reader.
    void steadyReaderTakesItsAnswerWhole()
    {
        const InfoLines collecting;
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxRequestsPerAddress", 100}, {"readTimeout", 1000}}, &stats));
        const int reader = connectFrom("127.0.0.76", server.port, 4096);
        QVERIFY(reader >= 0);
        QVERIFY(sendWhole(reader, "GET /bigone?mb=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n";
        QByteArray answer;
        QDeadlineTimer deadline(30000);
        char chunk[4096];
        // 4 KiB every 15 ms: about 270 KiB a second, 4 s for the answer.
        while (answer.size() < head.size() + (1 << 20) && !deadline.hasExpired()) {
            const ssize_t n = ::recv(reader, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                break;
            if (n > 0)
                answer.append(chunk, int(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        QCOMPARE(answer.size(), head.size() + (1 << 20));
        QVERIFY(answer.startsWith(head));
        QVERIFY2(!infoLines().join('\n').contains(QLatin1String("slow reader")), qPrintable(infoLines().join('\n')));
        ::close(reader);
    }

    // One address's clients, and one login's from many addresses, leave a
    // bounded number of answer bytes unread: beyond it a connection is ended
    // at once, as a slow reader.
    void unreadAnswersBounded_data()
    {
        QTest::addColumn<int>("addresses");
        QTest::addColumn<QByteArray>("credentials");
        QTest::newRow("one address") << 1 << QByteArray();
        QTest::newRow("one login from 24 addresses") << 24 << QByteArray("Authorization: login reader\r\n");
    }

    void unreadAnswersBounded()
    {
        QFETCH(int, addresses);
        QFETCH(QByteArray, credentials);
        const InfoLines collecting;
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxRequestsPerAddress", 100}, {"readTimeout", 30000}}, &stats));
        if (!credentials.isEmpty()) {
            // The login is known good from its first request on.
            const int first = connectFrom("127.0.0.90", server.port);
            QVERIFY(sendWhole(first, "GET /x HTTP/1.1\r\nHost: h\r\n" + credentials + "\r\n"));
            QCOMPARE(receiveUpTo(first, ok("path=/x").size(), 5000), ok("path=/x"));
            ::close(first);
        }
        // What the kernel's buffers do not take of each answer is held.
        const QByteArray big = "GET /bigone?mb=4 HTTP/1.1\r\nHost: h\r\n" + credentials + "\r\n";
        std::vector<int> readers;
        for (int i = 0; i < 24; ++i) {
            const QByteArray source = "127.0.1." + QByteArray::number(1 + i % addresses);
            readers.push_back(connectFrom(source.constData(), server.port, 4096));
            QVERIFY(readers.back() >= 0);
            QVERIFY(sendWhole(readers.back(), big));
        }
        // Long before the read time-out.
        QTRY_VERIFY2_WITH_TIMEOUT(
            infoLines().filter(QStringLiteral("Connection ended by the server (slow reader) - 127.0.1.")).size() > 0,
            qPrintable(QString::number(stats.served.load()) + ' ' + infoLines().join('\n')), 5000);
        for (const int fd : readers)
            ::close(fd);
    }

    // One login's requests hold at most an address's share of the handlers,
    // from however many addresses (and one more at an address that has none
    // in progress): another login's request is served at once beside them,
    // and theirs in turn.
    void requestsBoundedByLogin()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxThreads", 8}, {"reservedThreads", 0}, {"maxRequestsPerAddress", 2},
                              {"requestWait", 10000}, {"readTimeout", 10000}},
                             &stats));
        const QByteArray busy = "Authorization: login busy\r\n";
        const int first = connectFrom("127.0.0.10", server.port);
        QVERIFY(sendWhole(first, "GET /x HTTP/1.1\r\nHost: h\r\n" + busy + "\r\n"));
        QCOMPARE(receiveUpTo(first, ok("path=/x").size(), 5000), ok("path=/x"));
        ::close(first);
        std::vector<int> burst;
        for (int i = 0; i < 8; ++i) {
            const QByteArray source = "127.0.0." + QByteArray::number(10 + i % 4);
            burst.push_back(connectFrom(source.constData(), server.port));
            QVERIFY(sendWhole(burst.back(), "GET /slow?ms=600&id=" + QByteArray::number(i)
                                                + " HTTP/1.1\r\nHost: h\r\n" + busy + "\r\n"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(stats.inService.load() >= 2, 5000);
        // Unbounded, the eight would take every handler.
        QThread::msleep(300);
        QVERIFY2(stats.inService.load() <= 5, QByteArray::number(stats.inService.load()).constData());
        const int till = connectFrom("127.0.0.20", server.port);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(sendWhole(till, "GET /quick HTTP/1.1\r\nHost: h\r\nAuthorization: login till\r\n\r\n"));
        QCOMPARE(receiveUpTo(till, ok("path=/quick").size(), 5000), ok("path=/quick"));
        QVERIFY2(clock.elapsed() < 500, QByteArray::number(clock.elapsed()).constData());
        ::close(till);
        for (int i = 0; i < 8; ++i) {
            const QByteArray answer = ok("done /slow " + QByteArray::number(i));
            QCOMPARE(receiveUpTo(burst[size_t(i)], answer.size(), 10000), answer);
            ::close(burst[size_t(i)]);
        }
    }

    // Of an address's share and a login's, as much as of the handlers is
    // kept for priority requests: the login's slow polls, holding the rest
    // of the till's address and (with one more address) of the login, never
    // keep its receipt waiting for a handler. The same whether the pool
    // makes its handlers as the requests come or holds idle ones a burst of
    // other clients left, each of which takes a client at once; and the
    // login's requests count for it from the answer to its first on, even
    // while the request handler still goes on after that answer.
    void shareKeptForPriorityRequests_data()
    {
        QTest::addColumn<int>("burst");
        QTest::addColumn<QByteArray>("first");
        QTest::newRow("handlers made on demand") << 0 << QByteArray("/x");
        QTest::newRow("idle handlers kept after a burst") << 12 << QByteArray("/x");
        QTest::newRow("idle handlers kept, first request goes on after its answer")
            << 12 << QByteArray("/linger?ms=500");
    }

    void shareKeptForPriorityRequests()
    {
        QFETCH(int, burst);
        QFETCH(QByteArray, first);
        HandlerStats stats;
        TestServer server;
        // A share of 4, one of them kept (4 * 5 / 20).
        QVERIFY(server.start({{"maxThreads", 20}, {"reservedThreads", 5}, {"maxRequestsPerAddress", 4},
                              {"requestWait", 20000}, {"priorityWait", 20000}, {"readTimeout", 20000}},
                             &stats));
        if (burst > 0) {
            // Strangers' requests at once, one an address, each held until
            // all have begun: the pool makes a handler for each, and keeps
            // its idle ones ("minThreads", 10) once they are over.
            std::vector<int> strangers;
            for (int i = 0; i < burst; ++i) {
                const QByteArray source = "127.0.2." + QByteArray::number(1 + i);
                strangers.push_back(connectFrom(source.constData(), server.port));
                QVERIFY(sendWhole(strangers.back(), "GET /stuck?id=" + QByteArray::number(i)
                                                        + " HTTP/1.1\r\nHost: h\r\n\r\n"));
            }
            QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), burst, 20000);
            stats.releaseStuck = true;
            QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 0, 10000);
            stats.releaseStuck = false;
            for (const int fd : strangers)
                ::close(fd);
            QVERIFY2(handlerThreads() >= 10, QByteArray::number(handlerThreads()).constData());
        }
        const int servedBefore = stats.served.load();
        const QByteArray login = "Authorization: login shop\r\n";
        const int opening = connectFrom("127.0.0.30", server.port);
        QVERIFY(sendWhole(opening, "GET " + first + " HTTP/1.1\r\nHost: h\r\n" + login + "\r\n"));
        const QByteArray opened = ok("path=" + first.split('?').first());
        QCOMPARE(receiveUpTo(opening, opened.size(), 5000), opened);
        ::close(opening);
        QElapsedTimer clock;
        clock.start();
        std::vector<int> polls;
        const auto poll = [&](const char *source, int count) {
            for (int i = 0; i < count; ++i) {
                polls.push_back(connectFrom(source, server.port));
                sendWhole(polls.back(), "GET /slow?ms=5000&id=" + QByteArray::number(int(polls.size()) - 1)
                                            + " HTTP/1.1\r\nHost: h\r\n" + login + "\r\n");
            }
        };
        // Requests that have begun, the first one's aside (it may still go
        // on after its answer).
        const auto begun = [&] { return stats.served.load() - servedBefore - 1; };
        // The till's address: three of its four, the fourth kept.
        poll("127.0.0.30", 6);
        QTRY_COMPARE_WITH_TIMEOUT(begun(), 3, 2000);
        // Another address of the login: its one request fills the login's
        // share of four, at once.
        poll("127.0.0.31", 2);
        QTRY_COMPARE_WITH_TIMEOUT(begun(), 4, 2000);
        QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 4, 2000);
        QThread::msleep(200);
        QCOMPARE(stats.inService.load(), 4);
        QCOMPARE(begun(), 4);
        const int receipt = connectFrom("127.0.0.30", server.port);
        QVERIFY(sendWhole(receipt, "GET /fiscal?ms=0&id=r HTTP/1.1\r\nHost: h\r\n" + login + "\r\n"));
        QCOMPARE(receiveUpTo(receipt, ok("done /fiscal r").size(), 10000), ok("done /fiscal r"));
        // Before any poll has ended.
        QVERIFY2(clock.elapsed() < 4500, QByteArray::number(clock.elapsed()).constData());
        ::close(receipt);
        for (size_t i = 0; i < polls.size(); ++i) {
            const QByteArray answer = ok("done /slow " + QByteArray::number(int(i)));
            QCOMPARE(receiveUpTo(polls[i], answer.size(), 30000), answer);
            ::close(polls[i]);
        }
    }

    // An answer larger than the listener holds keeps its handler only while
    // the client takes it at the minimum rate: one that takes a little now
    // and then, below that rate, is ended, counted as a slow reader, and the
    // one handler serves the next client.
    void largeAnswerSlowReaderEnded()
    {
        const InfoLines collecting;
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxThreads", 1},
                              {"reservedThreads", 0},
                              {"requestWait", 30000},
                              {"readTimeout", 2000},
                              {"minBodyRate", 16384}},
                             &stats));
        const int reader = connectFrom("127.0.0.95", server.port, 4096);
        QVERIFY(reader >= 0);
        // Larger than the handler holds without waiting (4 MiB) and the most
        // the system's send buffer may grow to together, by 4 MiB: the
        // handler waits on the reader whatever the machine's buffer sizes.
        const int mb = 8 + int(systemSendBufferMax() >> 20);
        QVERIFY(sendWhole(reader, "GET /bigone?mb=" + QByteArray::number(mb) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
        // Its request has been taken (the handler then waits on the reader,
        // its service() over).
        QTRY_COMPARE_WITH_TIMEOUT(stats.served.load(), 1, 5000);
        // 2 KiB every 400 ms: a third of the minimum rate, never idle.
        std::atomic<bool> stop{false};
        std::atomic<qint64> taken{0};
        std::thread trickle([&] {
            char chunk[2048];
            while (!stop.load()) {
                const ssize_t n = ::recv(reader, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    break;
                if (n > 0)
                    taken += n;
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            }
        });
        QElapsedTimer clock;
        clock.start();
        RawClient other;
        QVERIFY(other.connectTo(server.port));
        other.send("GET /p?id=1 HTTP/1.1\r\nHost: h\r\n\r\n");
        const QByteArray answer = other.readAnswer(20000);
        const qint64 waited = clock.elapsed();
        stop = true;
        trickle.join();
        QCOMPARE(answer, ok("path=/p1"));
        QVERIFY2(waited < 8000, qPrintable(QStringLiteral("%1 ms, %2 bytes taken").arg(waited).arg(taken.load())));
        QTRY_VERIFY2_WITH_TIMEOUT(
            infoLines().contains(QStringLiteral("Connection ended by the server (slow reader) - 127.0.0.95")),
            qPrintable(infoLines().join('\n')), 5000);
        ::close(reader);
    }

    // Clients that go while the listener holds their answers give back the
    // address's room for unread answers: after many such, the address's next
    // reader still gets its answer whole.
    void goneReadersFreeTheirRoom()
    {
        const InfoLines collecting;
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxRequestsPerAddress", 100}, {"readTimeout", 30000}}, &stats));
        const QByteArray big = "GET /bigone?mb=4 HTTP/1.1\r\nHost: h\r\n\r\n";
        for (int i = 0; i < 12; ++i) {
            const int gone = connectFrom("127.0.0.96", server.port, 4096);
            QVERIFY(gone >= 0);
            QVERIFY(sendWhole(gone, big));
            // The handler has given the rest to the listener.
            QTRY_VERIFY_WITH_TIMEOUT(stats.served.load() == i + 1 && stats.inService.load() == 0, 5000);
            ::close(gone);
        }
        const int reader = connectFrom("127.0.0.96", server.port, 4096);
        QVERIFY(reader >= 0);
        QVERIFY(sendWhole(reader, big));
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n";
        const QByteArray answer = receiveUpTo(reader, head.size() + (4 << 20), 10000);
        QCOMPARE(answer.size(), head.size() + (4 << 20));
        QVERIFY(answer.startsWith(head));
        QVERIFY2(!infoLines().join('\n').contains(QLatin1String("slow reader")), qPrintable(infoLines().join('\n')));
        ::close(reader);
    }

    // No descriptor is taken beyond "maxConnections": refused clients that
    // keep their connections open (401 with the body unread, the socket
    // held) are closed after a short drain; at the bound a client is let in
    // in place of the oldest drained or idle one, or refused at once when
    // every connection is at work; the connections the server holds never
    // pass the bound, and come back to none once the clients have gone.
    void acceptBound()
    {
        HandlerStats stats;
        TestServer server;
        const int bound = 8;
        QVERIFY(server.start({{"maxConnections", bound},
                              {"maxThreads", 4},
                              {"reservedThreads", 0},
                              {"requestWait", 30000},
                              {"maxRequestsPerAddress", 100},
                              {"readTimeout", 30000}},
                             &stats));
        int most = 0;
        const auto look = [&] {
            most = std::max(most, serverConnections(server.port));
            return most;
        };
        // Refused with the body unread, kept open by the clients, three
        // times the bound of them: each ends within the drain's second.
        const QByteArray refused = "POST /x HTTP/1.1\r\nHost: h\r\nAuthorization: bad\r\nContent-Length: 100\r\n\r\n";
        std::vector<int> held;
        for (int i = 0; i < 3 * bound; ++i) {
            held.push_back(connectFrom("127.0.0.97", server.port));
            QVERIFY(held.back() >= 0);
            QVERIFY(sendWhole(held.back(), refused));
            look();
        }
        for (const int fd : held) {
            QElapsedTimer clock;
            clock.start();
            const QByteArray answer = receiveUpTo(fd, std::numeric_limits<int>::max(), 10000);
            QVERIFY2(answer.startsWith("HTTP/1.1 401 refused") || answer.startsWith("HTTP/1.1 503"), answer.constData());
            QVERIFY2(clock.elapsed() < 5000, QByteArray::number(clock.elapsed()).constData());
            look();
        }
        // One more only for the moment the listener refuses a client.
        QVERIFY2(most <= bound + 1, QByteArray::number(most).constData());
        QTRY_COMPARE_WITH_TIMEOUT(serverConnections(server.port), 0, 5000);

        // Every connection at work (4 served, 4 waiting for a handler): the
        // next one is refused at once.
        std::vector<std::unique_ptr<RawClient>> busy;
        for (int i = 0; i < bound; ++i) {
            busy.emplace_back(new RawClient);
            QVERIFY(busy.back()->connectTo(server.port));
            busy.back()->send("GET /slow?ms=2000&id=" + QByteArray::number(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
        }
        QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 4, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(serverConnections(server.port), bound, 5000);
        RawClient beyond;
        QVERIFY(beyond.connectTo(server.port));
        QVERIFY(beyond.waitClosed(1000));
        QCOMPARE(beyond.buffer, kRefusal);
        QVERIFY2(look() <= bound + 1, QByteArray::number(most).constData());

        // Answered, they are idle: a new client takes the place of the one
        // idle the longest.
        for (int i = 0; i < bound; ++i)
            QCOMPARE(busy[size_t(i)]->readAnswer(), ok("done /slow " + QByteArray::number(i)));
        RawClient next;
        QVERIFY(next.connectTo(server.port));
        next.send("GET /p?id=9 HTTP/1.1\r\nHost: h\r\n\r\n");
        QCOMPARE(next.readAnswer(), ok("path=/p9"));
        QVERIFY2(look() <= bound + 1, QByteArray::number(most).constData());
        for (const int fd : held)
            ::close(fd);
    }

    // At the bound a newcomer takes the place of an idle connection only: a
    // till whose request has begun (read already or still in the socket),
    // or that was just accepted and has not sent yet, keeps its connection
    // while strangers flood in, and gets its answer; a stranger that finds
    // nothing idle gets the 503 at once. No request is ended unanswered. The
    // till sends the rest of its request once every stranger has its answer.
    void tillKeptAmongStrangersAtTheBound_data()
    {
        // What the till sends before the strangers connect, and after.
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        const QByteArray request = "GET /p?id=1 HTTP/1.1\r\nHost: h\r\n\r\n";
        QTest::newRow("head begun") << request.left(24) << request.mid(24);
        QTest::newRow("request in the socket") << request << QByteArray();
        QTest::newRow("just accepted, request after the strangers'") << QByteArray() << request;
    }

    void tillKeptAmongStrangersAtTheBound()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        HandlerStats stats;
        TestServer server;
        const int bound = 4;
        QVERIFY(server.start({{"maxConnections", bound}, {"maxThreads", 4}, {"reservedThreads", 0}, {"readTimeout", 30000}},
                             &stats));
        // The bound taken by kept-alive strangers, answered and idle.
        std::vector<int> idle;
        for (int i = 0; i < bound; ++i) {
            idle.push_back(connectFrom("127.0.0.90", server.port));
            QVERIFY(idle.back() >= 0);
            QVERIFY(sendWhole(idle.back(), "GET /p?id=" + QByteArray::number(20 + i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
            const QByteArray expected = ok("path=/p" + QByteArray::number(20 + i));
            QCOMPARE(receiveUpTo(idle.back(), expected.size(), 10000), expected);
        }
        // The till comes in place of one of them.
        QElapsedTimer sinceConnect;
        sinceConnect.start();
        const int till = connectFrom("127.0.0.91", server.port);
        QVERIFY(till >= 0);
        QVERIFY(before.isEmpty() || sendWhole(till, before));
        bool made = false;
        for (QDeadlineTimer deadline(10000); !made && !deadline.hasExpired();) {
            for (const int fd : idle)
                made = made || endedWithin(fd, 10);
        }
        QVERIFY2(made, "no idle connection was ended for the till");
        // Strangers flood in, each with its request; each has its answer or
        // the 503, none a silent close.
        std::vector<int> strangers;
        for (int i = 0; i < 4 * bound; ++i) {
            strangers.push_back(connectFrom("127.0.0.92", server.port));
            QVERIFY(strangers.back() >= 0);
            QVERIFY(sendWhole(strangers.back(), "GET /p?id=" + QByteArray::number(100 + i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
        }
        for (size_t i = 0; i < strangers.size(); ++i) {
            const QByteArray expected = ok("path=/p" + QByteArray::number(100 + int(i)));
            const QByteArray got = receiveUpTo(strangers[i], expected.size(), 10000);
            QVERIFY2(got == expected || (got.startsWith("HTTP/1.1 503") && kRefusal.startsWith(got)), got.constData());
        }
        // A till that has sent nothing may be taken for idle only once its
        // first request's time has run out (the strangers took that long on
        // a slow machine).
        char byte = 0;
        pollfd entry{till, POLLIN, 0};
        if (::poll(&entry, 1, 0) == 1 && ::recv(till, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            QVERIFY2(before.isEmpty(), "the till's request was ended unanswered");
            QVERIFY2(sinceConnect.elapsed() >= HttpListener::kFirstRequestMs,
                     QByteArray::number(sinceConnect.elapsed()).constData());
        } else {
            QVERIFY(after.isEmpty() || sendWhole(till, after));
            const QByteArray answer = ok("path=/p1");
            QCOMPARE(receiveUpTo(till, answer.size(), 10000), answer);
        }
        for (const int fd : idle)
            ::close(fd);
        for (const int fd : strangers)
            ::close(fd);
        ::close(till);
    }

    // Heads begun and never ended from one address fill the bound, none of
    // them idle: one more from that address is refused at once, but a till
    // of an address holding none takes the place of one of those heads and
    // is served.
    void tillInPlaceOfTheBusiestAddress()
    {
        HandlerStats stats;
        TestServer server;
        const int bound = 8;
        QVERIFY(server.start({{"maxConnections", bound}, {"maxThreads", 4}, {"reservedThreads", 0}, {"readTimeout", 30000}},
                             &stats));
        std::vector<int> heads;
        for (int i = 0; i < bound; ++i) {
            heads.push_back(connectFrom("127.0.0.88", server.port));
            QVERIFY(heads.back() >= 0);
            QVERIFY(sendWhole(heads.back(), "GET /p?id=" + QByteArray::number(i) + " HTTP/1.1\r\nHost: h\r\n"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(serverConnections(server.port), bound, 5000);
        const int more = connectFrom("127.0.0.88", server.port);
        QVERIFY(more >= 0);
        QCOMPARE(receiveUpTo(more, kRefusal.size(), 10000), kRefusal);
        ::close(more);
        const int till = connectFrom("127.0.0.89", server.port);
        QVERIFY(till >= 0);
        QVERIFY(sendWhole(till, "GET /p?id=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
        const QByteArray answer = ok("path=/p1");
        QCOMPARE(receiveUpTo(till, answer.size(), 10000), answer);
        int ended = 0;
        for (const int fd : heads)
            ended += endedWithin(fd, 50) ? 1 : 0;
        QCOMPARE(ended, 1);
        for (const int fd : heads)
            ::close(fd);
        ::close(till);
    }

    // Bodies from one address fill the bound: a till of an address holding
    // none takes the place of one that has come below the minimum rate
    // (announced and never sent), or of one waiting for room, at once, and is
    // served; that body alone gets the 503. Bodies that keep coming at the
    // rate are not ended for it, nor bodies of a login found good (proven),
    // nor requests whose credentials are being checked (under way): it gets
    // the 503 at once.
    void tillInPlaceOfABusierAddressBody_data()
    {
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<bool>("proven");
        QTest::newRow("announced, none sent") << QByteArray("silent") << false;
        QTest::newRow("waiting for room") << QByteArray("room") << false;
        QTest::newRow("coming at the rate") << QByteArray("rate") << true;
        QTest::newRow("credentials being checked") << QByteArray("check") << false;
        QTest::newRow("proven, announced, none sent") << QByteArray("silent") << true;
        QTest::newRow("proven, waiting for room") << QByteArray("room") << true;
    }

    void tillInPlaceOfABusierAddressBody()
    {
        QFETCH(QByteArray, kind);
        QFETCH(bool, proven);
        // Bodies that stay: proven, or whose requests are under way.
        const bool stay = proven || kind == "check";
        HandlerStats stats;
        TestServer server;
        const int bound = 8;
        // Room for three bodies of 1 MiB from one address: the others wait.
        QVERIFY(server.start({{"maxConnections", bound}, {"maxThreads", 4}, {"reservedThreads", 0},
                              {"readTimeout", 30000}, {"bodyTimeout", 60000}, {"maxRequestSize", (1 << 20) + 4096},
                              {"maxBodyBytes", 4 << 20}, {"maxBodyBytesPerAddress", 3 << 20}, {"minBodyRate", 1024}},
                             &stats));
        const int size = kind == "room" ? 1 << 20 : kind == "rate" ? 16384 : 100;
        if (proven && kind != "rate") {
            // The login's credentials found good once: the bodies that bring
            // them are proven from their heads on.
            const int first = connectFrom("127.0.0.87", server.port);
            QVERIFY(first >= 0);
            QVERIFY(sendWhole(first, "GET /p?id=0 HTTP/1.1\r\nHost: h\r\nAuthorization: login other\r\n\r\n"));
            QCOMPARE(receiveUpTo(first, ok("path=/p0").size(), 10000), ok("path=/p0"));
            ::close(first);
            QTRY_COMPARE_WITH_TIMEOUT(serverConnections(server.port), 0, 5000);
        }
        const QByteArray credentials = kind == "check" ? "Authorization: slow\r\n"
            : proven                                    ? "Authorization: login other\r\n"
                                                        : "";
        std::vector<int> bodies;
        for (int i = 0; i < bound; ++i) {
            bodies.push_back(connectFrom("127.0.0.88", server.port));
            QVERIFY(bodies.back() >= 0);
            QVERIFY(sendWhole(bodies.back(), "POST /p?id=b" + QByteArray::number(i) + " HTTP/1.1\r\nHost: h\r\n"
                                                 + credentials + "Content-Length: " + QByteArray::number(size)
                                                 + "\r\n\r\n"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(serverConnections(server.port), bound, 5000);
        if (kind == "rate") {
            // Twice the minimum rate, for two seconds.
            for (int round = 0; round < 8; ++round) {
                QThread::msleep(250);
                for (const int fd : bodies)
                    QVERIFY(sendWhole(fd, QByteArray(512, '{')));
            }
        }
        // The bodies' credentials are checked a moment after their heads
        // came (until then they are not ended for anyone): a till refused
        // meanwhile comes again, well within the bodies' read time-out.
        QByteArray answer;
        for (QDeadlineTimer deadline(5000); !deadline.hasExpired();) {
            const int till = connectFrom("127.0.0.89", server.port);
            QVERIFY(till >= 0);
            QVERIFY(sendWhole(till, "GET /p?id=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
            answer = receiveUpTo(till, ok("path=/p1").size(), 10000);
            ::close(till);
            if (stay || answer == ok("path=/p1"))
                break;
            QVERIFY2(answer.startsWith("HTTP/1.1 503") && kRefusal.startsWith(answer), answer.constData());
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 50);
        }
        int refused = 0;
        for (const int fd : bodies) {
            const QByteArray got = receiveUpTo(fd, kRefusal.size(), 50);
            if (!got.isEmpty()) {
                QCOMPARE(got, kRefusal);
                QVERIFY(endedWithin(fd, 1000));
                ++refused;
            }
        }
        stats.releaseStuck = true;
        if (stay) {
            QVERIFY2(answer.startsWith("HTTP/1.1 503") && kRefusal.startsWith(answer), answer.constData());
            QCOMPARE(refused, 0);
        } else {
            QCOMPARE(answer, ok("path=/p1"));
            QCOMPARE(refused, 1);
        }
        for (const int fd : bodies)
            ::close(fd);
    }

    // A till's request under way (its credentials being checked, or
    // waiting for the one handler, busy) is never what goes for a newcomer
    // at the bound, though it is the unproven connection held the longest:
    // newcomers from addresses holding none take, one after another, the
    // places of the heads begun before and after it, and the till is
    // answered once its check (or the handler) is done.
    void requestUnderWayStaysAtTheBound_data()
    {
        QTest::addColumn<bool>("checking");
        QTest::newRow("credentials being checked") << true;
        QTest::newRow("waiting for a handler") << false;
    }

    void requestUnderWayStaysAtTheBound()
    {
        QFETCH(bool, checking);
        HandlerStats stats;
        TestServer server;
        // The check, or the handler, ends however the test does.
        const ReleaseStuck release{stats};
        const int strangers = 3;
        // Beside the strangers and the till, a request holding the only
        // handler where the till waits for it.
        const int bound = strangers + 1 + (checking ? 0 : 1);
        QVERIFY(server.start({{"maxConnections", bound}, {"maxThreads", 1}, {"reservedThreads", 0},
                              {"readTimeout", 30000}, {"requestWait", 30000}},
                             &stats));
        int stuck = -1;
        if (!checking) {
            stuck = connectFrom("127.0.0.79", server.port);
            QVERIFY(stuck >= 0);
            QVERIFY(sendWhole(stuck, "GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n"));
            QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 1, 5000);
        }
        const auto slowHead = [&server](const char *source) {
            const int fd = connectFrom(source, server.port);
            if (fd >= 0 && !sendWhole(fd, "GET /x HTTP/1.1\r\nHost: h\r\n")) {
                ::close(fd);
                return -1;
            }
            return fd;
        };
        std::vector<int> heads;
        for (int i = 0; i < strangers; ++i) {
            heads.push_back(slowHead(("127.0.0." + QByteArray::number(81 + i)).constData()));
            QVERIFY(heads.back() >= 0);
        }
        const int till = connectFrom("127.0.0.80", server.port);
        QVERIFY(till >= 0);
        QVERIFY(sendWhole(till, checking ? QByteArray("POST /p?id=1 HTTP/1.1\r\nHost: h\r\nAuthorization: slow login "
                                                      "till\r\nContent-Length: 2\r\n\r\n{}")
                                         : QByteArray("GET /p?id=1 HTTP/1.1\r\nHost: h\r\n\r\n")));
        if (checking)
            QTRY_COMPARE_WITH_TIMEOUT(stats.slowChecks.load(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(serverConnections(server.port), bound, 5000);
        // Each newcomer ends the head held the longest: first those accepted
        // before the till, then, the till held the longest of all, the
        // first newcomer's.
        std::vector<int> newcomers;
        for (int i = 0; i <= strangers; ++i) {
            newcomers.push_back(slowHead(("127.0.0." + QByteArray::number(91 + i)).constData()));
            QVERIFY(newcomers.back() >= 0);
            const int gone = i < strangers ? heads[size_t(i)] : newcomers.front();
            QVERIFY2(endedWithin(gone, 5000), qPrintable(QStringLiteral("newcomer %1").arg(i)));
        }
        QVERIFY(!endedWithin(till, 100));
        stats.releaseStuck = true;
        QCOMPARE(receiveUpTo(till, ok("path=/p1").size(), 10000), ok("path=/p1"));
        for (size_t i = 1; i < newcomers.size(); ++i)
            QVERIFY(!endedWithin(newcomers[i], 50));
        ::close(till);
        for (const int fd : heads)
            ::close(fd);
        for (const int fd : newcomers)
            ::close(fd);
        if (stuck >= 0)
            ::close(stuck);
    }

    // Heads begun and never ended fill the bound, one from each address.
    // A till of an address holding none takes the place of the one held the
    // longest at once. One whose address holds a head too (behind the same
    // NAT) would hold more than those it could take a place from: it is
    // refused at once while the heads are young, and served in place of the
    // oldest once it has been coming for half the read time-out. The others
    // stay until their own time-out.
    void tillInPlaceOfASlowHead_data()
    {
        QTest::addColumn<bool>("sharedAddress");
        QTest::newRow("the till's address holds none") << false;
        QTest::newRow("the till's address holds a head") << true;
    }

    void tillInPlaceOfASlowHead()
    {
        QFETCH(bool, sharedAddress);
        HandlerStats stats;
        TestServer server;
        const int bound = 8;
        const int readTimeout = 20000;
        QVERIFY(server.start({{"maxConnections", bound}, {"maxThreads", 4}, {"reservedThreads", 0},
                              {"readTimeout", readTimeout}},
                             &stats));
        QElapsedTimer age;
        age.start();
        std::vector<int> heads;
        for (int i = 0; i < bound; ++i) {
            const QByteArray source = sharedAddress && i == bound - 1 ? "127.0.0.89" : "127.0.1." + QByteArray::number(10 + i);
            heads.push_back(connectFrom(source.constData(), server.port));
            QVERIFY(heads.back() >= 0);
            QVERIFY(sendWhole(heads.back(), "GET /p?id=" + QByteArray::number(i) + " HTTP/1.1\r\nHost: h\r\n"));
            // The first held the longest, by the server's clock (in ms) too.
            if (i == 0) {
                QTRY_COMPARE_WITH_TIMEOUT(serverConnections(server.port), 1, 5000);
                QThread::msleep(5);
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(serverConnections(server.port), bound, 5000);
        const QByteArray served1 = ok("path=/p1");
        int refused = 0;
        bool served = false;
        while (!served && age.elapsed() < readTimeout) {
            const bool young = age.elapsed() < readTimeout / 2;
            const int till = connectFrom("127.0.0.89", server.port);
            QVERIFY(till >= 0);
            QVERIFY(sendWhole(till, "GET /p?id=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
            const QByteArray answer = receiveUpTo(till, served1.size(), 10000);
            ::close(till);
            if (answer.startsWith("HTTP/1.1 503")) {
                ++refused;
                QVERIFY2(kRefusal.startsWith(answer), answer.constData());
                pollfd none{-1, 0, 0};
                ::poll(&none, 0, 200);
                continue;
            }
            QCOMPARE(answer, served1);
            QVERIFY2(young != sharedAddress, QByteArray::number(age.elapsed()).constData());
            served = true;
        }
        QVERIFY2(served, "the till was never served in place of a slow head");
        QCOMPARE(refused > 0, sharedAddress);
        std::vector<int> ended;
        for (size_t i = 0; i < heads.size(); ++i) {
            if (endedWithin(heads[i], 50))
                ended.push_back(int(i));
        }
        QVERIFY2(age.elapsed() < readTimeout, "the heads' own time-out ran out meanwhile");
        // The one held the longest.
        QCOMPARE(ended, std::vector<int>{0});
        for (const int fd : heads)
            ::close(fd);
    }

#ifdef Q_OS_LINUX
    // Tills that have proven themselves (a receipt with good credentials)
    // keep their kept-alive connections at the bound, idle between receipts
    // for longer than a newcomer's first-request time, while strangers churn
    // connections or hold heads begun, two from each of many addresses; and
    // four tills behind one address outrank those strangers: a till's
    // receipt on a new connection of that address takes the place of a
    // stranger's. Every receipt is answered.
    void provenTillsAtTheBound_data()
    {
        QTest::addColumn<QByteArray>("strangers");
        QTest::newRow("idle, connecting again at once") << QByteArray("churn");
        QTest::newRow("heads begun, two from each address") << QByteArray("pairs");
    }

    void provenTillsAtTheBound()
    {
        QFETCH(QByteArray, strangers);
        HandlerStats stats;
        TestServer server;
        const int bound = 16;
        const int tillCount = 4;
        QVERIFY(server.start({{"maxConnections", bound}, {"maxThreads", 4}, {"reservedThreads", 0}, {"readTimeout", 30000}},
                             &stats));
        int id = 0;
        std::vector<int> tills;
        for (int i = 0; i < tillCount; ++i) {
            tills.push_back(connectFrom("127.0.0.60", server.port));
            QVERIFY(tills.back() >= 0);
            QVERIFY(tillReceipt(tills.back(), ++id));
        }
        std::unique_ptr<Reconnecting> churn;
        std::vector<int> heads;
        if (strangers == "churn") {
            churn.reset(new Reconnecting("127.0.0.70", server.port, 3 * bound));
        } else {
            // Twice as many as the bound leaves room for: those that come
            // later take the places of those held longer.
            for (int i = 0; i < 2 * (bound - tillCount); ++i) {
                const QByteArray source = "127.0.2." + QByteArray::number(1 + i / 2);
                heads.push_back(connectFrom(source.constData(), server.port));
                QVERIFY(heads.back() >= 0);
                sendWhole(heads.back(), "GET /p HTTP/1.1\r\nHost: h\r\n");
            }
        }
        // At the bound; strangers connecting again at once also hold
        // refused connections being drained beyond it. (A generous wait:
        // the sanitizer's build on a loaded machine has needed 10 s.)
        QTRY_VERIFY_WITH_TIMEOUT(serverConnections(server.port) >= bound, 60000);
        for (int round = 0; round < 3; ++round) {
            QThread::msleep(HttpListener::kFirstRequestMs + 200);
            for (const int fd : tills)
                QVERIFY2(tillReceipt(fd, ++id), qPrintable(QStringLiteral("kept-alive receipt %1").arg(id)));
            const int fresh = connectFrom("127.0.0.60", server.port);
            QVERIFY(fresh >= 0);
            QVERIFY2(tillReceipt(fresh, ++id), qPrintable(QStringLiteral("receipt %1 on a new connection").arg(id)));
            ::close(fresh);
        }
        churn.reset();
        for (const int fd : heads)
            ::close(fd);
        for (const int fd : tills)
            ::close(fd);
    }

    // A stranger on the tills' address (behind one NAT) fills the address's
    // connection limit with connections that never send, four times the
    // limit of them, each connecting again at once when refused: the
    // kept-alive till's proven connection does not count against the limit,
    // and a till's new connection comes in on trial, proves itself and is
    // served, however fast the stranger comes again. The stranger's trials
    // get the 503 answer when their time is up, and one that sends a head
    // without credentials at once. (At the bound a trial is one of its
    // address's unproven connections until its head is read: with room for
    // a few only, a stranger coming again fast enough may end it first; the
    // bench's plan "nat" with a bound shows it at a scale.)
    void strangerInsideTheTillsAddress()
    {
        HandlerStats stats;
        TestServer server;
        const int cap = 8;
        QVERIFY(server.start({{"maxConnectionsPerAddress", cap}, {"maxThreads", 4}, {"reservedThreads", 0},
                              {"readTimeout", 30000}},
                             &stats));
        int id = 0;
        const int kept = connectFrom("127.0.0.60", server.port);
        QVERIFY(kept >= 0);
        QVERIFY(tillReceipt(kept, ++id));
        Reconnecting stranger("127.0.0.60", server.port, 4 * cap);
        QTRY_VERIFY_WITH_TIMEOUT(stranger.refusals.load() >= 3 * cap, 10000);
        for (int round = 0; round < 3; ++round) {
            const int fresh = connectFrom("127.0.0.60", server.port);
            QVERIFY(fresh >= 0);
            QVERIFY2(tillReceipt(fresh, ++id), qPrintable(QStringLiteral("receipt %1 on a new connection").arg(id)));
            ::close(fresh);
            QVERIFY2(tillReceipt(kept, ++id), qPrintable(QStringLiteral("kept-alive receipt %1").arg(id)));
        }
        const int more = connectFrom("127.0.0.60", server.port);
        QVERIFY(more >= 0);
        QVERIFY(sendWhole(more, "GET /p?id=2 HTTP/1.1\r\nHost: h\r\n\r\n"));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(receiveUpTo(more, kRefusal.size(), 5000), kRefusal);
        QVERIFY2(clock.elapsed() < HttpListener::kOverCapHeadMs, QByteArray::number(clock.elapsed()).constData());
        ::close(more);
        stranger.stop();
        ::close(kept);
    }
#endif

    // At the bound, a newcomer of an address at its connection limit is
    // refused at once and makes no other connection go (beside a proven
    // till of its address, its trial beyond the limit would make room only
    // in place of its own address's unproven connections in the server's
    // hands: none here, they wait parked); one of an address holding none
    // takes the place of the one idle the longest.
    void refusedNewcomerMakesNothingGo_data()
    {
        QTest::addColumn<bool>("tillThere");
        QTest::newRow("strangers alone") << false;
        QTest::newRow("beside a proven till") << true;
    }

    void refusedNewcomerMakesNothingGo()
    {
        QFETCH(bool, tillThere);
        HandlerStats stats;
        TestServer server;
        const int cap = 4;
        const int bound = 2 * cap + (tillThere ? 1 : 0);
        QVERIFY(server.start({{"maxConnections", bound}, {"maxConnectionsPerAddress", cap}, {"maxThreads", 4},
                              {"reservedThreads", 0}, {"readTimeout", 30000}},
                             &stats));
        int till = -1;
        if (tillThere) {
            till = connectFrom("127.0.0.62", server.port);
            QVERIFY(till >= 0);
            QVERIFY(tillReceipt(till, 1));
        }
        // Kept-alive connections answered, idle: two addresses at the limit.
        std::vector<int> held;
        for (int i = 0; i < 2 * cap; ++i) {
            held.push_back(connectFrom(i < cap ? "127.0.0.62" : "127.0.0.63", server.port));
            QVERIFY(held.back() >= 0);
            QVERIFY(sendWhole(held.back(), "GET /p?id=" + QByteArray::number(10 + i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
            const QByteArray answer = ok("path=/p" + QByteArray::number(10 + i));
            QCOMPARE(receiveUpTo(held.back(), answer.size(), 10000), answer);
        }
        QTRY_COMPARE_WITH_TIMEOUT(serverConnections(server.port), bound, 5000);
        const int refused = connectFrom("127.0.0.62", server.port);
        QVERIFY(refused >= 0);
        QCOMPARE(receiveUpTo(refused, kRefusal.size(), 5000), kRefusal);
        ::close(refused);
        for (const int fd : held)
            QVERIFY(!endedWithin(fd, 50));
        QVERIFY(till < 0 || tillReceipt(till, 2));
        const int other = connectFrom("127.0.0.64", server.port);
        QVERIFY(other >= 0);
        QVERIFY(sendWhole(other, "GET /p?id=99 HTTP/1.1\r\nHost: h\r\n\r\n"));
        QCOMPARE(receiveUpTo(other, ok("path=/p99").size(), 10000), ok("path=/p99"));
        int ended = 0;
        for (const int fd : held)
            ended += endedWithin(fd, 50) ? 1 : 0;
        QCOMPARE(ended, 1);
        QVERIFY(till < 0 || tillReceipt(till, 3));
        ::close(other);
        for (const int fd : held)
            ::close(fd);
        if (till >= 0)
            ::close(till);
    }

    // At the bound, a till's new connection beyond its address's limit,
    // whose stranger's connections there wait parked (none in the
    // listener's hands to end for its trial): it is kept beyond the bound,
    // its receipt answered, and once it has proven itself one unproven
    // connection goes for it, none of the proven till's.
    void tillsTrialBeyondTheBound()
    {
        HandlerStats stats;
        TestServer server;
        const int cap = 4;
        const int bound = 2 * cap + 1;
        QVERIFY(server.start({{"maxConnections", bound}, {"maxConnectionsPerAddress", cap}, {"maxThreads", 4},
                              {"reservedThreads", 0}, {"readTimeout", 30000}},
                             &stats));
        const int till = connectFrom("127.0.0.62", server.port);
        QVERIFY(till >= 0);
        QVERIFY(tillReceipt(till, 1));
        std::vector<int> held;
        for (int i = 0; i < 2 * cap; ++i) {
            held.push_back(connectFrom(i < cap ? "127.0.0.62" : "127.0.0.63", server.port));
            QVERIFY(held.back() >= 0);
            QVERIFY(sendWhole(held.back(), "GET /p?id=" + QByteArray::number(10 + i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
            const QByteArray answer = ok("path=/p" + QByteArray::number(10 + i));
            QCOMPARE(receiveUpTo(held.back(), answer.size(), 10000), answer);
        }
        QTRY_COMPARE_WITH_TIMEOUT(serverConnections(server.port), bound, 5000);
        // Past the first second of the strangers' connections: idle.
        QThread::msleep(HttpListener::kFirstRequestMs + 200);
        const int fresh = connectFrom("127.0.0.62", server.port);
        QVERIFY(fresh >= 0);
        QVERIFY(tillReceipt(fresh, 2));
        int ended = 0;
        for (const int fd : held)
            ended += endedWithin(fd, 200) ? 1 : 0;
        QCOMPARE(ended, 1);
        QVERIFY(tillReceipt(till, 3));
        QVERIFY(tillReceipt(fresh, 4));
        ::close(fresh);
        for (const int fd : held)
            ::close(fd);
        ::close(till);
    }

    // At the bound, with nothing that may go (the strangers' requests under
    // way), a newcomer of an address where a till proved itself, below the
    // address's limit, is kept beyond the bound on trial: with good
    // credentials it is served, without them it gets the 503 answer, and
    // either way nothing goes for it. The till's proven connection may have
    // closed meanwhile (proven lately all the same). A newcomer of an address
    // where no till proved itself is refused at once.
    void newcomerOfATillsAddressBeyondTheBound_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<bool>("tillKept");
        QTest::addColumn<bool>("credentials");
        QTest::addColumn<bool>("served");
        QTest::newRow("the till's address") << QByteArray("127.0.0.62") << true << true << true;
        QTest::newRow("the till's address, its connection closed") << QByteArray("127.0.0.62") << false << true << true;
        QTest::newRow("the till's address, no credentials") << QByteArray("127.0.0.62") << true << false << false;
        QTest::newRow("another address") << QByteArray("127.0.0.64") << true << true << false;
    }

    void newcomerOfATillsAddressBeyondTheBound()
    {
        QFETCH(QByteArray, source);
        QFETCH(bool, tillKept);
        QFETCH(bool, credentials);
        QFETCH(bool, served);
        HandlerStats stats;
        TestServer server;
        const ReleaseStuck release{stats};
        const int strangers = 3;
        const int bound = strangers + (tillKept ? 1 : 0);
        QVERIFY(server.start({{"maxConnections", bound}, {"maxConnectionsPerAddress", 4}, {"maxThreads", 8},
                              {"reservedThreads", 0}, {"readTimeout", 30000}},
                             &stats));
        int till = connectFrom("127.0.0.62", server.port);
        QVERIFY(till >= 0);
        QVERIFY(tillReceipt(till, 1));
        if (!tillKept) {
            ::close(till);
            till = -1;
            QTRY_COMPARE_WITH_TIMEOUT(serverConnections(server.port), 0, 5000);
        }
        std::vector<int> held;
        QVERIFY(strangersStuck(stats, server.port, strangers, held));
        QTRY_COMPARE_WITH_TIMEOUT(serverConnections(server.port), bound, 5000);
        const int newcomer = connectFrom(source.constData(), server.port);
        QVERIFY(newcomer >= 0);
        if (credentials) {
            QCOMPARE(tillReceipt(newcomer, 2), served);
        } else {
            QVERIFY(sendWhole(newcomer, "GET /p?id=2 HTTP/1.1\r\nHost: h\r\n\r\n"));
            QCOMPARE(receiveUpTo(newcomer, kRefusal.size(), 5000), kRefusal);
        }
        for (const int fd : held)
            QVERIFY(!endedWithin(fd, 50));
        QVERIFY(till < 0 || tillReceipt(till, 3));
        ::close(newcomer);
        stats.releaseStuck = true;
        for (const int fd : held)
            ::close(fd);
        if (till >= 0)
            ::close(till);
    }

    // The trials kept beyond the bound are shared by address: with one
    // address holding kOverBoundTrials of them, each with its head in (its
    // credentials being checked, or come and waiting to be read), a newcomer
    // of another address where a till proved itself has a trial of its own
    // and is served. The same address's next newcomer is refused at once,
    // unless one of its own trials has not sent its head: that one goes.
    void trialsBeyondTheBoundByAddress_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<bool>("oneHeadless");
        QTest::addColumn<bool>("served");
        QTest::newRow("another till's address") << QByteArray("127.0.0.63") << false << true;
        QTest::newRow("the same address") << QByteArray("127.0.0.62") << false << false;
        QTest::newRow("the same address, a head not come") << QByteArray("127.0.0.62") << true << true;
    }

    void trialsBeyondTheBoundByAddress()
    {
        QFETCH(QByteArray, source);
        QFETCH(bool, oneHeadless);
        QFETCH(bool, served);
        HandlerStats stats;
        TestServer server;
        const ReleaseStuck release{stats};
        const int strangers = 3;
        const int bound = strangers + 2;
        QVERIFY(server.start({{"maxConnections", bound}, {"maxConnectionsPerAddress", 4}, {"maxThreads", 8},
                              {"reservedThreads", 0}, {"readTimeout", 30000}},
                             &stats));
        // Two tills, each on an address of its own, kept alive.
        std::vector<int> tills;
        for (const char *address : {"127.0.0.62", "127.0.0.63"}) {
            tills.push_back(connectFrom(address, server.port));
            QVERIFY(tills.back() >= 0);
            QVERIFY(tillReceipt(tills.back(), int(tills.size())));
        }
        std::vector<int> held;
        QVERIFY(strangersStuck(stats, server.port, strangers, held));
        QTRY_COMPARE_WITH_TIMEOUT(serverConnections(server.port), bound, 5000);
        // Strangers behind the first till's address, each with a password
        // found wrong only after a long check.
        std::vector<int> trials;
        for (int i = 0; i < HttpListener::kOverBoundTrials; ++i) {
            trials.push_back(connectFrom("127.0.0.62", server.port));
            QVERIFY(trials.back() >= 0);
            if (!oneHeadless || i > 0)
                QVERIFY(sendWhole(trials.back(), "GET /p HTTP/1.1\r\nHost: h\r\nAuthorization: slow\r\n\r\n"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(serverConnections(server.port), bound + HttpListener::kOverBoundTrials, 5000);
        const int newcomer = connectFrom(source.constData(), server.port);
        QVERIFY(newcomer >= 0);
        QCOMPARE(tillReceipt(newcomer, 3), served);
        if (oneHeadless)
            QVERIFY(endedWithin(trials.front(), 5000));
        // Nothing else went for it.
        for (const int fd : held)
            QVERIFY(!endedWithin(fd, 20));
        for (size_t i = oneHeadless ? 1 : 0; i < trials.size(); ++i)
            QVERIFY(!endedWithin(trials[i], 1));
        for (const int fd : tills)
            QVERIFY(tillReceipt(fd, 4));
        stats.releaseStuck = true;
        ::close(newcomer);
        for (const std::vector<int> *fds : {&tills, &held, &trials})
            for (const int fd : *fds)
                ::close(fd);
    }

    // A client may end a request with a line end more than its body (the
    // parser passes over line ends before a request line): that begins no
    // head. Its kept-alive connection is idle after the answer, so at the
    // bound it makes room for a newcomer (not only once it would be a slow
    // head, at half the read time-out), and at the read time-out it is
    // ended as idle, not as a head that came too slowly.
    void lineEndAfterTheBodyIsIdle()
    {
        const InfoLines collecting;
        HandlerStats stats;
        const QByteArray echo = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}\r\n";
        const QByteArray echoed = "HTTP/1.1 200 OK\r\nContent-Length: 24\r\nContent-Type: text/plain\r\n\r\n"
                                  "POST /echo a= b= body={}";
        {
            TestServer server;
            const int readTimeout = 20000;
            QVERIFY(server.start({{"maxConnections", 1}, {"readTimeout", readTimeout}}, &stats));
            const int till = connectFrom("127.0.0.78", server.port);
            QVERIFY(till >= 0);
            QVERIFY(sendWhole(till, echo));
            QCOMPARE(receiveUpTo(till, echoed.size(), 5000), echoed);
            QElapsedTimer age;
            age.start();
            // Refused while the handler still holds the till's connection
            // (at work); served once it is back, idle.
            bool served = false;
            while (!served && age.elapsed() < readTimeout / 2) {
                const int newcomer = connectFrom("127.0.0.79", server.port);
                QVERIFY(newcomer >= 0);
                QVERIFY(sendWhole(newcomer, "GET /p?id=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
                const QByteArray answer = receiveUpTo(newcomer, ok("path=/p1").size(), 5000);
                ::close(newcomer);
                if (answer.startsWith("HTTP/1.1 503")) {
                    pollfd none{-1, 0, 0};
                    ::poll(&none, 0, 50);
                    continue;
                }
                QCOMPARE(answer, ok("path=/p1"));
                served = true;
            }
            QVERIFY2(served, QByteArray::number(age.elapsed()).constData());
            QVERIFY(endedWithin(till, 1000));
            ::close(till);
        }
        TestServer server;
        const int readTimeout = 1000;
        QVERIFY(server.start({{"readTimeout", readTimeout}}, &stats));
        const int till = connectFrom("127.0.0.80", server.port);
        QVERIFY(till >= 0);
        QVERIFY(sendWhole(till, echo));
        QCOMPARE(receiveUpTo(till, echoed.size(), 5000), echoed);
        QVERIFY(endedWithin(till, readTimeout + 5000));
        QTRY_VERIFY2_WITH_TIMEOUT(
            infoLines().contains(QStringLiteral("Connection ended by the server (idle) - 127.0.0.80")),
            qPrintable(infoLines().join('\n')), 5000);
        QVERIFY2(infoLines().filter(QStringLiteral("slow head")).isEmpty(), qPrintable(infoLines().join('\n')));
        ::close(till);
    }

    // A till whose credentials were found good, on its kept-alive
    // connection, sends each receipt's head asking for "100 Continue" and its
    // body only once that came. The handler that waits for the body tells it
    // to go on: the till is not held for the handler's whole wait (200 ms,
    // for a body a client writes apart from its head), after which the
    // listener would tell it. The 100 goes once per request, whether the body
    // comes at once or only after the handler has given the connection to
    // the listener; the answer follows it alone. A head refused from what it
    // says gets its refusal alone, counted once, whether the handler or the
    // listener (which checks the credentials first) refuses it. An HTTP/1.0
    // client is never told (it sends its body after a wait of its own).
    void expectContinueOnAKeptTill_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("bodyHeld");
        QTest::addColumn<QByteArray>("refusal");
        QTest::addColumn<QByteArray>("version");
        const QByteArray http11 = "HTTP/1.1";
        QTest::newRow("body sent once told") << QByteArray("/echo") << false << QByteArray() << http11;
        QTest::newRow("body held past the handler's wait") << QByteArray("/echo") << true << QByteArray() << http11;
        QTest::newRow("HTTP/1.0") << QByteArray("/echo") << true << QByteArray() << QByteArray("HTTP/1.0");
        QTest::newRow("page of another site")
            << QByteArray("/elsewhere") << false
            << QByteArray("HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 9\r\n\r\nForbidden")
            << http11;
        QTest::newRow("refused once the credentials are checked")
            << QByteArray("/closed") << false
            << QByteArray("HTTP/1.1 405 Method not allowed\r\nConnection: close\r\nContent-Length: 3\r\n\r\n405")
            << http11;
    }

    void expectContinueOnAKeptTill()
    {
        QFETCH(QByteArray, path);
        QFETCH(bool, bodyHeld);
        QFETCH(QByteArray, refusal);
        QFETCH(QByteArray, version);
        const bool told = version == "HTTP/1.1";
        // The handler's wait for a body that follows its head.
        const qint64 graceMs = 200;
        const QByteArray toContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        HandlerStats stats;
        std::atomic<int> headRefusals{0};
        TestServer server;
        QVERIFY(server.start({{"readTimeout", 20000}}, &stats,
                             [&stats, &headRefusals] { return new HeadRefusingHandler(&stats, &headRefusals); }));
        const int till = connectFrom("127.0.0.82", server.port);
        QVERIFY(till >= 0);
        QVERIFY(sendWhole(till, "GET /p?id=0 HTTP/1.1\r\nHost: h\r\nAuthorization: login till\r\n\r\n"));
        QCOMPARE(receiveUpTo(till, ok("path=/p0").size(), 5000), ok("path=/p0"));
        // From the second receipt on, its credentials are known good: the
        // handler that takes the head waits for the body.
        QList<qint64> waited;
        const int rounds = !refusal.isEmpty() || !told ? 1 : bodyHeld ? 2 : 6;
        for (int round = 1; round <= rounds; ++round) {
            const QByteArray body = "{\"n\":" + QByteArray::number(round) + '}';
            QElapsedTimer clock;
            clock.start();
            QVERIFY(sendWhole(till, "POST " + path + ' ' + version
                                    + "\r\nHost: h\r\nConnection: keep-alive\r\nAuthorization: login till\r\n"
                                      "Expect: 100-continue\r\nContent-Length: "
                                    + QByteArray::number(body.size()) + "\r\n\r\n"));
            if (!refusal.isEmpty()) {
                QCOMPARE(receiveUpTo(till, refusal.size() + 1, 10000), refusal);
                QVERIFY(endedWithin(till, 10000));
                QCOMPARE(headRefusals.load(), path == "/elsewhere" ? 1 : 0);
                QCOMPARE(stats.served.load(), 1);
                ::close(till);
                return;
            }
            if (told) {
                QCOMPARE(receiveUpTo(till, toContinue.size(), 10000), toContinue);
                waited.append(clock.elapsed());
            }
            if (bodyHeld) {
                // Nothing more comes while the body is held, the handler's
                // wait over and the connection with the listener.
                QCOMPARE(receiveUpTo(till, 1, int(5 * graceMs)), QByteArray());
            }
            QVERIFY(sendWhole(till, body));
            const QByteArray echoed = "POST /echo a= b= body=" + body;
            const QByteArray answer = "HTTP/1.1 200 OK\r\n" + QByteArray(told ? "" : "Connection: keep-alive\r\n")
                + "Content-Length: " + QByteArray::number(echoed.size()) + "\r\nContent-Type: text/plain\r\n\r\n"
                + echoed;
            QCOMPARE(receiveUpTo(till, answer.size(), 10000), answer);
        }
        if (!told) {
            ::close(till);
            return;
        }
        // The 100 came from the handler, before its wait had run out (the
        // wait began after the head was sent): at least once, since a busy
        // machine may hold any one exchange that long.
        QString figures;
        for (const qint64 ms : qAsConst(waited))
            figures += QString::number(ms) + QStringLiteral(" ms ");
        QVERIFY2(*std::min_element(waited.begin(), waited.end()) < graceMs, qPrintable(figures));
        ::close(till);
    }

    // Clients that connect again as soon as they are ended or refused keep
    // the system's queue full at the bound: the listener takes at most
    // kAcceptsPerTurn of them before its other work has its turn (here a
    // probe on its thread, run once each turn, sees no more refused between
    // two runs), so a till's request, its body after its head, is read and
    // answered while they go on, and they go on being refused with the 503.
    // The clients fill the system's queue while the listener's thread is
    // held: however fast the machine, the listener finds hundreds waiting.
    void tillAnsweredAmongReconnectingClients()
    {
#ifndef Q_OS_LINUX
        QSKIP("the clients coming again are driven by epoll");
#else
        QFile queueBound(QStringLiteral("/proc/sys/net/core/somaxconn"));
        const int clients = 400;
        if (queueBound.open(QIODevice::ReadOnly) && queueBound.readAll().trimmed().toInt() < 2 * clients)
            QSKIP("the system queues too few clients for a listener (net.core.somaxconn)");
        HandlerStats stats;
        BoundCountingHandler::Counts counts;
        TestServer server;
        const int bound = 24;
        QVERIFY(server.start({{"maxConnections", bound}, {"maxThreads", 4}, {"reservedThreads", 0}, {"readTimeout", 30000}},
                             &stats, [&stats, &counts] { return new BoundCountingHandler(&stats, &counts); }));
        Reconnecting attack("127.0.0.70", server.port, clients);
        // The listener accepts once the bound is taken: it refuses them.
        QTRY_VERIFY_WITH_TIMEOUT(counts.refused.load() > 0, 10000);
        const auto probe = std::make_shared<TurnProbe>();
        struct Release
        {
            TurnProbe &probe;
            ~Release()
            {
                probe.release.release();
                probe.stopping = true;
            }
        } release{*probe};
        TurnProbe::start(probe, server.worker, &counts.refused);
        QVERIFY(probe->holding.tryAcquire(1, 10000));
        // Every client connected: those the server does not hold wait in the
        // system's queue.
        QTRY_COMPARE_WITH_TIMEOUT(attack.connected.load(), clients, 10000);
        probe->release.release();

        // A till comes among them (from an address of its own: it takes the
        // place of one of theirs), its head first, its body once the server
        // has read the head.
        const int till = connectFrom("127.0.0.71", server.port);
        QVERIFY(till >= 0);
        QVERIFY(sendWhole(till, "POST /fiscal?ms=0&id=7 HTTP/1.1\r\nHost: h\r\nAuthorization: login till\r\n"
                                "Content-Length: 2\r\n\r\n"));
        QTRY_VERIFY_WITH_TIMEOUT(counts.tillChecked.load(), 5000);
        QVERIFY(sendWhole(till, "{}"));
        const QByteArray answer = ok("done /fiscal 7");
        QCOMPARE(receiveUpTo(till, answer.size(), 5000), answer);
        ::close(till);
        // The clients go on being refused with the answer.
        const int refusals = attack.refusals.load();
        QTRY_VERIFY_WITH_TIMEOUT(attack.refusals.load() > refusals, 5000);

        probe->stopping = true;
        QTRY_VERIFY_WITH_TIMEOUT(probe->stopped.load(), 5000);
        QVERIFY2(probe->turns.load() > 0, "the probe never ran");
        QVERIFY2(probe->most.load() <= HttpListener::kAcceptsPerTurn,
                 QByteArray::number(probe->most.load()).constData());
        attack.stop();
#endif
    }

    // A kept-alive client that pauses while taking its answer keeps it for
    // the read time-out (5 s here) plus a second per minimum rate's bytes of
    // the answer, from the answer's start, whatever the system holds of it
    // (a small answer it holds whole, the connection idle meanwhile; a large
    // one the listener writes); past that, the answer is dropped and the
    // connection reset.
    void pausedReaderKeepsItsAnswer_data()
    {
        QTest::addColumn<int>("kb");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("firstBytes");
        QTest::addColumn<int>("pauseMs");
        QTest::addColumn<bool>("whole");
        QTest::newRow("12 KiB at 4 KiB/s (8 s), paused 6.5 s at the start") << 12 << 4096 << 0 << 6500 << true;
        QTest::newRow("256 KiB at 64 KiB/s (9 s), 64 KiB read, then paused 7 s")
            << 256 << 65536 << 65536 << 7000 << true;
        QTest::newRow("64 KiB at 16 KiB/s (9 s), paused 11 s at the start") << 64 << 16384 << 0 << 11000 << false;
    }

    void pausedReaderKeepsItsAnswer()
    {
        QFETCH(int, kb);
        QFETCH(int, rate);
        QFETCH(int, firstBytes);
        QFETCH(int, pauseMs);
        QFETCH(bool, whole);
        const InfoLines collecting;
        HandlerStats stats;
        TestServer server;
        // A read time-out long enough for the client's window to have stayed
        // shut through the system's first window probes (3 s).
        QVERIFY(server.start({{"readTimeout", 5000}, {"minBodyRate", rate}}, &stats));
        const int reader = connectFrom("127.0.0.98", server.port, 4096);
        QVERIFY(reader >= 0);
        QVERIFY(sendWhole(reader, "GET /bigone?kb=" + QByteArray::number(kb) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(kb << 10) + "\r\n\r\n";
        const int size = head.size() + (kb << 10);
        QByteArray answer = receiveUpTo(reader, std::max(1, firstBytes), 5000);
        QVERIFY(answer.size() >= std::max(1, firstBytes));
        // The pause: the client takes nothing (its window shuts).
        const QDeadlineTimer pause(pauseMs);
        while (!pause.hasExpired())
            ::poll(nullptr, 0, int(std::max<qint64>(1, pause.remainingTime())));
        answer += receiveUpTo(reader, size - answer.size(), 10000);
        if (whole) {
            QCOMPARE(answer.size(), size);
            QVERIFY(answer.startsWith(head));
            QVERIFY2(!infoLines().join('\n').contains(QLatin1String("slow reader")), qPrintable(infoLines().join('\n')));
        } else {
            QVERIFY2(answer.size() < size, QByteArray::number(answer.size()).constData());
            QVERIFY2(infoLines().contains(QStringLiteral("Connection ended by the server (slow reader) - 127.0.0.98")),
                     qPrintable(infoLines().join('\n')));
        }
        ::close(reader);
    }

    // An answer the listener writes ends the connection when the request or
    // the answer asked for it: the client gets it whole, then the close.
    void heldAnswerThenClose_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("headSize");
        QTest::newRow("answer ended by the close")
            << QByteArray("GET /bigclose?mb=3 HTTP/1.1\r\nHost: h\r\n\r\n")
            << int(QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n").size());
        QTest::newRow("request asks for the close")
            << QByteArray("GET /bigone?mb=3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\nGET /p HTTP/1.1\r\n\r\n")
            << int(QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3145728\r\n\r\n").size());
    }

    void heldAnswerThenClose()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, headSize);
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxThreads", 1}, {"readTimeout", 5000}}, &stats));
        const int client = connectFrom("127.0.0.81", server.port, 4096);
        QVERIFY(client >= 0);
        QVERIFY(sendWhole(client, request));
        // The handler has given the rest of the answer to the listener.
        QTRY_VERIFY_WITH_TIMEOUT(stats.served.load() == 1 && stats.inService.load() == 0, 5000);
        const QByteArray answer = receiveUpTo(client, std::numeric_limits<int>::max(), 10000);
        QCOMPARE(answer.size(), headSize + (3 << 20));
        QVERIFY(answer.endsWith(QByteArray(1000, 'x')));
        QCOMPARE(stats.served.load(), 1);
        ::close(client);
    }

    // A connection back to waiting after a large answer keeps it for the
    // answer's own time to be taken (minutes here), far beyond the read
    // time-out: the connections kept after it still end at their own read
    // time-out, a head begun and never ended as well as one idle.
    void readTimeoutsBehindALongAnswer()
    {
        const InfoLines collecting;
        HandlerStats stats;
        TestServer server;
        const int readTimeout = 1000;
        QVERIFY(server.start({{"readTimeout", readTimeout}}, &stats));
        // Larger than the handler holds without waiting and the system's
        // send buffer together: the listener writes the rest of it, and the
        // start of the next head that came with the request waits there.
        const int mb = 8 + int(systemSendBufferMax() >> 20);
        const int reader = connectFrom("127.0.0.74", server.port);
        QVERIFY(reader >= 0);
        QVERIFY(sendWhole(reader, "GET /bigone?mb=" + QByteArray::number(mb) + " HTTP/1.1\r\nHost: h\r\n\r\nGET /p"));
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(mb << 20) + "\r\n\r\n";
        const QByteArray answer = receiveUpTo(reader, head.size() + (mb << 20), 30000);
        QCOMPARE(answer.size(), head.size() + (mb << 20));
        QVERIFY(answer.startsWith(head));
        // The whole answer has come: the listener has handed its last bytes
        // to the system, and keeps the connection for what comes next.
        const int dripper = connectFrom("127.0.0.75", server.port);
        QVERIFY(dripper >= 0);
        QVERIFY(sendWhole(dripper, "GET /q HTTP/1.1\r\nHost: h\r\n"));
        const int idle = connectFrom("127.0.0.76", server.port);
        QVERIFY(idle >= 0);
        QElapsedTimer clock;
        clock.start();
        QVERIFY2(endedWithin(dripper, readTimeout + 9000), QByteArray::number(clock.elapsed()).constData());
        QVERIFY2(endedWithin(idle, readTimeout + 9000), QByteArray::number(clock.elapsed()).constData());
        QTRY_VERIFY2_WITH_TIMEOUT(
            infoLines().contains(QStringLiteral("Connection ended by the server (slow head) - 127.0.0.75")),
            qPrintable(infoLines().join('\n')), 5000);
        ::close(dripper);
        ::close(idle);
        ::close(reader);
    }

    // Bodies waiting for room take it in turn by address: one address's
    // silent bodies, however many wait, do not stand before another
    // address's first, and those that hold room without coming give it up
    // as soon as their stall time is over.
    void largeBodiesTakeRoomInTurn()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxRequestSize", (1 << 20) + 4096},
                              {"maxBodyBytes", 4 << 20},
                              {"maxBodyBytesPerAddress", 3 << 20},
                              {"readTimeout", 20000},
                              {"bodyTimeout", 30000}},
                             &stats));
        const QByteArray head = "POST /p?id=%1 HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n";
        std::vector<int> silent;
        for (int i = 0; i < 15; ++i) {
            silent.push_back(connectFrom("127.0.0.2", server.port));
            QVERIFY(silent.back() >= 0);
            QVERIFY(sendWhole(silent.back(), QByteArray(head).replace("%1", "s")));
        }
        // The first three hold the room; past the stall time they give it to
        // the next three, whose turn is fresh when the other address comes.
        QThread::msleep(1200);
        const int till = connectFrom("127.0.0.3", server.port);
        QVERIFY(till >= 0);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(sendWhole(till, QByteArray(head).replace("%1", "t") + QByteArray(1 << 20, '{')));
        const QByteArray answer = ok("path=/pt");
        QCOMPARE(receiveUpTo(till, answer.size(), 10000), answer);
        // In arrival order it would wait for four rounds of the stall time.
        QVERIFY2(clock.elapsed() < 2500, QByteArray::number(clock.elapsed()).constData());
        ::close(till);
        for (const int fd : silent)
            ::close(fd);
    }
#endif

    // Credentials before room: strangers' bodies are refused unread at once,
    // and a till whose body comes below the minimum rate (a slow link) keeps
    // its room beside another login's bodies that hold and wait for room:
    // it is never dropped for a client that holds more.
    void slowTillKeepsItsRoom()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxRequestSize", (1 << 20) + 4096},
                              {"maxBodyBytes", 4 << 20},
                              {"maxBodyBytesPerAddress", 3 << 20},
                              {"minBodyRate", 65536},
                              {"readTimeout", 5000},
                              {"bodyTimeout", 30000}},
                             &stats));
        const QByteArray head = "POST /p?id=%1 HTTP/1.1\r\nHost: h\r\nContent-Length: %2\r\n%3\r\n";
        const auto headOf = [&head](const char *id, int length, const QByteArray &credentials) {
            return QByteArray(head).replace("%1", id).replace("%2", QByteArray::number(length)).replace("%3", credentials);
        };
        std::vector<int> silent;
        for (int i = 0; i < 15; ++i) {
            silent.push_back(connectFrom("127.0.0.2", server.port));
            QVERIFY(sendWhole(silent.back(), headOf("s", 1 << 20, "Authorization: login other\r\n")));
        }
        const QByteArray refused = "HTTP/1.1 401 refused\r\nConnection: close\r\nContent-Length: 7\r\n\r\nrefused";
        for (int i = 0; i < 5; ++i) {
            const int stranger = connectFrom("127.0.0.4", server.port);
            QVERIFY(sendWhole(stranger, headOf("x", 1 << 20, "Authorization: bad\r\n")));
            QCOMPARE(receiveUpTo(stranger, refused.size(), 5000), refused);
            ::close(stranger);
        }
        // Past the grace: the silent bodies are behind the rate.
        QThread::msleep(1200);
        const int till = connectFrom("127.0.0.3", server.port);
        const int size = 128 << 10;
        QVERIFY(sendWhole(till, headOf("t", size, "Authorization: login till\r\n")));
        // Half the minimum rate, in pieces.
        for (int sent = 0; sent < size; sent += 8192) {
            QThread::msleep(250);
            QVERIFY(sendWhole(till, QByteArray(8192, '{')));
        }
        const QByteArray answer = ok("path=/pt");
        QCOMPARE(receiveUpTo(till, answer.size(), 10000), answer);
        QCOMPARE(stats.served.load(), 1);
        ::close(till);
        for (const int fd : silent)
            ::close(fd);
    }

    // A body of several MiB that keeps coming well above the minimum rate
    // is never taken for one behind it, however much of it has come: it
    // keeps its room while another body waits, and both are served.
    void largeBodyAtTheRateKeepsItsRoom()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxRequestSize", 8 << 20},
                              {"maxBodyBytes", 10 << 20},
                              {"minBodyRate", 65536},
                              {"readTimeout", 10000},
                              {"bodyTimeout", 30000}},
                             &stats));
        const int size = 7 << 20;
        const int large = connectFrom("127.0.0.5", server.port);
        QVERIFY(sendWhole(large, "POST /p?id=a HTTP/1.1\r\nHost: h\r\nAuthorization: login a\r\nContent-Length: "
                                     + QByteArray::number(size) + "\r\n\r\n" + QByteArray(3 << 20, '{')));
        // Room for one body of 7 MiB of the 7.5 MiB: the next waits.
        const int other = connectFrom("127.0.0.6", server.port);
        QVERIFY(sendWhole(other, "POST /p?id=b HTTP/1.1\r\nHost: h\r\nAuthorization: login b\r\nContent-Length: "
                                     + QByteArray::number(1 << 20) + "\r\n\r\n"));
        // The rest at 2.5 MiB a second, past the grace of the first second.
        for (int sent = 3 << 20; sent < size; sent += 256 << 10) {
            QThread::msleep(100);
            QVERIFY(sendWhole(large, QByteArray(256 << 10, '{')));
        }
        QCOMPARE(receiveUpTo(large, ok("path=/pa").size(), 10000), ok("path=/pa"));
        QVERIFY(sendWhole(other, QByteArray(1 << 20, '{')));
        QCOMPARE(receiveUpTo(other, ok("path=/pb").size(), 10000), ok("path=/pb"));
        ::close(large);
        ::close(other);
    }

    // "host" names the one address to listen on; a value that is no address
    // is refused, never taken for every address.
    void hostSetting_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("listens");
        QTest::newRow("loopback") << QStringLiteral("127.0.0.1") << true;
        QTest::newRow("IPv6 loopback") << QStringLiteral(" ::1 ") << true;
        QTest::newRow("name") << QStringLiteral("localhost") << false;
        QTest::newRow("out of range") << QStringLiteral("256.1.1.1") << false;
        QTest::newRow("words") << QStringLiteral("shop server") << false;
    }

    void hostSetting()
    {
        QFETCH(QString, host);
        QFETCH(bool, listens);
        auto settings = makeSettings(dir.filePath(QStringLiteral("host.ini")), {{"host", host}});
        HandlerStats stats;
        ScriptedHandler handler(&stats);
        if (!listens)
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("HttpListener: the host \".*\" is no IP address; "
                                                                   "the server does not listen"));
        HttpListener listener(settings.get(), &handler);
        if (host.trimmed() == QLatin1String("::1") && !listener.isListening())
            QSKIP("no IPv6 loopback here");
        QCOMPARE(listener.isListening(), listens);
        if (listens)
            QCOMPARE(listener.serverAddress(), QHostAddress(host.trimmed()));
    }

    // The memory a burst left goes back once its rate has fallen, and again
    // at a few quiet looks after; a steady rate of tills, however low, never
    // has the heap given back under it. Rows: the requests served between
    // looks (each value a look), the looks that trim.
    void burstTrim_data()
    {
        QTest::addColumn<QVector<int>>("perLook");
        QTest::addColumn<QVector<int>>("trims");
        const auto looks = [](std::initializer_list<std::pair<int, int>> runs) {
            QVector<int> out;
            for (const auto& run : runs)
                out += QVector<int>(run.second, run.first);
            return out;
        };
        QTest::newRow("idle") << looks({{0, 60}}) << QVector<int>();
        QTest::newRow("steady 30 a second") << looks({{30, 120}}) << QVector<int>();
        QTest::newRow("steady 49, then 13") << looks({{49, 60}, {13, 20}}) << QVector<int>();
        QTest::newRow("steady 30, then closed") << looks({{30, 20}, {0, 80}})
                                                << QVector<int>{20, 30, 40, 50, 60, 70, 80};
        QTest::newRow("burst of 500, then a till at 5") << looks({{500, 3}, {5, 80}})
                                                        << QVector<int>{3, 13, 23, 33, 43, 53, 63};
        QTest::newRow("burst, then a shop sells at 30") << looks({{500, 3}, {30, 100}})
                                                        << QVector<int>{3, 13, 23, 33, 43, 53, 63};
        QTest::newRow("burst while a shop sells at 30") << looks({{500, 3}, {30, 40}, {200, 2}, {30, 5}})
                                                        << QVector<int>{3, 13, 23, 33, 45};
        QTest::newRow("below the burst size") << looks({{150, 1}, {0, 30}}) << QVector<int>();
    }

    void burstTrim()
    {
        QFETCH(QVector<int>, perLook);
        QFETCH(QVector<int>, trims);
        BurstTrim trim;
        quint64 served = 0;
        QVector<int> trimmed;
        for (int i = 0; i < perLook.size(); ++i) {
            served += quint64(perLook.at(i));
            if (trim.look(served))
                trimmed.append(i);
        }
        QCOMPARE(trimmed, trims);
    }
};

QTEST_GUILESS_MAIN(TestConnections)
#include "tst_connections.moc"
