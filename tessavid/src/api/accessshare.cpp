#include "accessshare.h"

#include "httpserver/httpserverlog.h"
#include "logger/loggermanager.h"

#include <QMutexLocker>

namespace {

// Clients beyond the table's size, once every client counted has spent its
// share, share one share.
const QString OtherClients = QStringLiteral("\nother clients");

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

// The key is the address key, a line end and the checked login (itself
// "cashier" or "manager", a line end and the login).
QString AccessShare::shown(const QString &key)
{
    if (key == OtherClients)
        return QStringLiteral("clients beyond %1 counted apart").arg(kMaxClients);
    const int end = key.indexOf(QLatin1Char('\n'));
    if (end < 0)
        return key;
    const QByteArray login = key.mid(end + 1).toUtf8().replace('\n', ' ');
    return key.left(end) + QStringLiteral(" (") + QString::fromUtf8(HttpServerLog::item(login, 128))
           + QLatin1Char(')');
}

void AccessShare::closeDay(QStringList &notices)
{
    for (auto it = m_clients.cbegin(); it != m_clients.cend(); ++it) {
        if (it->leftOut > 0)
            notices << QStringLiteral("ACCESS LOG SHARE: %1 line(s) of %2 left out on %3 once its share of the day "
                                      "was spent")
                           .arg(it->leftOut)
                           .arg(shown(it.key()), m_day.toString(Qt::ISODate));
    }
    m_clients.clear();
    m_seen.clear();
}

bool AccessShare::take(const QHostAddress &address, const QByteArray &login, qint64 bytes, QStringList &notices)
{
    QMutexLocker lock(&m_mutex);
    const qint64 room = dayBytes();
    if (room <= 0)
        return true;
    const QDate day = today();
    if (day != m_day) {
        closeDay(notices);
        m_day = day;
    }
    QString key = HttpServerLog::addressKey(address);
    if (!login.isEmpty())
        key += QLatin1Char('\n') + QString::fromUtf8(login);
    auto it = m_clients.find(key);
    if (it == m_clients.end()) {
        if (m_clients.size() >= kMaxClients) {
            if (m_seen.empty()) {
                key = OtherClients;
            } else {
                m_clients.remove(m_seen.front());
                m_seen.pop_front();
            }
        }
        it = m_clients.find(key);
        if (it == m_clients.end()) {
            it = m_clients.insert(key, Client());
            if (key != OtherClients) {
                it->seen = m_seen.insert(m_seen.end(), key);
                it->listed = true;
            }
        }
    } else if (it->listed) {
        m_seen.splice(m_seen.end(), m_seen, it->seen);
    }
    const qint64 share = room / kShares;
    const qint64 cost = bytes + kEntryHeadBytes;
    if (it->leftOut == 0 && it->used + cost <= share) {
        it->used += cost;
        return true;
    }
    if (it->listed) {
        // Spent: counted for the rest of the day.
        m_seen.erase(it->seen);
        it->listed = false;
    }
    if (it->leftOut++ == 0)
        notices << QStringLiteral("ACCESS LOG SHARE: the lines of %1 have taken their share of today's access log "
                                  "(%2 bytes, 1/%3 of its room); its further lines today are counted, not written, "
                                  "and their number is written when the day is over")
                       .arg(shown(key))
                       .arg(share)
                       .arg(kShares);
    return false;
}

QStringList AccessShare::reset()
{
    QMutexLocker lock(&m_mutex);
    QStringList notices;
    closeDay(notices);
    m_day = QDate();
    return notices;
}
