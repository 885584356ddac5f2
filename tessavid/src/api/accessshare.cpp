#include "accessshare.h"

#include "httpserver/httpserverlog.h"
#include "logger/loggermanager.h"

#include <QCryptographicHash>
#include <QMutexLocker>

namespace {

// Clients beyond the table's size, once every client counted has spent its
// share, share one share. (An address's key never starts with a line end.)
const QByteArray OtherClients("\nother clients");
// The address part of the client that stands for a login's addresses new
// today beyond the first kNewcomers (no address's key is "+").
const QByteArray Newcomers("+");

} // namespace

AccessShare &AccessShare::instance()
{
    static AccessShare share;
    return share;
}

void AccessShare::setDayBytes(qint64 bytes)
{
    QMutexLocker lock(&m_mutex);
    m_dayBytes = bytes;
}

void AccessShare::setTestDate(const QDate *date)
{
    QMutexLocker lock(&m_mutex);
    m_testDate = date;
}

qint64 AccessShare::charged()
{
    QMutexLocker lock(&m_mutex);
    return m_charged;
}

qint64 AccessShare::linesRoom()
{
    QMutexLocker lock(&m_mutex);
    const qint64 room = dayBytes();
    return room - room / kNoticeParts;
}

qint64 AccessShare::dayBytes() const
{
    if (m_dayBytes >= 0)
        return m_dayBytes;
    // Access lines are warnings: a file takes them up to 31/32 of its
    // bound (the rest is kept for faults).
    const qint64 bound = LoggerManager::maxFileBytes();
    return bound > 0 ? bound - bound / 32 : 0;
}

QDate AccessShare::today() const
{
    return m_testDate ? *m_testDate : QDate::currentDate();
}

// The key is the address key, then for a login a line end and the login's
// SHA-256; the login itself (as "cashier" or "manager", a line end and the
// login) is kept in m_logins.
QString AccessShare::shown(const ClientKey &key) const
{
    const QByteArray bytes = key.toByteArray();
    if (bytes == OtherClients)
        return QStringLiteral("clients beyond %1 counted apart").arg(kMaxClients);
    const int end = bytes.indexOf('\n');
    if (end < 0)
        return QString::fromLatin1(bytes);
    const QByteArray login = m_logins.value(bytes.mid(end + 1)).text;
    const QString where = bytes.left(end) == Newcomers
                              ? QStringLiteral("the addresses new today beyond the first %1").arg(kNewcomers)
                              : QString::fromLatin1(bytes.left(end));
    return where + QStringLiteral(" (")
           + QString::fromUtf8(HttpServerLog::item(QByteArray(login).replace('\n', ' '), 128)) + QLatin1Char(')');
}

void AccessShare::closeDay(QStringList &notices)
{
    m_clients.forEach([&](const ClientKey &key, const Client &client) {
        if (client.leftOut > 0)
            notices << QStringLiteral("ACCESS LOG SHARE: %1 line(s) of %2 left out on %3 once its share of the day "
                                      "was spent")
                           .arg(client.leftOut)
                           .arg(shown(key), m_day.toString(Qt::ISODate));
    });
    m_clients.clear();
    std::vector<Seen>().swap(m_seen);
    m_seenFrom = 0;
    m_logins.clear();
    m_groups.clear();
    m_charged = 0;
    m_spentNotices = 0;
}

void AccessShare::see(const ClientKey &key, Client &client)
{
    client.seen = ++m_clock;
    m_seen.push_back(Seen{client.seen, key});
    if (m_seen.size() <= 2 * size_t(m_clients.size()) + 64)
        return;
    // As many items again as clients: those no longer current go.
    std::vector<Seen> current;
    current.reserve(size_t(m_clients.size()));
    for (size_t i = m_seenFrom; i < m_seen.size(); ++i) {
        const Client *seen = m_clients.find(m_seen[i].key);
        if (seen && seen->seen == m_seen[i].seen)
            current.push_back(m_seen[i]);
    }
    m_seen.swap(current);
    m_seenFrom = 0;
}

bool AccessShare::forgetOne()
{
    while (m_seenFrom < m_seen.size()) {
        const Seen item = m_seen[m_seenFrom++];
        const Client *client = m_clients.find(item.key);
        if (client && client->seen == item.seen) {
            forget(item.key);
            return true;
        }
    }
    std::vector<Seen>().swap(m_seen);
    m_seenFrom = 0;
    return false;
}

void AccessShare::forget(const ClientKey &key)
{
    const QByteArray bytes = key.toByteArray();
    const int end = bytes.indexOf('\n');
    if (end >= 0) {
        const auto login = m_logins.find(bytes.mid(end + 1));
        if (login != m_logins.end() && --login->clients <= 0)
            m_logins.erase(login);
    }
    m_clients.remove(key);
}

bool AccessShare::take(const QHostAddress &address, const QByteArray &login, qint64 bytes, QStringList &notices,
                       bool established)
{
    // An address's key is at most 24 characters (an IPv6 /64): with a line
    // end and a SHA-256 it fits the key.
    QByteArray keyBytes = HttpServerLog::addressKey(address).toLatin1();
    QByteArray loginText;
    QByteArray loginHash;
    if (!login.isEmpty()) {
        loginText = QString::fromUtf8(login).toUtf8();
        loginHash = QCryptographicHash::hash(loginText, QCryptographicHash::Sha256);
        keyBytes += '\n' + loginHash;
    }
    Q_ASSERT(ClientKey::fits(keyBytes.size()));
    const QByteArray groupKey = loginHash;
    ClientKey key = ClientKey::of(keyBytes);
    QMutexLocker lock(&m_mutex);
    const qint64 room = dayBytes();
    if (room <= 0)
        return true;
    // Only a day later than the share's begins a fresh share: the clock
    // stepped back to an earlier day goes on counting on the latest day's
    // share, so that its file's room is not given again once the clock has
    // come back to it (the lines written meanwhile go to the earlier day's
    // file, within what the latest day's share has left).
    const QDate day = today();
    if (!m_day.isValid() || day > m_day) {
        closeDay(notices);
        m_day = day;
    }
    Group &group = m_groups[groupKey];
    Client *client = m_clients.find(key);
    if (!client && !loginHash.isEmpty() && !established) {
        // A login's addresses where it was not trusted before today: the
        // first kNewcomers are a client each, the others one client.
        if (group.newcomers >= kNewcomers) {
            key = ClientKey::of(Newcomers + '\n' + loginHash);
            client = m_clients.find(key);
        } else {
            ++group.newcomers;
        }
    }
    if (!client) {
        if (m_clients.size() >= kMaxClients && !forgetOne()) {
            key = ClientKey::of(OtherClients);
            loginHash.clear();
        }
        client = m_clients.find(key);
        if (!client) {
            client = &m_clients[key];
            if (!loginHash.isEmpty()) {
                Login &named = m_logins[loginHash];
                if (named.clients++ == 0)
                    named.text = loginText;
            }
            static const ClientKey others = ClientKey::of(OtherClients);
            if (key != others)
                see(key, *client);
        }
    } else if (client->seen) {
        see(key, *client);
    }
    // The group's room is its part of what the other groups have left; the
    // client's, its part of what the group's other clients have left of
    // that. What is written thus never passes the lines' room.
    const qint64 lines = room - room / kNoticeParts;
    const qint64 groupRoom = qMax<qint64>(0, (lines - (m_charged - group.used)) / kGroupParts);
    const qint64 share = qMax<qint64>(0, (groupRoom - (group.used - client->used)) / kShares);
    if (client->leftOut == 0 && client->used + bytes <= share) {
        client->used += bytes;
        group.used += bytes;
        m_charged += bytes;
        return true;
    }
    // Cut: counted for the rest of the day.
    unlist(*client);
    if (client->leftOut++ == 0) {
        static const ClientKey others = ClientKey::of(OtherClients);
        if (m_spentNotices < kMaxSpentNotices || key == others)
            notices << QStringLiteral("ACCESS LOG SHARE: the lines of %1 have taken their share of today's access log "
                                      "(%2 bytes: 1/%3 of what its %4 left of the lines' %5 bytes); its further "
                                      "lines today are counted, not written, and their number is written when the "
                                      "day is over")
                           .arg(shown(key))
                           .arg(client->used)
                           .arg(kShares)
                           .arg(groupKey.isEmpty() ? QStringLiteral("clients without a login and the other logins")
                                                   : QStringLiteral("login's other addresses and the other logins"))
                           .arg(lines);
        else if (m_spentNotices == kMaxSpentNotices)
            notices << QStringLiteral("ACCESS LOG SHARE: %1 clients have taken their share of today's access log; "
                                      "further ones are not named as it happens, only when the day is over")
                           .arg(kMaxSpentNotices);
        ++m_spentNotices;
    }
    return false;
}

bool AccessShare::log(const QLoggingCategory &category, const QHostAddress &address, const QByteArray &login,
                      const QString &line, bool established)
{
    // The same position for the charge and the entry, so that the head
    // charged is the head written.
    const char *file = QT_MESSAGELOG_FILE;
    const int at = QT_MESSAGELOG_LINE;
    const char *function = QT_MESSAGELOG_FUNC;
    const QMessageLogContext context(file, at, function, category.categoryName());
    QStringList notices;
    const bool written =
        take(address, login, LoggerManager::entryBytes(QtWarningMsg, context, line), notices, established);
    for (const QString &notice : qAsConst(notices))
        QMessageLogger(file, at, function, category.categoryName()).warning().noquote() << notice;
    if (written)
        QMessageLogger(file, at, function, category.categoryName()).warning().noquote() << line;
    return written;
}

QStringList AccessShare::reset()
{
    QMutexLocker lock(&m_mutex);
    QStringList notices;
    closeDay(notices);
    m_day = QDate();
    return notices;
}
