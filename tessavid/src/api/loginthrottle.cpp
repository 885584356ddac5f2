#include "loginthrottle.h"

#include <QDebug>
#include <QMutexLocker>
#include <QRegularExpression>

#include <limits>

namespace {

QString pairKey(const QString &login, const QHostAddress &address)
{
    return address.toString() + QLatin1Char('\n') + login;
}

} // namespace

LoginThrottle::LoginThrottle()
{
    m_clock.start();
}

LoginThrottle &LoginThrottle::instance()
{
    static LoginThrottle throttle;
    return throttle;
}

void LoginThrottle::setLimits(const Limits &limits)
{
    QMutexLocker lock(&m_mutex);
    m_limits = limits;
}

void LoginThrottle::reset()
{
    QMutexLocker lock(&m_mutex);
    m_pairs.clear();
    m_addresses.clear();
}

QString LoginThrottle::loggable(const QString &login)
{
    static const QRegularExpression plain(QStringLiteral("^[0-9A-Za-z+@._-]{1,64}$"));
    if (login.isEmpty())
        return QStringLiteral("(empty login)");
    return plain.match(login).hasMatch() ? login : QStringLiteral("(malformed login)");
}

QString LoginThrottle::masked()
{
    return QStringLiteral("(a login no cashier has, not shown)");
}

bool LoginThrottle::stale(const Entry &entry, qint64 at) const
{
    const qint64 last = qMax(entry.lastFailure, entry.lastSuccess);
    return entry.pausedUntil <= at && at - last > m_limits.forgetMs;
}

LoginThrottle::Entry *LoginThrottle::live(Table &table, const QString &key, qint64 at)
{
    const auto it = table.find(key);
    if (it == table.end())
        return nullptr;
    if (stale(*it, at)) {
        table.erase(it);
        return nullptr;
    }
    return &it.value();
}

LoginThrottle::Entry &LoginThrottle::entry(Table &table, const QString &key, qint64 at)
{
    if (Entry *found = live(table, key, at))
        return *found;
    if (table.size() >= m_limits.maxEntries)
        prune(table, at);
    if (table.size() >= m_limits.maxEntries && !table.isEmpty()) {
        // Still full: the entry whose pause ends first (or that is not
        // paused and was quiet the longest) makes room, so that a new key
        // is counted all the same.
        auto victim = table.end();
        qint64 best = std::numeric_limits<qint64>::max();
        for (auto it = table.begin(); it != table.end(); ++it) {
            const qint64 rank = it->pausedUntil > at ? it->pausedUntil : qMax(it->lastFailure, it->lastSuccess) - m_limits.forgetMs;
            if (rank < best) {
                best = rank;
                victim = it;
            }
        }
        table.erase(victim);
    }
    return table[key];
}

bool LoginThrottle::mayTry(const QString &login, const QHostAddress &address)
{
    QMutexLocker lock(&m_mutex);
    const qint64 at = now();
    const Entry *pair = live(m_pairs, pairKey(login, address), at);
    if (pair && pair->pausedUntil > at)
        return false;
    const Entry *fromAddress = live(m_addresses, address.toString(), at);
    if (!fromAddress || fromAddress->pausedUntil <= at)
        return true;
    // The address pauses: a pair that has succeeded lately goes on.
    return pair && pair->lastSuccess >= 0 && at - pair->lastSuccess <= m_limits.forgetMs;
}

void LoginThrottle::countFailure(Table &table, const QString &key, int threshold, const QString &what, qint64 at)
{
    Entry &counted = entry(table, key, at);
    ++counted.failures;
    counted.lastFailure = at;
    if (counted.failures < threshold)
        return;
    const int doublings = qMin(counted.failures - threshold, 30);
    const qint64 pause = qMin(m_limits.maxPauseMs, m_limits.firstPauseMs << doublings);
    const bool burstBegins = counted.failures == threshold;
    counted.pausedUntil = at + pause;
    if (burstBegins)
        qWarning().noquote() << QStringLiteral("LOGIN GUESSING: %1 failed %2 times in a row; its attempts are refused "
                                               "unchecked for a while (%3 ms, doubling up to %4 ms) until a success")
                                    .arg(what)
                                    .arg(counted.failures)
                                    .arg(pause)
                                    .arg(m_limits.maxPauseMs);
}

void LoginThrottle::failed(const QString &login, const QHostAddress &address, const QString &shown)
{
    QMutexLocker lock(&m_mutex);
    const qint64 at = now();
    const QString from = address.toString();
    countFailure(m_addresses, from, m_limits.addressFailures, QStringLiteral("address %1").arg(from), at);
    countFailure(m_pairs, pairKey(login, address), m_limits.loginFailures,
                 QStringLiteral("login %1 from %2").arg(shown, from), at);
}

void LoginThrottle::succeeded(const QString &login, const QHostAddress &address)
{
    QMutexLocker lock(&m_mutex);
    const qint64 at = now();
    Entry &pair = entry(m_pairs, pairKey(login, address), at);
    pair.failures = 0;
    pair.pausedUntil = 0;
    pair.lastSuccess = at;
}

void LoginThrottle::prune(Table &table, qint64 at)
{
    for (auto it = table.begin(); it != table.end();) {
        if (stale(*it, at) || (it->pausedUntil <= at && it->lastSuccess < 0 && it->failures < m_limits.loginFailures))
            it = table.erase(it);
        else
            ++it;
    }
}
