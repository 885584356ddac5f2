#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QString>

// Slows password guessing down without holding a handler thread: after a
// run of failed logins a login, or an address, is refused for a while
// without its credentials being checked (the answer is the same 401 as for
// a wrong password), the pause doubling with every further failure up to a
// cap; a success resets both. The pause of a login binds only addresses that
// have failed themselves, so a cashier who types the right password on
// another machine is never held up by somebody else's guessing. Each burst
// is logged once, when its first pause begins. Process-wide, any thread.
class LoginThrottle
{
public:
    struct Limits
    {
        int loginFailures = 5;    // failures of one login before it pauses
        int addressFailures = 20; // failures from one address (shops share addresses)
        qint64 firstPauseMs = 1000;
        qint64 maxPauseMs = 60000;
        qint64 forgetMs = 15 * 60 * 1000; // a quiet login or address starts afresh
        int maxEntries = 10000;           // the tables never grow past this
    };

    static LoginThrottle &instance();

    // False: refuse the attempt now, without checking it.
    bool mayTry(const QString &login, const QHostAddress &address);
    void failed(const QString &login, const QHostAddress &address);
    void succeeded(const QString &login, const QHostAddress &address);

    // Tests: other limits, and a fresh start.
    void setLimits(const Limits &limits);
    void reset();

    // The login as a log may show it: a plain login (letters, digits and
    // "+@._-", at most 64) or a placeholder, so that a password typed into
    // the login field, or a header without its colon, never reaches a log.
    static QString loggable(const QString &login);

private:
    struct Entry
    {
        int failures = 0;
        qint64 lastFailure = 0;
        qint64 pausedUntil = 0;
    };

    LoginThrottle();
    qint64 now() const { return m_clock.elapsed(); }
    Entry *live(QHash<QString, Entry> &table, const QString &key, qint64 at);
    void countFailure(QHash<QString, Entry> &table, const QString &key, int threshold, const QString &what, qint64 at);
    void prune(QHash<QString, Entry> &table, qint64 at);

    QMutex m_mutex;
    QElapsedTimer m_clock;
    Limits m_limits;
    QHash<QString, Entry> m_logins;
    QHash<QString, Entry> m_addresses;
};
