#pragma once

#include "httpserver/flattable.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QVector>
#include <QWaitCondition>

#include <limits>

// Bounds password guessing without holding a handler thread. Every password
// comparison that may fail is paid for in advance from budgets that refill
// at a steady rate (a bucket of `burst` comparisons that refills by
// `perMinute`); an attempt whose budget is spent is refused at once,
// unchecked, in the same words as a wrong password. Three budgets:
// - the login's, whatever the address: a login gets at most
//   loginBurst + loginPerMinute failed comparisons in any minute from any
//   number of addresses where it has not succeeded lately, without a
//   valid device token of it;
// - the address's (IPv6 by /64), over all the logins tried from there;
// - the pair's (login at address).
// Each trusted pair (below) and each valid device token adds a budget of
// its own (pairBurst + pairPerMinute in any minute) that only attempts
// there or with it pay: the login's figure over every address and token is
// that many more for each pair a guesser can send from and each token it
// holds. No budget is shared by trusted pairs or tokens, so guesses at one
// never keep a till at another out. No password is compared unpaid but one
// that failed for the login at that address lately.
// A pair that succeeded lately (a till that has logged in from there) is
// trusted: it pays only from its own pair budget, so guesses at its login
// from other addresses, or at other logins from its address, never refuse
// it. Each trusted pair belongs to the listed terminal its successes named
// (or to none); at a bound the pair that goes is the least lately used of
// the terminal that holds the most, so a burst of one login's successes
// from ever new addresses pushes out only pairs of the terminal it names
// (or of none), never a till's of another terminal, and a new till's pair
// is always kept. A till that logged in naming a terminal its profile lists is given a
// device token (a random value the server keeps as a hash only), bound to
// the login and that terminal: an attempt that brings it back, from any
// address, pays from the token's own budget (as large as a pair's), never
// the login's, the address's or the pair's, so no guessing without the
// token keeps that till out; a wrong password with it spends that budget.
// Once the token's budget is spent (someone who saw the token guesses with
// it), an attempt with it pays as one without it would: the till at an
// address it has logged in from pays from its pair's budget, which guesses
// from elsewhere never touch, so a replayed token locks no till out there,
// and the guesses with it pay the login's and their address's budgets as
// any others. The token never stands for the password. Where guesses share the
// till's login and address the pair's budget is spent, and a till without
// a token is refused until it refills (one comparison every 60000 /
// pairPerMinute ms). A success pays back its own comparison. A terminal's
// tokens go by least recent use, and a token used (brought back with the
// right password) within `recentMs` is never pushed out: at a full bound the
// new one is not kept. A token brought back with a password other than the
// one it was given with (the login's password changed) ends all the login's
// tokens. The budgets
// are taken when the attempt is admitted, before it is compared, so that
// attempts arriving together never compare more than the budget. Trusted
// pairs and device tokens are kept in files (owner-only) and survive a
// restart. Process-wide, any thread.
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
        int maxTrusted = 16384;     // trusted pairs, over all logins
        int trustedPerLogin = 1024; // one login's trusted addresses
        // A device token used this recently is never pushed out for a new
        // one; a trusted pair used this recently that has to go is warned of.
        qint64 recentMs = qint64(24) * 3600 * 1000;
        // How long a device token stays valid unused.
        qint64 tokenMs = qint64(30) * 24 * 3600 * 1000;
        int tokensPerTerminal = 4;  // a login's tokens at one terminal
        int tokensPerLogin = 1024;  // a login's tokens over its terminals
        int maxTokens = 16384;      // over all logins
        // LOGIN GUESSING lines of one minute beyond those of known logins.
        int warningsPerMinute = 20;
        qint64 windowMs = 60000;
    };

    // What an admitted attempt has paid; handed back with its outcome.
    struct Ticket
    {
        bool admitted = false;
        bool trusted = false;
        // Hash of the valid device token the attempt brought (empty: none),
        // and whether the attempt paid from its budget (false: the token's
        // budget was spent, and it paid as one without a token).
        QByteArray device;
        bool deviceBudget = false;
        // What the brought token says of the password tried (see stampOf),
        // and a digest of the password to stamp a new token with. Kept for
        // the attempt only.
        QByteArray stamp;
        QByteArray passwordDigest;
        // The login as a log may show it once it has succeeded.
        QString shown;
        // A token was brought that is not a valid one of this login and
        // terminal (expired, pushed out, another's): it counts for nothing.
        bool unknownToken = false;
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
    // id the request names (empty: none); `deviceToken` the device token the
    // request brought (empty: none).
    Ticket admit(const QString &login, const QHostAddress &address, const QString &password = QString(),
                 const QString &terminal = QString(), const QByteArray &deviceToken = QByteArray());
    // The outcome of an admitted attempt. `shown` is the login as the log
    // may show it (see loggable, masked).
    void failed(const Ticket &ticket, const QString &shown);
    // `terminalListed`: the terminal the attempt named is one the login's
    // profile lists. Returns a new device token for the client to keep
    // (empty: none), made when the attempt brought no valid one and names
    // a listed terminal; a valid one brought is kept as used now.
    QByteArray succeeded(const Ticket &ticket, bool terminalListed = false);
    // Neither (the server could not compare): the payment goes back.
    void cancelled(const Ticket &ticket);

    // The files that keep the trusted pairs and the device tokens (hashes
    // only): read now, written when they change (at most every few
    // seconds) and by flush().
    void setStoreFile(const QString &path, const QString &tokenPath = QString());
    void flush();
    // Writes what changed once the last write is a few seconds old: a
    // change that came too soon after a write to be written with it (a
    // token brought back, a pair used) reaches the file even when no other
    // success follows. Called every second by the server.
    void flushDue();

    // Closes the windows that have ended and lets go of the budgets that
    // have refilled, as an attempt does at most once a second, so that a
    // flood's entries go also when no attempt follows it. Returns how many
    // entries were let go since the last call (by this or by attempts).
    // Called every second by the server.
    int sweep();

    // Entries of the budget tables, and the cells of the flat ones (tests).
    struct Sizes
    {
        int logins = 0;
        int addresses = 0;
        int pairs = 0;
        int trusted = 0;
        int addressCells = 0;
        int pairCells = 0;
    };
    Sizes sizes();

    // Failed comparisons of a login in the current window (tests).
    int failuresOf(const QString &login);
    // Whether the login is trusted at the address, or the token is a valid
    // one of the login at the terminal (tests).
    bool trustsPair(const QString &login, const QHostAddress &address);
    // Whether the login has been trusted at the address without a break
    // since before `wallMs` (ms since the epoch): a till established there.
    // A pair read from the file at the start counts as trusted since before
    // the start.
    bool trustedSince(const QString &login, const QHostAddress &address, qint64 wallMs);
    // Whether some login is trusted at the address (a till succeeded there
    // lately). Looks at every trusted pair: for a caller that asks seldom.
    bool trustsAddress(const QHostAddress &address);
    bool knowsToken(const QString &login, const QString &terminal, const QByteArray &token);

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
    // Keys of the tables of budgets and trusted pairs, kept in place (see
    // FlatTable): an address's key as text (HttpServerLog::addressKey, at
    // most 24 characters; a longer one by its SHA-256 after a NUL), and a
    // pair's as the login's key (32 bytes) followed by the address's.
    using AddressKey = FixedKey<40>;
    using PairKey = FixedKey<72>;
    // A terminal's key ("#" and 32 hex digits; empty: none).
    using TerminalKey = FixedKey<33>;
    struct Trust
    {
        qint64 lastSuccess = 0; // on the monotonic clock
        qint64 savedAt = -1;    // lastSuccess as last written to the file
        quint64 order = 0;      // of its last success among all (ties of the clock)
        // Key of the listed terminal its successes named last (empty: none
        // yet): the pairs of a login are bounded by terminal.
        TerminalKey terminal;
        // Since when it has been trusted without a break (the monotonic
        // clock; kReadAtStart: read from the file).
        qint64 since = 0;
    };
    static constexpr qint64 kReadAtStart = std::numeric_limits<qint64>::min() / 4;
    // A device token, kept under the hash of its value.
    struct Device
    {
        QByteArray login;  // key of the login
        QString terminal;  // key of the terminal
        qint64 lastUsed = 0; // on the monotonic clock
        qint64 savedAt = -1; // lastUsed as last written to the file
        // Brought back at least once since it was made: a client keeps it.
        bool returned = false;
        // Of the password it was given with (empty: not known yet, a token
        // read from a file of an earlier form): see stampOf.
        QByteArray stamp;
        Bucket budget;
    };

    LoginThrottle();
    qint64 now() const { return m_testClock ? *m_testClock : m_clock.elapsed(); }
    static QByteArray loginKey(const QString &login);
    static QString pairKey(const QByteArray &login, const QString &address);
    static AddressKey addressEntry(const QString &address);
    static PairKey pairEntry(const QByteArray &login, const QString &address);
    // The pair's login key, and its address as the file keeps it.
    static QByteArray loginOf(const PairKey &pair) { return QByteArray(pair.bytes, 32); }
    static QByteArray addressOf(const PairKey &pair) { return QByteArray(pair.bytes + 32, pair.size - 32); }
    static QString terminalKey(const QString &terminal);
    double level(Bucket &bucket, int perMinute, qint64 at) const;
    bool hasRoom(Bucket &bucket, int burst, int perMinute, qint64 at) const;
    static Bucket &entryBucket(Bucket &bucket) { return bucket; }
    static Bucket &entryBucket(LoginEntry &entry) { return entry.bucket; }
    // A full table makes room for one more entry.
    template <typename Table> void makeRoom(Table &table, int perMinute, qint64 at);
    template <typename Key> void makeRoom(FlatTable<Key, Bucket> &table, int perMinute, qint64 at);
    bool trusted(const PairKey &pair, qint64 at) const;
    void trust(const PairKey &pair, const TerminalKey &terminal, qint64 at);
    // Pushes out one trusted pair of the login's (empty: of any login).
    void pushOutPair(const QByteArray &login, qint64 at);
    void reportPairsPushed(qint64 at);
    // The token of `hash` when it is a valid one of the login at the terminal.
    Device *validDevice(const QByteArray &hash, const QByteArray &login, const QString &terminal, qint64 at);
    // A new token of the login at the terminal, stamped with the password;
    // empty when a bound is full of tokens used within `recentMs`.
    QByteArray issueToken(const QByteArray &login, const QString &terminal, const QByteArray &passwordDigest,
                          qint64 at);
    Device &addDevice(const QByteArray &hash, const QByteArray &login, const QString &terminal, qint64 lastUsed);
    QHash<QByteArray, Device>::iterator dropDevice(QHash<QByteArray, Device>::iterator it);
    // The token of `hashes` that may make room: the least lately used of
    // those not used within `recentMs` (one never brought back counts as
    // unused); empty when every one was used that lately.
    QByteArray tokenVictim(const QVector<QByteArray> &hashes, qint64 at) const;
    // Ends every token of the login (its password changed); how many.
    int endTokens(const QByteArray &login);
    void reportTokensWithheld(qint64 at);
    // What a token says of a password: a hash of both, which only one who
    // has the token can tie to a password (the files keep the token as a
    // hash of its own). `passwordDigest` as Ticket::passwordDigest.
    static QByteArray stampOf(const QByteArray &token, const QByteArray &passwordDigest);
    void keptOut(const Ticket &ticket, LoginEntry &entry, Bucket &pair, bool loginSpent, qint64 at);
    void closeWindows(qint64 at, bool all);
    void settle(const Ticket &ticket, bool payBack);
    void warn(const QString &text, bool known, qint64 at);
    void rollWarnings(qint64 at);
    void load();
    void loadTokens(const QByteArray &content, qint64 at, qint64 wallNow);
    void writeFile();

    QMutex m_mutex;
    QWaitCondition m_settled;
    QElapsedTimer m_clock;
    const qint64 *m_testClock = nullptr;
    Limits m_limits;
    QHash<QByteArray, LoginEntry> m_logins;
    FlatTable<AddressKey, Bucket> m_addresses;
    FlatTable<PairKey, Bucket> m_pairs;
    FlatTable<PairKey, Trust> m_trusted;
    QHash<QByteArray, Device> m_devices;
    // The tokens of a login at a terminal (by pairKey), and a login's count.
    QHash<QString, QVector<QByteArray>> m_terminalTokens;
    QHash<QByteArray, int> m_loginTokens;
    qint64 m_lastSweep = 0;
    // Entries let go by the sweeps since sweep() last returned.
    int m_letGo = 0;
    // Trusted pairs used within `recentMs` pushed out since the last line.
    int m_pairsPushed = 0;
    // Successes given no token since the last line (a bound full of tokens
    // used within `recentMs`), and when that line was written.
    int m_tokensWithheld = 0;
    qint64 m_tokensWarnedAt = -1;
    quint64 m_trustOrder = 0;
    qint64 m_pairsWarnedAt = -1;
    qint64 m_warnWindow = 0;
    int m_warned = 0;
    int m_unwarned = 0;
    QString m_storeFile;
    QString m_tokenFile;
    bool m_dirty = false;
    qint64 m_lastSave = -1000000;
    QMutex m_fileMutex;
};
