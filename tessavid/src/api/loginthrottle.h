#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QVector>
#include <QWaitCondition>

// Bounds password guessing without holding a handler thread. Every password
// comparison that may fail is paid for in advance from budgets that refill
// at a steady rate (a bucket of `burst` comparisons that refills by
// `perMinute`); an attempt whose budget is spent is refused at once,
// unchecked, in the same words as a wrong password. Three budgets:
// - the login's, whatever the address: a login gets at most
//   loginBurst + loginPerMinute failed comparisons in any minute, from any
//   number of addresses;
// - the address's (IPv6 by /64), over all the logins tried from there;
// - the pair's (login at address).
// A pair that succeeded lately (a till that has logged in from there) is
// trusted: it pays only from its own pair budget, so guesses at its login
// from other addresses, or at other logins from its address, never refuse
// it. A login's attempt that names a terminal the login succeeded with
// lately (and that its profile lists) pays as any other from a new address,
// but may take the last `terminalReserve` comparisons of the login's and
// the address's budgets, which other attempts leave: guesses that do not
// name that terminal cannot keep a known till out at a new address, and the
// budgets bound the comparisons of a login as before. Where guesses share the till's login and address the pair's budget is
// spent, and the till is refused until it refills (one comparison every
// 60000 / pairPerMinute ms). A success pays back its own comparison. The
// budgets are taken when the attempt is admitted, before it is compared,
// so that attempts arriving together never compare more than the budget.
// Trusted pairs are kept in a file (owner-only) and survive a restart.
// Process-wide, any thread.
class LoginThrottle
{
public:
    struct Limits
    {
        int loginBurst = 10;
        int loginPerMinute = 20;
        int addressBurst = 20;
        int addressPerMinute = 20;
        int pairBurst = 5;
        int pairPerMinute = 6;
        // How long a pair that succeeded stays trusted.
        qint64 trustMs = qint64(30) * 24 * 3600 * 1000;
        int maxEntries = 10000;  // each budget table never grows past this
        int maxTrusted = 16384;     // trusted pairs and terminals, over all logins
        int trustedPerLogin = 1024; // one login's trusted addresses and terminals
        // A trusted pair used this recently is never pushed out by another.
        qint64 recentMs = qint64(24) * 3600 * 1000;
        // Comparisons of a login's and of an address's budget that only an
        // attempt naming a known terminal of the login may take.
        int terminalReserve = 3;
        // LOGIN GUESSING lines of one minute beyond those of known logins.
        int warningsPerMinute = 20;
        qint64 windowMs = 60000;
    };

    // What an admitted attempt has paid; handed back with its outcome.
    struct Ticket
    {
        bool admitted = false;
        bool trusted = false;
        // The attempt names a terminal the login succeeded with lately.
        bool knownTerminal = false;
        // The same password failed for this login at this address lately:
        // compared without paying (it tells a guesser nothing new).
        bool repeated = false;
        QByteArray password; // keyed hash of the password tried
        QByteArray login;  // key of the login
        QString address;   // key of the address
        QString terminal;  // key of the terminal named (empty: none)
    };

    static LoginThrottle &instance();

    // Admitted (and paid for) or refused now, unchecked. A password that
    // failed for the login at the address in the last few minutes is
    // admitted without paying (it tells a guesser nothing new), so that a
    // terminal left with an old password does not spend the budget of a
    // till beside it with the same login. May wait briefly for attempts in
    // progress that hold the last of a budget. `terminal` is the terminal
    // id the request names (empty: none).
    Ticket admit(const QString &login, const QHostAddress &address, const QString &password = QString(),
                 const QString &terminal = QString());
    // The outcome of an admitted attempt. `shown` is the login as the log
    // may show it (see loggable, masked).
    void failed(const Ticket &ticket, const QString &shown);
    // `terminalListed`: the terminal the attempt named is one the login's
    // profile lists; it becomes a known terminal of the login.
    void succeeded(const Ticket &ticket, bool terminalListed = false);
    // Neither (the server could not compare): the payment goes back.
    void cancelled(const Ticket &ticket);

    // The file that keeps the trusted pairs: read now, written when they
    // change (at most every few seconds) and by flush().
    void setStoreFile(const QString &path);
    void flush();

    // Failed comparisons of a login in the current window (tests).
    int failuresOf(const QString &login);
    // Whether the login is trusted at the address, or knows the terminal (tests).
    bool trustsPair(const QString &login, const QHostAddress &address);
    bool knowsTerminal(const QString &login, const QString &terminal);

    // Tests: other limits, a fresh start (the file is left alone), and a
    // clock of their own (milliseconds; null: the real one).
    void setLimits(const Limits &limits);
    void reset();
    void setTestClock(const qint64 *ms);

    // The login as a log may show it: a plain login (letters, digits and
    // "+@._-", at most 64) or a placeholder, so that a header without its
    // colon never reaches a log. Only for a login that is known to be a
    // cashier's (or the session's): any other may be a password typed into
    // the login field and is shown as `masked()`.
    static QString loggable(const QString &login);
    static QString masked();

private:
    struct Bucket
    {
        double used = 0; // comparisons paid and not yet refilled
        qint64 at = 0;   // when `used` was last brought up to date
        qint64 warnedAt = -1;
        qint64 lastFailure = -1; // pairs only: when a comparison last failed there
        // Pairs only: the password last refused unchecked where the login
        // has not failed (keyed hash), and when such a refusal was told.
        QByteArray refusedPassword;
        qint64 keptOutAt = -1;
        int pending = 0; // attempts paid for whose outcome is not known yet
        // Pairs only: keyed hashes of the passwords that failed lately, and when.
        QVector<QPair<QByteArray, qint64>> failedPasswords;
    };
    // A login's budget and what it saw in the current window.
    struct LoginEntry
    {
        Bucket bucket;
        qint64 windowStart = 0;
        int failures = 0;
        int refused = 0;
        // Attempts refused unchecked at addresses where the login has not
        // failed (a till there, or a guess's first try), and when told.
        int keptOut = 0;
        int keptOutNamed = 0;
        QSet<QString> keptOutAddresses;
        QSet<QString> addresses;
        QString shown;
    };
    struct Trust
    {
        qint64 lastSuccess = 0; // on the monotonic clock
        qint64 savedAt = -1;    // lastSuccess as last written to the file
    };

    LoginThrottle();
    qint64 now() const { return m_testClock ? *m_testClock : m_clock.elapsed(); }
    static QByteArray loginKey(const QString &login);
    static QString pairKey(const QByteArray &login, const QString &address);
    static QString terminalKey(const QString &terminal);
    double level(Bucket &bucket, int perMinute, qint64 at) const;
    bool hasRoom(Bucket &bucket, int burst, int perMinute, qint64 at) const;
    static Bucket &entryBucket(Bucket &bucket) { return bucket; }
    static Bucket &entryBucket(LoginEntry &entry) { return entry.bucket; }
    // A full table makes room for one more entry.
    template <typename Table> void makeRoom(Table &table, int perMinute, qint64 at);
    bool trusted(const QString &pair, qint64 at) const;
    void trust(const QString &pair, const QByteArray &login, qint64 at);
    void keptOut(const Ticket &ticket, LoginEntry &entry, Bucket &pair, bool loginSpent, qint64 at);
    void closeWindows(qint64 at, bool all);
    void settle(const Ticket &ticket, bool payBack);
    void warn(const QString &text, bool known, qint64 at);
    void rollWarnings(qint64 at);
    void load();
    void writeFile();

    QMutex m_mutex;
    QWaitCondition m_settled;
    QElapsedTimer m_clock;
    const qint64 *m_testClock = nullptr;
    Limits m_limits;
    QHash<QByteArray, LoginEntry> m_logins;
    QHash<QString, Bucket> m_addresses;
    QHash<QString, Bucket> m_pairs;
    QHash<QString, Trust> m_trusted;
    qint64 m_lastSweep = 0;
    qint64 m_warnWindow = 0;
    int m_warned = 0;
    int m_unwarned = 0;
    QString m_storeFile;
    bool m_dirty = false;
    qint64 m_lastSave = -1000000;
    QMutex m_fileMutex;
};
