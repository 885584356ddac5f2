#include "loginthrottle.h"

#include <QDebug>
#include <QMutexLocker>
#include <QRegularExpression>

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
    m_logins.clear();
    m_addresses.clear();
}

QString LoginThrottle::loggable(const QString &login)
{
    static const QRegularExpression plain(QStringLiteral("^[0-9A-Za-z+@._-]{1,64}$"));
    if (login.isEmpty())
        return QStringLiteral("(empty login)");
    return plain.match(login).hasMatch() ? login : QStringLiteral("(malformed login)");
}

LoginThrottle::Entry *LoginThrottle::live(QHash<QString, Entry> &table, const QString &key, qint64 at)
{
    const auto it = table.find(key);
    if (it == table.end())
        return nullptr;
    if (at - it->lastFailure > m_limits.forgetMs && it->pausedUntil <= at) {
        table.erase(it);
        return nullptr;
    }
    return &it.value();
}

bool LoginThrottle::mayTry(const QString &login, const QHostAddress &address)
{
    QMutexLocker lock(&m_mutex);
    const qint64 at = now();
    const Entry *fromAddress = live(m_addresses, address.toString(), at);
    if (fromAddress && fromAddress->pausedUntil > at)
        return false;
    // A paused login still lets in an address with no failures of its own.
    const Entry *ofLogin = live(m_logins, login, at);
    return !(ofLogin && ofLogin->pausedUntil > at && fromAddress && fromAddress->failures > 0);
}

void LoginThrottle::countFailure(QHash<QString, Entry> &table, const QString &key, int threshold, const QString &what,
                                 qint64 at)
{
    Entry *entry = live(table, key, at);
    if (!entry) {
        if (table.size() >= m_limits.maxEntries)
            prune(table, at);
        if (table.size() >= m_limits.maxEntries)
            return;
        entry = &table[key];
    }
    ++entry->failures;
    entry->lastFailure = at;
    if (entry->failures < threshold)
        return;
    const int doublings = qMin(entry->failures - threshold, 30);
    const qint64 pause = qMin(m_limits.maxPauseMs, m_limits.firstPauseMs << doublings);
    const bool burstBegins = entry->failures == threshold;
    entry->pausedUntil = at + pause;
    if (burstBegins)
        qWarning().noquote() << QStringLiteral("LOGIN GUESSING: %1 failed %2 times in a row; its attempts are refused "
                                               "unchecked for a while (%3 ms, doubling up to %4 ms) until a success")
                                    .arg(what)
                                    .arg(entry->failures)
                                    .arg(pause)
                                    .arg(m_limits.maxPauseMs);
}

void LoginThrottle::failed(const QString &login, const QHostAddress &address)
{
    QMutexLocker lock(&m_mutex);
    const qint64 at = now();
    countFailure(m_addresses, address.toString(), m_limits.addressFailures,
                 QStringLiteral("address %1").arg(address.toString()), at);
    countFailure(m_logins, login, m_limits.loginFailures, QStringLiteral("login %1").arg(loggable(login)), at);
}

void LoginThrottle::succeeded(const QString &login, const QHostAddress &address)
{
    QMutexLocker lock(&m_mutex);
    m_addresses.remove(address.toString());
    m_logins.remove(login);
}

void LoginThrottle::prune(QHash<QString, Entry> &table, qint64 at)
{
    for (auto it = table.begin(); it != table.end();) {
        if (it->pausedUntil <= at && (at - it->lastFailure > m_limits.forgetMs || it->failures < m_limits.loginFailures))
            it = table.erase(it);
        else
            ++it;
    }
}
