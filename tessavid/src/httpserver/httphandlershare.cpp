#include "httphandlershare.h"

#include "httpconnection.h"

#include <QCryptographicHash>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <limits>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif

namespace {

// The doorbell's and the listening socket's reports in the epoll sets; slots
// report (generation << 32) | index.
const quint64 kDoorbellTag = ~quint64(0);
const quint64 kListenTag = ~quint64(0) - 1;

enum SlotState : quint64 { Free = 0, Parked = 1, Taken = 2 };

quint64 tagOf(quint64 generation, SlotState state)
{
    return (generation << 2) | state;
}

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What a free slot holds. A default QHostAddress allocates its data: one
// made for every slot freed (or for every slot of a new chunk) would stay
// scattered among the memory a burst of connections took, so that little of
// it could go back to the system; the slots share this one's instead.
const HttpHandover &emptyHandover()
{
    static const HttpHandover empty;
    return empty;
}

} // namespace

struct HttpHandlerShare::Slot
{
    // (generation << 2) | state. The generation changes each time the slot is
    // freed, so a report for its former occupant finds it changed.
    std::atomic<quint64> tag{0};
    // Under the set's parkMutex: when the connection was parked, and when it
    // is ended as idle: the read time-out after that, or later, when its
    // last answer's own time to be taken (HttpHandover::answerDue) runs out
    // then; the list it is in and its neighbours there.
    qint64 parkedAt = 0;
    qint64 idleAt = 0;
    // The connection has proven itself (HttpHandover::proven).
    bool proven = false;
    int list = HttpHandlerShare::Unlisted;
    int previous = -1;
    int next = -1;
    // The fields below belong to whoever has taken the slot.
    HttpHandover connection = emptyHandover();
    bool registered = false;
};

HttpHandlerShare::HttpHandlerShare(int setCount)
    : sets(new Set[size_t(std::max(1, setCount))]), credentialsKey([] {
          // Known to this process only: the hashes kept tell nothing elsewhere.
          QByteArray bytes(32, '\0');
          QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
          return bytes;
      }()),
      chunks(new std::atomic<Slot *>[kMaxChunks])
{
    for (int i = 0; i < kMaxChunks; ++i)
        chunks[i].store(nullptr, std::memory_order_relaxed);
#ifdef Q_OS_LINUX
    for (int i = 0; i < std::max(1, setCount); ++i) {
        Set &set = sets[i];
        set.poll = ::epoll_create1(EPOLL_CLOEXEC);
        set.doorbell = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Edge-triggered: each ring wakes one handler waiting on the set; a
        // handler that leaves work in the queue rings again for the next.
        epoll_event event{};
        event.events = EPOLLIN | EPOLLET;
        event.data.u64 = kDoorbellTag;
        if (set.poll < 0 || set.doorbell < 0
            || ::epoll_ctl(set.poll, EPOLL_CTL_ADD, set.doorbell, &event) != 0) {
            if (set.poll >= 0)
                ::close(set.poll);
            if (set.doorbell >= 0)
                ::close(set.doorbell);
            set.poll = -1;
            set.doorbell = -1;
            break;
        }
        ++setsUsed;
    }
    if (setsUsed == 0)
        qWarning("HttpHandlerShare: no epoll set; answered connections go back to the listener");
#else
    Q_UNUSED(setCount)
#endif
}

HttpHandlerShare::~HttpHandlerShare()
{
    for (auto &item : work)
        HttpConnection::closeDescriptor(item.first.descriptor);
    const int count = slotCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        Slot *slot = slotAt(i);
        if (slot && (slot->tag.load() & 3) != Free)
            HttpConnection::closeDescriptor(slot->connection.descriptor);
    }
    for (int i = 0; i < kMaxChunks; ++i)
        delete[] chunks[i].load();
    for (HttpRelease &release : releases)
        HttpConnection::closeDescriptor(release.descriptor);
#ifdef Q_OS_LINUX
    for (int i = 0; i < setsUsed; ++i) {
        ::close(sets[i].poll);
        ::close(sets[i].doorbell);
    }
#endif
}

bool HttpHandlerShare::canPark() const
{
    return setsUsed > 0;
}

int HttpHandlerShare::setCount() const
{
    return std::max(1, setsUsed);
}

bool HttpHandlerShare::tryStart(bool priority, HttpAddressUse *use, HttpAddressUse *login)
{
    if (queued.loadAcquire() > 0)
        return false;
    return tryCount(priority, use, login);
}

bool HttpHandlerShare::tryCount(bool priority, HttpAddressUse *use, HttpAddressUse *login)
{
    // Each count is taken first and given back when it passes its bound, so
    // that two threads that start requests of one address or login at once
    // never both pass the bound's last place.
    const int limit = priority ? maxThreads : maxThreads - reservedThreads;
    if (busy.fetchAndAddOrdered(1) >= limit) {
        busy.deref();
        return false;
    }
    const int before = use ? use->requests.fetch_add(1) : 1;
    if (use && before >= requestShare(priority)) {
        use->requests.fetch_sub(1);
        busy.deref();
        return false;
    }
    // The login's share binds an address that has requests in progress
    // already: each address of a login has one at least.
    if (login) {
        const int held = login->requests.fetch_add(1);
        const int priorityHeld = priority ? login->priorityRequests.fetch_add(1) : 0;
        if (!withinLoginShare(held, priorityHeld, priority, use ? before : 1)) {
            requestEnded(use, login, priority);
            return false;
        }
    }
    return true;
}

void HttpHandlerShare::requestEnded(HttpAddressUse *use, HttpAddressUse *login, bool priority)
{
    if (use)
        use->requests.fetch_sub(1);
    if (login) {
        login->requests.fetch_sub(1);
        if (priority)
            login->priorityRequests.fetch_sub(1);
    }
    busy.deref();
}

namespace {

// Adds `bytes` to a count unless it would pass `limit`.
bool takeWithin(std::atomic<qint64> &count, qint64 bytes, qint64 limit)
{
    if (count.fetch_add(bytes) + bytes > limit) {
        count.fetch_sub(bytes);
        return false;
    }
    return true;
}

} // namespace

bool HttpHandlerShare::reserveBody(HttpAddressUse *use, qint64 bytes, HttpAddressUse *login)
{
    if (bytes <= 0)
        return true;
    if (use && !takeWithin(use->bodyBytes, bytes, maxBodyBytesPerAddress))
        return false;
    if (login && !takeWithin(login->bodyBytes, bytes, maxBodyBytesPerAddress)) {
        if (use)
            use->bodyBytes.fetch_sub(bytes);
        return false;
    }
    if (!takeWithin(bodyBytes, bytes, maxBodyBytes - receiptReserve)) {
        if (use)
            use->bodyBytes.fetch_sub(bytes);
        if (login)
            login->bodyBytes.fetch_sub(bytes);
        return false;
    }
    return true;
}

void HttpHandlerShare::releaseBody(HttpAddressUse *use, qint64 bytes, HttpAddressUse *login)
{
    if (bytes <= 0)
        return;
    if (use)
        use->bodyBytes.fetch_sub(bytes);
    if (login)
        login->bodyBytes.fetch_sub(bytes);
    bodyBytes.fetch_sub(bytes);
    if (bytes >= kTrimAfterBytes)
        trimWanted.store(true);
    if (roomWaiting.load() > 0)
        postCollect();
}

bool HttpHandlerShare::reserveReceipt(HttpAddressUse *use, qint64 bytes, HttpAddressUse *login)
{
    if (bytes <= 0)
        return true;
    const bool addressHolds = !use || use->receiptBytes.load() > 0;
    if (use && !takeWithin(use->receiptBytes, bytes, kReceiptBytesPerAddress))
        return false;
    // The login's share binds an address that holds receipt-sized bodies
    // already: each address of a login has room for one at least.
    if (login && !takeWithin(login->receiptBytes, bytes, kReceiptBytesPerAddress)) {
        if (addressHolds) {
            if (use)
                use->receiptBytes.fetch_sub(bytes);
            return false;
        }
        login->receiptBytes.fetch_add(bytes);
    }
    if (!takeWithin(bodyBytes, bytes, maxBodyBytes)) {
        if (use)
            use->receiptBytes.fetch_sub(bytes);
        if (login)
            login->receiptBytes.fetch_sub(bytes);
        return false;
    }
    return true;
}

void HttpHandlerShare::releaseReceipt(HttpAddressUse *use, qint64 bytes, HttpAddressUse *login)
{
    if (bytes <= 0)
        return;
    if (use)
        use->receiptBytes.fetch_sub(bytes);
    if (login)
        login->receiptBytes.fetch_sub(bytes);
    bodyBytes.fetch_sub(bytes);
    if (roomWaiting.load() > 0)
        postCollect();
}

qint64 HttpHandlerShare::clockMs()
{
    return nowMs();
}

QHostAddress HttpHandlerShare::addressKey(const QHostAddress &address)
{
    bool v4 = false;
    const quint32 asV4 = address.toIPv4Address(&v4);
    if (v4)
        return QHostAddress(asV4);
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address;
    Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes);
}

void HttpHandlerShare::connectionClosed(HttpAddressUse *use, bool proven)
{
    if (proven) {
        if (use)
            use->proven.fetch_sub(1);
        provenConnections.fetch_sub(1);
    }
    if (use)
        use->connections.fetch_sub(1);
    openConnections.fetch_sub(1);
}

void HttpHandlerShare::prove(HttpAddressUse *use, bool &proven, bool checked)
{
    if (use && checked)
        use->provenAt.store(nowMs());
    if (proven)
        return;
    proven = true;
    if (use)
        use->proven.fetch_add(1);
    provenConnections.fetch_add(1);
}

void HttpHandlerShare::credentialsRefused(int status, const QByteArray &authorization,
                                          const QByteArray &checkedLogin, HttpAddressUse *use, bool &proven)
{
    if (status != 401 || authorization.isEmpty() || !checkedLogin.isEmpty())
        return;
    forgetCredentials(authorization);
    if (!proven)
        return;
    proven = false;
    if (use)
        use->proven.fetch_sub(1);
    provenConnections.fetch_sub(1);
}

int HttpHandlerShare::statusOf(const QByteArray &answer)
{
    // "HTTP/x.y NNN"
    if (!answer.startsWith("HTTP/") || answer.size() < 12 || answer.at(8) != ' ')
        return 0;
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        const char digit = answer.at(i);
        if (digit < '0' || digit > '9')
            return 0;
        status = status * 10 + (digit - '0');
    }
    return status;
}

std::shared_ptr<HttpAddressUse> HttpHandlerShare::addressUse(const QHostAddress &address)
{
    QMutexLocker locker(&addressMutex);
    std::shared_ptr<HttpAddressUse> &use = addresses[addressKey(address)];
    if (!use)
        use = std::make_shared<HttpAddressUse>();
    return use;
}

bool HttpHandlerShare::admit(const QHostAddress &address, std::shared_ptr<HttpAddressUse> &use)
{
    use = addressUse(address);
    // A new connection has proven nothing yet.
    if (use->connections.fetch_add(1) - use->proven.load() >= maxConnectionsPerAddress) {
        use->connections.fetch_sub(1);
        return false;
    }
    return true;
}

void HttpHandlerShare::forgetIdleAddresses()
{
    // Only an entry nobody else holds: a connection being admitted holds it
    // before it is counted, and a second entry for its address would split
    // the address's counts. An address where a connection proved itself
    // lately is kept for that minute (provenLately): the till's next
    // connection, after a while without any, still finds it so.
    const qint64 now = nowMs();
    const auto idle = [now](const std::shared_ptr<HttpAddressUse> &use) {
        return use.use_count() == 1 && use->connections.load() <= 0 && use->requests.load() <= 0
            && use->bodyBytes.load() <= 0 && use->receiptBytes.load() <= 0
            && (use->provenAt.load() == 0 || now - use->provenAt.load() >= kCredentialsMs);
    };
    {
        QMutexLocker locker(&addressMutex);
        for (auto it = addresses.begin(); it != addresses.end();)
            it = idle(*it) ? addresses.erase(it) : std::next(it);
        for (auto it = logins.begin(); it != logins.end();)
            it = idle(*it) ? logins.erase(it) : std::next(it);
    }
    QMutexLocker locker(&credentialsMutex);
    for (auto it = credentials.begin(); it != credentials.end();)
        it = now - it->usedAt > kCredentialsMs ? credentials.erase(it) : std::next(it);
}

std::shared_ptr<HttpAddressUse> HttpHandlerShare::loginUse(const QByteArray &login)
{
    QMutexLocker locker(&addressMutex);
    std::shared_ptr<HttpAddressUse> &use = logins[login];
    if (!use)
        use = std::make_shared<HttpAddressUse>();
    return use;
}

void HttpHandlerShare::noteCredentials(const QByteArray &authorization, const QByteArray &login)
{
    if (authorization.isEmpty() || login.isEmpty())
        return;
    const QByteArray key = QCryptographicHash::hash(credentialsKey + authorization, QCryptographicHash::Sha256);
    const qint64 now = nowMs();
    QMutexLocker locker(&credentialsMutex);
    if (credentials.size() >= kMaxCredentials && !credentials.contains(key)) {
        for (auto it = credentials.begin(); it != credentials.end();)
            it = now - it->usedAt > kCredentialsMs ? credentials.erase(it) : std::next(it);
        // Still full: the oldest go (they are only counted by address until
        // used again).
        if (credentials.size() >= kMaxCredentials)
            credentials.clear();
    }
    Credentials &entry = credentials[key];
    entry.login = login;
    entry.usedAt = now;
}

void HttpHandlerShare::forgetCredentials(const QByteArray &authorization)
{
    if (authorization.isEmpty())
        return;
    const QByteArray key = QCryptographicHash::hash(credentialsKey + authorization, QCryptographicHash::Sha256);
    QMutexLocker locker(&credentialsMutex);
    credentials.remove(key);
}

std::shared_ptr<HttpAddressUse> HttpHandlerShare::checkedLogin(const QByteArray &authorization)
{
    if (authorization.isEmpty())
        return nullptr;
    const QByteArray key = QCryptographicHash::hash(credentialsKey + authorization, QCryptographicHash::Sha256);
    QByteArray login;
    {
        QMutexLocker locker(&credentialsMutex);
        const auto it = credentials.constFind(key);
        if (it == credentials.constEnd() || nowMs() - it->usedAt > kCredentialsMs)
            return nullptr;
        login = it->login;
    }
    return loginUse(login);
}

void HttpHandlerShare::watchListening(tSocketDescriptor descriptor)
{
#ifdef Q_OS_LINUX
    listening.store(descriptor);
    for (int i = 0; i < setsUsed; ++i) {
        epoll_event event{};
        // One waiting handler woken per client, not one in every set.
        event.events = EPOLLIN | EPOLLEXCLUSIVE;
        event.data.u64 = kListenTag;
        if (::epoll_ctl(sets[i].poll, EPOLL_CTL_ADD, int(descriptor), &event) != 0) {
            event.events = EPOLLIN;
            ::epoll_ctl(sets[i].poll, EPOLL_CTL_ADD, int(descriptor), &event);
        }
    }
#else
    Q_UNUSED(descriptor)
#endif
}

void HttpHandlerShare::unwatchListening()
{
#ifdef Q_OS_LINUX
    const qintptr descriptor = listening.exchange(-1);
    if (descriptor < 0)
        return;
    for (int i = 0; i < setsUsed; ++i)
        ::epoll_ctl(sets[i].poll, EPOLL_CTL_DEL, int(descriptor), nullptr);
#endif
}

tSocketDescriptor HttpHandlerShare::accept(Accepted &outcome)
{
    outcome = Accepted::Nobody;
#ifdef Q_OS_LINUX
    const qintptr descriptor = listening.load();
    if (descriptor < 0)
        return -1;
    // The client's place is taken before it is accepted: no thread ever
    // holds a descriptor beyond the bound.
    if (openConnections.fetch_add(1) >= maxConnections) {
        openConnections.fetch_sub(1);
        outcome = Accepted::Full;
        return -1;
    }
    int client;
    do {
        client = ::accept4(int(descriptor), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
    if (client < 0) {
        openConnections.fetch_sub(1);
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            outcome = Accepted::Failed;
        return -1;
    }
    accepted.fetch_add(1, std::memory_order_relaxed);
    outcome = Accepted::Client;
    return client;
#else
    return -1;
#endif
}

void HttpHandlerShare::hand(HttpHandover &&item)
{
    {
        QMutexLocker locker(&workMutex);
        if (item.login)
            knownGoodWork.fetch_add(1);
        work.emplace_back(std::move(item), nowMs());
        workCount.fetch_add(1);
    }
    // A busy handler looks at the queue before it waits (see wait()).
    if (idleHandlers() > 0)
        ring();
}

bool HttpHandlerShare::take(HttpHandover &item)
{
    if (workCount.load() == 0)
        return false;
    QMutexLocker locker(&workMutex);
    if (work.empty())
        return false;
    // The work of a client known good first, then in the order handed.
    auto next = work.begin();
    if (knownGoodWork.load() > 0) {
        next = std::find_if(work.begin(), work.end(), [](const std::pair<HttpHandover, qint64> &entry) {
            return entry.first.login != nullptr;
        });
        if (next == work.end())
            next = work.begin();
    }
    if (next->first.login)
        knownGoodWork.fetch_sub(1);
    item = std::move(next->first);
    work.erase(next);
    workCount.fetch_sub(1);
    const bool more = !work.empty();
    locker.unlock();
    // Another idle handler takes the rest.
    if (more)
        ring();
    return true;
}

int HttpHandlerShare::queuedWork() const
{
    return workCount.load();
}

qint64 HttpHandlerShare::oldestWorkAge(bool knownGood) const
{
    if (knownGood && knownGoodWork.load() == 0)
        return 0;
    QMutexLocker locker(&workMutex);
    for (const std::pair<HttpHandover, qint64> &entry : work) {
        if (!knownGood || entry.first.login)
            return nowMs() - entry.second;
    }
    return 0;
}

void HttpHandlerShare::ring()
{
#ifdef Q_OS_LINUX
    if (setsUsed == 0)
        return;
    // A set a handler waits on, looked for from a different one each time.
    const unsigned start = nextRing.fetch_add(1, std::memory_order_relaxed);
    int chosen = int(start % unsigned(setsUsed));
    for (int i = 0; i < setsUsed; ++i) {
        const int index = int((start + unsigned(i)) % unsigned(setsUsed));
        if (sets[index].idle.loadAcquire() > 0) {
            chosen = index;
            break;
        }
    }
    ringSet(chosen);
#endif
}

void HttpHandlerShare::ringAll()
{
    for (int i = 0; i < setsUsed; ++i)
        ringSet(i);
}

void HttpHandlerShare::ringSet(int index)
{
#ifdef Q_OS_LINUX
    const quint64 one = 1;
    ssize_t n;
    do {
        n = ::write(sets[index].doorbell, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
#else
    Q_UNUSED(index)
#endif
}

HttpHandlerShare::Slot *HttpHandlerShare::slotAt(int index) const
{
    if (index < 0 || index >= kMaxChunks * kChunkSize)
        return nullptr;
    Slot *chunk = chunks[index / kChunkSize].load(std::memory_order_acquire);
    return chunk ? chunk + index % kChunkSize : nullptr;
}

HttpHandlerShare::Event HttpHandlerShare::wait(int setIndex, int ms, int &slotIndex, HttpHandover &out)
{
#ifdef Q_OS_LINUX
    if (setsUsed > 0) {
        Set &set = sets[setIndex % setsUsed];
        // A handler that waits counts as idle before it looks at the queue
        // once more: work handed meanwhile is either seen here or rings the
        // doorbell.
        const bool waits = ms > 0;
        if (waits) {
            set.idle.ref();
            if (workCount.load() > 0) {
                set.idle.deref();
                return Event::Doorbell;
            }
        }
        epoll_event event{};
        const int n = ::epoll_wait(set.poll, &event, 1, ms);
        if (waits)
            set.idle.deref();
        if (n <= 0)
            return Event::None;
        return claim(event.data.u64, slotIndex, out);
    }
#endif
    // Without the set: the doorbell is the queue itself, looked at in slices.
    Q_UNUSED(setIndex)
    QThread::msleep(quint32(qBound(0, ms, 5)));
    Q_UNUSED(slotIndex)
    Q_UNUSED(out)
    return workCount.load() > 0 ? Event::Doorbell : Event::None;
}

HttpHandlerShare::Event HttpHandlerShare::claim(quint64 report, int &slotIndex, HttpHandover &out)
{
    // The doorbell's count is never read: each ring is an edge of its own.
    if (report == kDoorbellTag)
        return Event::Doorbell;
    if (report == kListenTag)
        return Event::Listen;
    const int index = int(report & 0xffffffffu);
    const quint64 generation = report >> 32;
    if (setsUsed == 0)
        return Event::None;
    // Counted while the slot is looked at: its chunk is not deleted meanwhile
    // (shrinkSlots).
    std::atomic<int> &claiming = setOf(index).claiming;
    claiming.fetch_add(1);
    Slot *slot = slotAt(index);
    // A report for a former occupant, or for bytes that came while the
    // connection was taken (whoever parks it looks for those), is left.
    quint64 expected = tagOf(generation, Parked);
    if (!slot || !slot->tag.compare_exchange_strong(expected, tagOf(generation, Taken), std::memory_order_acq_rel)) {
        claiming.fetch_sub(1);
        return Event::None;
    }
    slotIndex = index;
    out = slot->connection;
    claiming.fetch_sub(1);
    return Event::Parked;
}

HttpHandlerShare::Parking HttpHandlerShare::park(int &slotIndex, const HttpHandover &connection)
{
#ifdef Q_OS_LINUX
    if (setsUsed == 0 || stopping.loadAcquire())
        return Parking::Failed;
    if (slotIndex < 0) {
        QMutexLocker locker(&slotMutex);
        if (!freeSlots.empty()) {
            std::pop_heap(freeSlots.begin(), freeSlots.end(), std::greater<int>());
            slotIndex = freeSlots.back();
            freeSlots.pop_back();
        } else {
            if (slotCount.load() >= kMaxChunks * kChunkSize)
                return Parking::Failed;
            slotIndex = slotCount.load();
            std::atomic<Slot *> &chunk = chunks[slotIndex / kChunkSize];
            if (!chunk.load())
                chunk.store(new Slot[kChunkSize], std::memory_order_release);
            slotCount.store(slotIndex + 1, std::memory_order_release);
        }
    }
    Slot *slot = slotAt(slotIndex);
    const quint64 generation = slot->tag.load() >> 2;
    slot->connection.answerDue = connection.answerDue;
    // Proven since it was parked here first (a request served on it since).
    slot->connection.proven = connection.proven;
    if (!slot->registered) {
        slot->connection = connection;
        slot->connection.input.clear();
        // Registered once for as long as the connection stays with the
        // handlers: each arrival of bytes reports, and only a parked slot is
        // taken for a report.
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        event.data.u64 = (generation << 32) | quint32(slotIndex);
        if (::epoll_ctl(sets[slotIndex % setsUsed].poll, EPOLL_CTL_ADD, int(connection.descriptor), &event) != 0) {
            freeSlot(slotIndex);
            slotIndex = -1;
            return Parking::Failed;
        }
        slot->registered = true;
    }
    {
        // Parked at the back of its list: the clock is read under the lock,
        // so each list stays in the order of the park times.
        Set &set = setOf(slotIndex);
        QMutexLocker locker(&set.parkMutex);
        const qint64 now = nowMs();
        unlinkSlot(set, slotIndex);
        slot->parkedAt = now;
        slot->idleAt = std::max(now + readTimeout, connection.answerDue);
        slot->proven = connection.proven;
        linkSlot(set, slotIndex, connection.proven ? Proven : connection.answerDue == 0 ? Fresh : Answered);
        slot->tag.store(tagOf(generation, Parked), std::memory_order_release);
    }
    // Bytes that came while the slot was taken were reported to nobody: a
    // look now finds them, and whoever takes the slot first serves them.
    char byte;
    ssize_t n;
    do {
        n = ::recv(int(connection.descriptor), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Parking::Parked;
    quint64 expected = tagOf(generation, Parked);
    if (!slot->tag.compare_exchange_strong(expected, tagOf(generation, Taken), std::memory_order_acq_rel))
        return Parking::Parked;
    return Parking::Ready;
#else
    Q_UNUSED(slotIndex)
    Q_UNUSED(connection)
    return Parking::Failed;
#endif
}

void HttpHandlerShare::freeSlot(int slotIndex)
{
    Slot *slot = slotAt(slotIndex);
    if (!slot)
        return;
    if (setsUsed > 0) {
        Set &set = setOf(slotIndex);
        QMutexLocker locker(&set.parkMutex);
        unlinkSlot(set, slotIndex);
    }
#ifdef Q_OS_LINUX
    if (slot->registered)
        ::epoll_ctl(sets[slotIndex % setsUsed].poll, EPOLL_CTL_DEL, int(slot->connection.descriptor), nullptr);
#endif
    slot->registered = false;
    slot->connection = emptyHandover();
    const quint64 generation = (slot->tag.load() >> 2) + 1;
    slot->tag.store(tagOf(generation & 0xffffffffu, Free), std::memory_order_release);
    QMutexLocker locker(&slotMutex);
    freeSlots.push_back(slotIndex);
    std::push_heap(freeSlots.begin(), freeSlots.end(), std::greater<int>());
}

void HttpHandlerShare::shrinkSlots()
{
    std::vector<Slot *> gone;
    {
        QMutexLocker locker(&slotMutex);
        const int count = slotCount.load();
        std::vector<int> free = freeSlots;
        std::sort(free.begin(), free.end(), std::greater<int>());
        // The first of the free slots that run to the end.
        int firstFree = count;
        for (const int index : free) {
            if (index != firstFree - 1)
                break;
            firstFree = index;
        }
        const int kept = (firstFree + kChunkSize - 1) / kChunkSize * kChunkSize;
        if (kept >= count)
            return;
        for (int chunk = kept / kChunkSize; chunk * kChunkSize < count; ++chunk)
            gone.push_back(chunks[chunk].exchange(nullptr));
        slotCount.store(kept);
        free.erase(std::remove_if(free.begin(), free.end(), [kept](int index) { return index >= kept; }), free.end());
        free.shrink_to_fit();
        std::make_heap(free.begin(), free.end(), std::greater<int>());
        freeSlots.swap(free);
    }
    // A handler that took a report for a slot of these chunks before its
    // connection was freed may still be looking at it (claim): it has found
    // the slot free, or finds no chunk from now on.
    for (int i = 0; i < setsUsed; ++i) {
        while (sets[i].claiming.load() > 0)
            QThread::yieldCurrentThread();
    }
    for (Slot *chunk : gone)
        delete[] chunk;
}

int HttpHandlerShare::parkedCount() const
{
    int count = 0;
    const int used = slotCount.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        const Slot *slot = slotAt(i);
        if (slot && (slot->tag.load(std::memory_order_relaxed) & 3) == Parked)
            ++count;
    }
    return count;
}

int HttpHandlerShare::idleHandlers() const
{
    int count = 0;
    for (int i = 0; i < setsUsed; ++i)
        count += sets[i].idle.loadAcquire();
    return count;
}

void HttpHandlerShare::sweep(bool takeReady, std::vector<HttpHandover> &expired, std::vector<HttpHandover> &ready,
                             bool &listenReady, bool all)
{
    listenReady = false;
#ifdef Q_OS_LINUX
    if (setsUsed == 0)
        return;
    if (takeReady) {
        bool rang = false;
        for (int i = 0; i < setsUsed; ++i) {
            if (sets[i].idle.loadAcquire() > 0)
                continue;
            epoll_event events[64];
            int n;
            do {
                n = ::epoll_wait(sets[i].poll, events, 64, 0);
                for (int k = 0; k < n; ++k) {
                    int index = -1;
                    HttpHandover connection;
                    const Event event = claim(events[k].data.u64, index, connection);
                    if (event == Event::Doorbell) {
                        rang = true;
                    } else if (event == Event::Listen) {
                        listenReady = true;
                    } else if (event == Event::Parked) {
                        freeSlot(index);
                        ready.push_back(std::move(connection));
                    }
                }
            } while (n == 64);
        }
        // The doorbell's ring was meant for a handler.
        if (rang)
            ring();
    }
    // Only the fronts of the lists are looked at: those parked for the read
    // time-out, and those late whose answer's time has run out.
    const qint64 now = all ? std::numeric_limits<qint64>::max() : nowMs();
    std::vector<int> due;
    for (int i = 0; i < setsUsed; ++i) {
        Set &set = sets[i];
        QMutexLocker locker(&set.parkMutex);
        for (const ParkList list : {Answered, Fresh, Proven}) {
            for (int index = frontParked(set, list); index >= 0; index = frontParked(set, list)) {
                Slot *slot = slotAt(index);
                if (!all && slot->parkedAt > now - readTimeout)
                    break;
                unlinkSlot(set, index);
                if (!all && slot->idleAt > now) {
                    // Its last answer still has its time to be taken.
                    linkSlot(set, index, Late);
                    continue;
                }
                // Taken by a handler meanwhile, it is served and parked
                // again or freed; parking needs this lock, so a slot taken
                // here is the one parked then.
                quint64 expected = tagOf(slot->tag.load() >> 2, Parked);
                if (slot->tag.compare_exchange_strong(expected, tagOf(expected >> 2, Taken), std::memory_order_acq_rel))
                    due.push_back(index);
            }
        }
        while (!set.late.empty() && set.late.begin()->first <= now) {
            const int index = set.late.begin()->second;
            Slot *slot = slotAt(index);
            unlinkSlot(set, index);
            quint64 expected = tagOf(slot->tag.load() >> 2, Parked);
            if (slot->tag.compare_exchange_strong(expected, tagOf(expected >> 2, Taken), std::memory_order_acq_rel))
                due.push_back(index);
        }
    }
    for (const int index : due) {
        HttpHandover connection = slotAt(index)->connection;
        freeSlot(index);
        expired.push_back(std::move(connection));
    }
#else
    Q_UNUSED(takeReady)
    Q_UNUSED(expired)
    Q_UNUSED(ready)
#endif
}

bool HttpHandlerShare::takeOldestParked(HttpHandover &connection, qint64 freshBefore, bool provenToo)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The front of each list of each set is the oldest there.
        int oldest = -1;
        qint64 oldestAt = 0;
        for (int i = 0; i < setsUsed; ++i) {
            Set &set = sets[i];
            QMutexLocker locker(&set.parkMutex);
            for (const ParkList list : {Late, Answered, Fresh, Proven}) {
                if (list == Proven && !provenToo)
                    continue;
                const int index = frontParked(set, list);
                // The proven ones waiting late are few (their answers' time
                // to be taken has not run out): one at the front is passed
                // over with the list.
                if (index < 0 || (!provenToo && slotAt(index)->proven))
                    continue;
                const qint64 at = slotAt(index)->parkedAt;
                // One just accepted has its chance to send its first request.
                if ((list != Fresh || at <= freshBefore) && (oldest < 0 || at < oldestAt)) {
                    oldest = index;
                    oldestAt = at;
                }
            }
        }
        if (oldest < 0)
            return false;
        Set &set = setOf(oldest);
        Slot *slot = slotAt(oldest);
        QMutexLocker locker(&set.parkMutex);
        // Taken by a handler (and maybe parked again) meanwhile: the next
        // oldest is looked for.
        quint64 expected = tagOf(slot->tag.load() >> 2, Parked);
        if (slot->list == Unlisted || set.order[slot->list].first != oldest
            || !slot->tag.compare_exchange_strong(expected, tagOf(expected >> 2, Taken), std::memory_order_acq_rel))
            continue;
        unlinkSlot(set, oldest);
        locker.unlock();
        connection = slot->connection;
        freeSlot(oldest);
        return true;
    }
    return false;
}

HttpHandlerShare::Set &HttpHandlerShare::setOf(int slot) const
{
    return sets[slot % setsUsed];
}

void HttpHandlerShare::linkSlot(Set &set, int index, ParkList list)
{
    Slot *slot = slotAt(index);
    ParkOrder &order = set.order[list];
    slot->list = list;
    slot->previous = order.last;
    slot->next = -1;
    if (order.last >= 0)
        slotAt(order.last)->next = index;
    else
        order.first = index;
    order.last = index;
    if (list == Late)
        set.late.emplace(slot->idleAt, index);
}

void HttpHandlerShare::unlinkSlot(Set &set, int index)
{
    Slot *slot = slotAt(index);
    if (slot->list == Unlisted)
        return;
    ParkOrder &order = set.order[slot->list];
    if (slot->previous >= 0)
        slotAt(slot->previous)->next = slot->next;
    else
        order.first = slot->next;
    if (slot->next >= 0)
        slotAt(slot->next)->previous = slot->previous;
    else
        order.last = slot->previous;
    if (slot->list == Late)
        set.late.erase({slot->idleAt, index});
    slot->list = Unlisted;
    slot->previous = -1;
    slot->next = -1;
}

int HttpHandlerShare::frontParked(Set &set, ParkList list)
{
    for (int index = set.order[list].first; index >= 0; index = set.order[list].first) {
        if ((slotAt(index)->tag.load(std::memory_order_acquire) & 3) == Parked)
            return index;
        unlinkSlot(set, index);
    }
    return -1;
}

void HttpHandlerShare::release(HttpRelease &&item)
{
    QMutexLocker locker(&releaseMutex);
    if (!receiver) {
        HttpConnection::closeDescriptor(item.descriptor);
        return;
    }
    releases.push_back(std::move(item));
    if (!collectPosted) {
        collectPosted = true;
        QMetaObject::invokeMethod(receiver, collect, Qt::QueuedConnection);
    }
}

void HttpHandlerShare::handlerFreed()
{
    if (queued.loadAcquire() > 0)
        postCollect();
}

void HttpHandlerShare::postCollect()
{
    QMutexLocker locker(&releaseMutex);
    if (receiver && !collectPosted) {
        collectPosted = true;
        QMetaObject::invokeMethod(receiver, collect, Qt::QueuedConnection);
    }
}

void HttpHandlerShare::setReceiver(QObject *newReceiver, std::function<void()> newCollect)
{
    QMutexLocker locker(&releaseMutex);
    receiver = newReceiver;
    collect = std::move(newCollect);
    collectPosted = false;
}

std::vector<HttpRelease> HttpHandlerShare::takeReleases()
{
    QMutexLocker locker(&releaseMutex);
    collectPosted = false;
    std::vector<HttpRelease> taken;
    taken.swap(releases);
    return taken;
}
