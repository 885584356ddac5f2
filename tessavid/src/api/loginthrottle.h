#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QString>

// Slows password guessing down without holding a handler thread. Failures
// are counted per login and address together (a pair) and per address:
// after a run of failures the pair, or the address, is refused for a while
// without its credentials being checked (the answer is the same 401 as for
// a wrong password), the pause doubling with every further failure up to a
// cap. A success clears its own pair only, so good logins of one cashier
// (an insider's, a terminal polling behind the same NAT address) never free
// guesses at another login. The pause of an address holds back only the
// pairs that have not succeeded lately: a till whose own login succeeded
// keeps being served while another program on its address fails. Each
// burst is logged once, when its first pause begins. Process-wide, any
// thread.
class LoginThrottle
{
public:
    struct Limits
    {
        int loginFailures = 5;    // failures of one login from one address before the pair pauses
        int addressFailures = 20; // failures from one address (shops share addresses)
        qint64 firstPauseMs = 1000;
        qint64 maxPauseMs = 60000;
        // A quiet pair or address starts afresh; a pair that succeeded is
        // not held back by its address's pause for this long.
        qint64 forgetMs = 15 * 60 * 1000;
        int maxEntries = 10000; // the tables never grow past this
    };

    static LoginThrottle &instance();

    // False: refuse the attempt now, without checking it.
    bool mayTry(const QString &login, const QHostAddress &address);
    // `shown` is the login as the log may show it (see loggable, masked).
    void failed(const QString &login, const QHostAddress &address, const QString &shown);
    void succeeded(const QString &login, const QHostAddress &address);

    // Tests: other limits, and a fresh start.
    void setLimits(const Limits &limits);
    void reset();

    // The login as a log may show it: a plain login (letters, digits and
    // "+@._-", at most 64) or a placeholder, so that a header without its
    // colon never reaches a log. Only for a login that is known to be a
    // cashier's (or the session's): any other may be a password typed into
    // the login field and is shown as `masked()`.
    static QString loggable(const QString &login);
    static QString masked();

private:
    struct Entry
    {
        int failures = 0;
        qint64 lastFailure = 0;
        qint64 pausedUntil = 0;
        // When the pair last succeeded; -1 never.
        qint64 lastSuccess = -1;
    };
    using Table = QHash<QString, Entry>;

    LoginThrottle();
    qint64 now() const { return m_clock.elapsed(); }
    Entry *live(Table &table, const QString &key, qint64 at);
    // The entry of `key`, made when missing; a full table makes room first.
    Entry &entry(Table &table, const QString &key, qint64 at);
    void countFailure(Table &table, const QString &key, int threshold, const QString &what, qint64 at);
    bool stale(const Entry &entry, qint64 at) const;
    void prune(Table &table, qint64 at);

    QMutex m_mutex;
    QElapsedTimer m_clock;
    Limits m_limits;
    Table m_pairs;
    Table m_addresses;
};
