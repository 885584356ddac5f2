#include "loginthrottle.h"

#include "confighelper/ownerfile.h"
#include "httpserver/httpserverlog.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileDevice>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <functional>
#include <limits>

namespace {

// A trusted pair's time in the file is brought up to date at most this often.
const qint64 kRefreshSavedMs = 3600 * 1000;
// The file is written at most this often (and when the server stops).
const qint64 kSaveEveryMs = 5000;
// Addresses of one login counted apart in a window.
const int kMaxCountedAddresses = 1000;
// Addresses named in a minute where a login is refused unchecked without
// having failed there.
const int kKeptOutNamed = 5;
// Failed passwords remembered per pair, and for how long.
const int kFailedPasswordsKept = 8;
const qint64 kFailedPasswordMs = 5 * 60 * 1000;
// How long an attempt waits for attempts in progress that hold the last of
// a budget (their comparison takes milliseconds).
const qint64 kPendingWaitMs = 2000;
const QByteArray FileHead("# login pairs that succeeded: sha256(login) address last-success-ms-since-epoch "
                          "[terminal-key]\n");
const QByteArray TokenFileHead("# device tokens: sha256(token) sha256(login) terminal-key last-use-ms-since-epoch "
                               "brought-back(0|1) password-stamp\n");
// Bytes of a token's password stamp.
const int kStampBytes = 16;
// Random bytes of a device token (sent as base64url text).
const int kTokenBytes = 32;

// The form of a terminal's key in the files ("#" and 32 hex digits).
bool isTerminalKey(const QString &key)
{
    static const QRegularExpression form(QStringLiteral("^#[0-9a-f]{32}$"));
    return form.match(key).hasMatch();
}

QByteArray tokenHash(const QByteArray &token)
{
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}

// Written whole or not at all, owner-only: which cashier works from where,
// and the hashes of tokens, are nobody else's. A failure is said by the
// writer, once per change (FILE <path> : <the system's error>).
bool writeOwnerOnly(const QString &path, const QByteArray &content)
{
    QString error;
    return brass::OwnerFile::writeAtomic(path, content, &error);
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

void LoginThrottle::setTestClock(const qint64 *ms)
{
    QMutexLocker lock(&m_mutex);
    m_testClock = ms;
}

void LoginThrottle::reset()
{
    QMutexLocker lock(&m_mutex);
    m_logins.clear();
    m_addresses.clear();
    m_pairs.clear();
    m_trusted.clear();
    m_devices.clear();
    m_terminalTokens.clear();
    m_loginTokens.clear();
    m_warned = 0;
    m_unwarned = 0;
    m_pairsPushed = 0;
    m_pairsWarnedAt = -1;
    m_tokensWithheld = 0;
    m_tokensWarnedAt = -1;
    m_warnWindow = now();
    m_lastSweep = now();
    m_letGo = 0;
    m_dirty = false;
    m_lastSave = now() - kSaveEveryMs;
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

QByteArray LoginThrottle::loginKey(const QString &login)
{
    return QCryptographicHash::hash(login.toUtf8(), QCryptographicHash::Sha256);
}

QString LoginThrottle::pairKey(const QByteArray &login, const QString &address)
{
    return QString::fromLatin1(login.toHex()) + QLatin1Char(' ') + address;
}

LoginThrottle::AddressKey LoginThrottle::addressEntry(const QString &address)
{
    const QByteArray text = address.toLatin1();
    if (AddressKey::fits(text.size()))
        return AddressKey::of(text);
    // Never an address's key (those are short): told apart from any text by
    // its first byte.
    return AddressKey::of('\0' + QCryptographicHash::hash(text, QCryptographicHash::Sha256));
}

LoginThrottle::PairKey LoginThrottle::pairEntry(const QByteArray &login, const QString &address)
{
    // The login's key is its SHA-256 (32 bytes).
    return PairKey::of(login + addressEntry(address).toByteArray());
}

// A terminal stands where an address would, as "#" and a hash of its id:
// never an address, and the id is not written to the file.
QString LoginThrottle::terminalKey(const QString &terminal)
{
    if (terminal.isEmpty())
        return QString();
    return QLatin1Char('#')
           + QString::fromLatin1(QCryptographicHash::hash(terminal.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
}

double LoginThrottle::level(Bucket &bucket, int perMinute, qint64 at) const
{
    if (at > bucket.at) {
        bucket.used = qMax(0.0, bucket.used - double(at - bucket.at) * perMinute / double(m_limits.windowMs));
        bucket.at = at;
    }
    return bucket.used;
}

bool LoginThrottle::hasRoom(Bucket &bucket, int burst, int perMinute, qint64 at) const
{
    return level(bucket, perMinute, at) + 1.0 <= double(burst) + 1e-9;
}

template <typename Key> void LoginThrottle::makeRoom(FlatTable<Key, Bucket> &table, int perMinute, qint64 at)
{
    // As for a QHash (below).
    if (table.size() < m_limits.maxEntries)
        return;
    table.removeIf([&](const Key &, Bucket &bucket) { return level(bucket, perMinute, at) <= 0; });
    while (table.size() >= m_limits.maxEntries && !table.isEmpty()) {
        Key victim;
        double least = std::numeric_limits<double>::max();
        bool found = false;
        table.forEach([&](const Key &key, const Bucket &bucket) {
            if (!found || bucket.used < least) {
                least = bucket.used;
                victim = key;
                found = true;
            }
        });
        table.remove(victim);
    }
}

template <typename Table> void LoginThrottle::makeRoom(Table &table, int perMinute, qint64 at)
{
    if (table.size() < m_limits.maxEntries)
        return;
    // Entries whose budget has refilled go first; then, while still full,
    // the one that has paid least: a flood of other keys cannot push out
    // the budget of a login or address under pressure without paying as
    // much at each of them.
    for (auto it = table.begin(); it != table.end();) {
        if (level(entryBucket(it.value()), perMinute, at) <= 0)
            it = table.erase(it);
        else
            ++it;
    }
    while (table.size() >= m_limits.maxEntries && !table.isEmpty()) {
        auto victim = table.begin();
        double least = std::numeric_limits<double>::max();
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (entryBucket(it.value()).used < least) {
                least = entryBucket(it.value()).used;
                victim = it;
            }
        }
        table.erase(victim);
    }
}

bool LoginThrottle::trusted(const PairKey &pair, qint64 at) const
{
    const Trust *found = m_trusted.find(pair);
    return found && at - found->lastSuccess <= m_limits.trustMs;
}

LoginThrottle::Ticket LoginThrottle::admit(const QString &login, const QHostAddress &address, const QString &password,
                                           const QString &terminal, const QByteArray &deviceToken)
{
    // A hash keyed with a secret of this process: never written anywhere.
    static const QByteArray secret = [] {
        QByteArray bytes(32, '\0');
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        return bytes;
    }();
    Ticket ticket;
    ticket.login = loginKey(login);
    ticket.address = HttpServerLog::addressKey(address);
    ticket.password = QCryptographicHash::hash(secret + ticket.login + password.toUtf8(), QCryptographicHash::Sha256);
    ticket.terminal = terminalKey(terminal);
    ticket.passwordDigest =
        QCryptographicHash::hash(ticket.login + '\n' + password.toUtf8(), QCryptographicHash::Sha256);
    ticket.shown = loggable(login);
    const QByteArray deviceHash = deviceToken.isEmpty() ? QByteArray() : tokenHash(deviceToken);
    const PairKey pair = pairEntry(ticket.login, ticket.address);
    const AddressKey addressKey = addressEntry(ticket.address);
    QMutexLocker lock(&m_mutex);
    // Attempts in progress have paid already; when they hold the last of a
    // budget, a new attempt waits (briefly) for their outcome, since a
    // success pays back: the right passwords of a till sent together all
    // pass, while guesses sent together never get past the budget.
    QDeadlineTimer patience(kPendingWaitMs);
    for (;;) {
        const qint64 at = now();
        if (at - m_lastSweep >= 1000)
            closeWindows(at, false);
        ticket.device.clear();
        if (Device *device = deviceHash.isEmpty() ? nullptr : validDevice(deviceHash, ticket.login, ticket.terminal, at)) {
            // The till's token: its own budget and nothing else, whatever
            // the address and whatever others spend.
            ticket.device = deviceHash;
            ticket.stamp = stampOf(deviceToken, ticket.passwordDigest);
            Bucket &budget = device->budget;
            if (hasRoom(budget, m_limits.pairBurst, m_limits.pairPerMinute, at)) {
                budget.used += 1;
                ++budget.pending;
                ticket.deviceBudget = true;
                ticket.admitted = true;
                return ticket;
            }
            if (budget.pending > 0 && !patience.hasExpired()) {
                m_settled.wait(&m_mutex, patience);
                continue;
            }
            // Spent, by wrong passwords with it (a till left with an old
            // one, or someone who saw the token): the attempt pays as one
            // without a token, so the till at an address it has logged in
            // from is not kept out by guesses with its token from elsewhere.
        }
        ticket.unknownToken = !deviceHash.isEmpty() && ticket.device.isEmpty();
        ticket.trusted = trusted(pair, at);
        if (!m_pairs.contains(pair))
            makeRoom(m_pairs, m_limits.pairPerMinute, at);
        Bucket &pairBudget = m_pairs[pair];
        for (auto it = pairBudget.failedPasswords.begin(); it != pairBudget.failedPasswords.end();) {
            if (at - it->second > kFailedPasswordMs) {
                it = pairBudget.failedPasswords.erase(it);
            } else if (it->first == ticket.password) {
                // Compared again (the password may have been changed to it
                // since) but free: it tells a guesser nothing new.
                ticket.admitted = true;
                ticket.repeated = true;
                return ticket;
            } else {
                ++it;
            }
        }
        bool room = hasRoom(pairBudget, m_limits.pairBurst, m_limits.pairPerMinute, at);
        bool waitable = !room && pairBudget.pending > 0;
        Bucket *addressBudget = nullptr;
        LoginEntry *loginEntry = nullptr;
        if (room && !ticket.trusted) {
            if (!m_addresses.contains(addressKey))
                makeRoom(m_addresses, m_limits.addressPerMinute, at);
            addressBudget = &m_addresses[addressKey];
            if (!m_logins.contains(ticket.login))
                makeRoom(m_logins, m_limits.loginPerMinute, at);
            loginEntry = &m_logins[ticket.login];
            if (loginEntry->windowStart == 0 && loginEntry->failures == 0 && loginEntry->refused == 0)
                loginEntry->windowStart = at;
            const bool addressRoom = hasRoom(*addressBudget, m_limits.addressBurst, m_limits.addressPerMinute, at);
            const bool loginRoom = hasRoom(loginEntry->bucket, m_limits.loginBurst, m_limits.loginPerMinute, at);
            waitable = (!addressRoom && addressBudget->pending > 0) || (!loginRoom && loginEntry->bucket.pending > 0);
            if (!loginRoom && !waitable) {
                ++loginEntry->refused;
                if (loginEntry->addresses.size() < kMaxCountedAddresses)
                    loginEntry->addresses.insert(ticket.address);
            }
            if ((!loginRoom || !addressRoom) && !waitable && pairBudget.lastFailure < 0)
                keptOut(ticket, *loginEntry, pairBudget, !loginRoom, at);
            room = addressRoom && loginRoom;
        }
        if (!room) {
            if (waitable && !patience.hasExpired()) {
                m_settled.wait(&m_mutex, patience);
                continue;
            }
            return ticket;
        }
        pairBudget.used += 1;
        ++pairBudget.pending;
        if (addressBudget) {
            addressBudget->used += 1;
            ++addressBudget->pending;
        }
        if (loginEntry) {
            loginEntry->bucket.used += 1;
            ++loginEntry->bucket.pending;
        }
        ticket.admitted = true;
        return ticket;
    }
}

void LoginThrottle::settle(const Ticket &ticket, bool payBack)
{
    // Under the mutex: the attempt's payment is no longer in progress.
    const qint64 at = now();
    const auto done = [at, payBack, this](Bucket *bucket, int perMinute) {
        if (!bucket)
            return;
        bucket->pending = qMax(0, bucket->pending - 1);
        if (payBack) {
            level(*bucket, perMinute, at);
            bucket->used = qMax(0.0, bucket->used - 1.0);
        }
    };
    if (ticket.deviceBudget) {
        const auto device = m_devices.find(ticket.device);
        done(device != m_devices.end() ? &device->budget : nullptr, m_limits.pairPerMinute);
        m_settled.wakeAll();
        return;
    }
    done(m_pairs.find(pairEntry(ticket.login, ticket.address)), m_limits.pairPerMinute);
    if (!ticket.trusted) {
        done(m_addresses.find(addressEntry(ticket.address)), m_limits.addressPerMinute);
        done(m_logins.contains(ticket.login) ? &m_logins[ticket.login].bucket : nullptr, m_limits.loginPerMinute);
    }
    m_settled.wakeAll();
}

void LoginThrottle::failed(const Ticket &ticket, const QString &shown)
{
    if (!ticket.admitted || ticket.repeated)
        return;
    QMutexLocker lock(&m_mutex);
    settle(ticket, false);
    const qint64 at = now();
    const bool known = shown != masked();
    const PairKey pair = pairEntry(ticket.login, ticket.address);
    LoginEntry &entry = m_logins[ticket.login];
    if (entry.windowStart == 0 && entry.failures == 0 && entry.refused == 0)
        entry.windowStart = at;
    ++entry.failures;
    if (entry.addresses.size() < kMaxCountedAddresses)
        entry.addresses.insert(ticket.address);
    if (known || entry.shown.isEmpty())
        entry.shown = shown;

    if (ticket.deviceBudget) {
        // A wrong password with a valid token spends that token's budget
        // only; once it is spent, attempts with it pay as any others.
        const auto device = m_devices.find(ticket.device);
        if (device == m_devices.end())
            return;
        Bucket &budget = device->budget;
        if (!hasRoom(budget, m_limits.pairBurst, m_limits.pairPerMinute, at)
            && (budget.warnedAt < 0 || at - budget.warnedAt >= m_limits.windowMs)) {
            budget.warnedAt = at;
            warn(QStringLiteral("LOGIN GUESSING: login %1 with the device token of one of its terminals failed %2 "
                                "times (from %3); beyond %4 failures a minute attempts with that token pay as "
                                "attempts without one: a till left with an old password, or a stolen token")
                     .arg(entry.shown, QString::number(m_limits.pairBurst), ticket.address)
                     .arg(m_limits.pairPerMinute),
                 known, at);
        }
        return;
    }

    Bucket &pairBudget = m_pairs[pair];
    pairBudget.lastFailure = at;
    if (pairBudget.failedPasswords.size() >= kFailedPasswordsKept)
        pairBudget.failedPasswords.removeFirst();
    pairBudget.failedPasswords.append(qMakePair(ticket.password, at));
    if (!hasRoom(pairBudget, m_limits.pairBurst, m_limits.pairPerMinute, at)
        && (pairBudget.warnedAt < 0 || at - pairBudget.warnedAt >= m_limits.windowMs)) {
        pairBudget.warnedAt = at;
        warn(QStringLiteral("LOGIN GUESSING: login %1 from %2 failed %3 times; its attempts from there are refused "
                            "unchecked beyond %4 failures a minute%5")
                 .arg(entry.shown, ticket.address)
                 .arg(m_limits.pairBurst)
                 .arg(m_limits.pairPerMinute)
                 .arg(ticket.trusted ? QStringLiteral(" (it has logged in from there before: its right password "
                                                      "waits with them)")
                                     : QString()),
             known, at);
    }
    if (ticket.trusted)
        return;
    Bucket &addressBudget = m_addresses[addressEntry(ticket.address)];
    if (!hasRoom(addressBudget, m_limits.addressBurst, m_limits.addressPerMinute, at)
        && (addressBudget.warnedAt < 0 || at - addressBudget.warnedAt >= m_limits.windowMs)) {
        addressBudget.warnedAt = at;
        warn(QStringLiteral("LOGIN GUESSING: address %1 failed %2 times; logins that have not succeeded there are "
                            "refused unchecked beyond %3 failures a minute")
                 .arg(ticket.address)
                 .arg(m_limits.addressBurst)
                 .arg(m_limits.addressPerMinute),
             false, at);
    }
    if (!hasRoom(entry.bucket, m_limits.loginBurst, m_limits.loginPerMinute, at)
        && (entry.bucket.warnedAt < 0 || at - entry.bucket.warnedAt >= m_limits.windowMs)) {
        entry.bucket.warnedAt = at;
        warn(QStringLiteral("LOGIN GUESSING: login %1 failed %2 times from %3 address(es); its attempts from "
                            "addresses where it has not succeeded are refused unchecked beyond %4 failures a minute")
                 .arg(entry.shown)
                 .arg(entry.failures)
                 .arg(entry.addresses.size())
                 .arg(m_limits.loginPerMinute),
             known, at);
    }
}

void LoginThrottle::cancelled(const Ticket &ticket)
{
    if (!ticket.admitted || ticket.repeated)
        return;
    QMutexLocker lock(&m_mutex);
    settle(ticket, true);
}

void LoginThrottle::keptOut(const Ticket &ticket, LoginEntry &entry, Bucket &pair, bool loginSpent, qint64 at)
{
    // Under the mutex. A login refused unchecked where it has not failed
    // may be a till kept out by guesses elsewhere, or a guess from a new
    // address. Counted in the login's window line; an address where it is
    // refused again with the same password (a till retries; a guesser
    // changes it) is named, once a minute, at most a few addresses of a
    // login a minute.
    ++entry.keptOut;
    if (entry.keptOutAddresses.size() < kMaxCountedAddresses)
        entry.keptOutAddresses.insert(ticket.address);
    const bool again = pair.refusedPassword == ticket.password;
    pair.refusedPassword = ticket.password;
    if (!again || (pair.keptOutAt >= 0 && at - pair.keptOutAt < m_limits.windowMs)
        || entry.keptOutNamed >= kKeptOutNamed)
        return;
    pair.keptOutAt = at;
    ++entry.keptOutNamed;
    const bool known = !entry.shown.isEmpty() && entry.shown != masked();
    const QString why =
        loginSpent ? QStringLiteral("the login's budget is spent by %1 wrong password(s) checked in this minute")
                         .arg(entry.failures)
                   : QStringLiteral("the address's budget is spent by wrong passwords of other logins there");
    warn(QStringLiteral("LOGIN REFUSED UNCHECKED: login %1 at %2, where it has not failed, refused again with the "
                        "same password, %3: %4; "
                        "a till there gets in when the guessing stops (%5 comparisons a minute refill)")
             .arg(known ? entry.shown : masked(), ticket.address,
                  ticket.unknownToken       ? QStringLiteral("with a device token that is not a valid one of the "
                                                             "login and the terminal named (expired, pushed out, "
                                                             "ended or another's)")
                  : !ticket.device.isEmpty() ? QStringLiteral("with a device token whose budget wrong passwords "
                                                             "with it have spent")
                                             : QStringLiteral("with no device token"),
                  why)
             .arg(loginSpent ? m_limits.loginPerMinute : m_limits.addressPerMinute),
         known, at);
}

QByteArray LoginThrottle::succeeded(const Ticket &ticket, bool terminalListed)
{
    if (!ticket.admitted)
        return QByteArray();
    QByteArray issued;
    {
        QMutexLocker lock(&m_mutex);
        if (!ticket.repeated)
            settle(ticket, true);
        const qint64 at = now();
        // The pair belongs to the terminal named when it is a listed one
        // (a valid token was given for a listed terminal).
        const bool listed = !ticket.terminal.isEmpty() && (terminalListed || !ticket.device.isEmpty());
        trust(pairEntry(ticket.login, ticket.address), TerminalKey::of(listed ? ticket.terminal.toLatin1() : QByteArray()),
              at);
        const auto device = ticket.device.isEmpty() ? m_devices.end() : m_devices.find(ticket.device);
        if (device != m_devices.end() && !device->stamp.isEmpty() && device->stamp != ticket.stamp) {
            // The right password is not the one the token was given with:
            // the login's password has changed, and every token given
            // before ends (each till gets a new one at its next success).
            const int ended = endTokens(ticket.login);
            warn(QStringLiteral("LOGIN TOKENS: login %1 signed in with a password other than the one its device "
                                "token was given with (the password changed): its %2 device token(s) ended; each "
                                "till is given a new one at its next success")
                     .arg(ticket.shown)
                     .arg(ended),
                 true, at);
        } else if (device != m_devices.end()) {
            // Used: its last use is kept in memory at once, and in the file
            // once it is an hour (kRefreshSavedMs) older there, so that a
            // till's requests do not each write the file.
            device->lastUsed = at;
            if (!device->returned || device->stamp.isEmpty() || device->savedAt < 0
                || at - device->savedAt >= kRefreshSavedMs)
                m_dirty = true;
            device->returned = true;
            if (device->stamp.isEmpty())
                device->stamp = ticket.stamp;
        } else if (!ticket.terminal.isEmpty() && terminalListed) {
            issued = issueToken(ticket.login, ticket.terminal, ticket.passwordDigest, at);
        }
        if (!m_dirty || (m_storeFile.isEmpty() && m_tokenFile.isEmpty()) || at - m_lastSave < kSaveEveryMs)
            return issued;
        m_lastSave = at;
    }
    writeFile();
    return issued;
}

LoginThrottle::Device *LoginThrottle::validDevice(const QByteArray &hash, const QByteArray &login,
                                                  const QString &terminal, qint64 at)
{
    const auto it = m_devices.find(hash);
    if (it == m_devices.end() || it->login != login || it->terminal != terminal || terminal.isEmpty())
        return nullptr;
    if (at - it->lastUsed > m_limits.tokenMs) {
        dropDevice(it);
        return nullptr;
    }
    return &it.value();
}

QByteArray LoginThrottle::tokenVictim(const QVector<QByteArray> &hashes, qint64 at) const
{
    QByteArray victim;
    qint64 victimUsed = 0;
    for (const QByteArray &hash : hashes) {
        const Device &device = *m_devices.constFind(hash);
        if (device.returned && at - device.lastUsed < m_limits.recentMs)
            continue;
        if (victim.isEmpty() || device.lastUsed < victimUsed) {
            victim = hash;
            victimUsed = device.lastUsed;
        }
    }
    return victim;
}

int LoginThrottle::endTokens(const QByteArray &login)
{
    int ended = 0;
    for (auto it = m_devices.begin(); it != m_devices.end();) {
        if (it->login == login) {
            it = dropDevice(it);
            m_dirty = true;
            ++ended;
        } else {
            ++it;
        }
    }
    return ended;
}

QByteArray LoginThrottle::stampOf(const QByteArray &token, const QByteArray &passwordDigest)
{
    return QCryptographicHash::hash("device token password\n" + token + '\n' + passwordDigest,
                                    QCryptographicHash::Sha256)
        .left(kStampBytes);
}

void LoginThrottle::reportTokensWithheld(qint64 at)
{
    // At most one line a minute, with the count since the last.
    if (m_tokensWithheld == 0 || (m_tokensWarnedAt >= 0 && at - m_tokensWarnedAt < m_limits.windowMs))
        return;
    warn(QStringLiteral("LOGIN TOKENS: %1 success(es) given no device token: the tokens of their terminal (bound "
                        "%2 at a terminal of a login, %3 of a login, %4 of all) were all used in the last %5 h, and "
                        "none of those is pushed out for a new one")
             .arg(m_tokensWithheld)
             .arg(m_limits.tokensPerTerminal)
             .arg(m_limits.tokensPerLogin)
             .arg(m_limits.maxTokens)
             .arg(m_limits.recentMs / 3600000),
         false, at);
    m_tokensWithheld = 0;
    m_tokensWarnedAt = at;
}

LoginThrottle::Device &LoginThrottle::addDevice(const QByteArray &hash, const QByteArray &login,
                                                const QString &terminal, qint64 lastUsed)
{
    Device &device = m_devices[hash];
    device.login = login;
    device.terminal = terminal;
    device.lastUsed = lastUsed;
    m_terminalTokens[pairKey(login, terminal)].append(hash);
    ++m_loginTokens[login];
    return device;
}

QHash<QByteArray, LoginThrottle::Device>::iterator LoginThrottle::dropDevice(QHash<QByteArray, Device>::iterator it)
{
    const auto list = m_terminalTokens.find(pairKey(it->login, it->terminal));
    if (list != m_terminalTokens.end()) {
        list->removeOne(it.key());
        if (list->isEmpty())
            m_terminalTokens.erase(list);
    }
    const auto count = m_loginTokens.find(it->login);
    if (count != m_loginTokens.end() && --count.value() <= 0)
        m_loginTokens.erase(count);
    if (it->returned)
        m_dirty = true;
    return m_devices.erase(it);
}

QByteArray LoginThrottle::issueToken(const QByteArray &login, const QString &terminal,
                                     const QByteArray &passwordDigest, qint64 at)
{
    // Under the mutex. Room for one more, at each bound: the tokens of the
    // login's terminal, of the login, of all. Tokens unused for the token
    // time are gone; then, at a bound, the least lately used of those not
    // used within `recentMs` (one never brought back, from a client that
    // keeps no cookie or a burst of logins that throw theirs away, counts
    // as unused). A token used that lately is never pushed out: when a
    // bound holds only such tokens, no new one is made. So sign-ins of the
    // login, however many and with however many cookie jars, never push
    // out a till that brings its token back, and a till of another
    // terminal gets its own. Only a full bound makes the whole table be
    // looked through.
    const auto makeRoom = [&](QVector<QByteArray> candidates, const std::function<int()> &count, int bound) {
        for (auto it = candidates.begin(); it != candidates.end();) {
            const auto device = m_devices.find(*it);
            if (device == m_devices.end() || at - device->lastUsed > m_limits.tokenMs) {
                if (device != m_devices.end())
                    dropDevice(device);
                it = candidates.erase(it);
            } else {
                ++it;
            }
        }
        while (count() >= qMax(1, bound)) {
            const QByteArray victim = tokenVictim(candidates, at);
            if (victim.isEmpty())
                return false;
            candidates.removeOne(victim);
            dropDevice(m_devices.find(victim));
        }
        return true;
    };
    const auto all = [this](const QByteArray &only) {
        QVector<QByteArray> hashes;
        for (auto it = m_devices.cbegin(); it != m_devices.cend(); ++it)
            if (only.isEmpty() || it->login == only)
                hashes.append(it.key());
        return hashes;
    };
    const QString key = pairKey(login, terminal);
    const bool room =
        makeRoom(m_terminalTokens.value(key), [&] { return m_terminalTokens.value(key).size(); },
                 m_limits.tokensPerTerminal)
        && (m_loginTokens.value(login) < m_limits.tokensPerLogin
            || makeRoom(all(login), [&] { return m_loginTokens.value(login); }, m_limits.tokensPerLogin))
        && (m_devices.size() < m_limits.maxTokens
            || makeRoom(all(QByteArray()), [this] { return m_devices.size(); }, m_limits.maxTokens));
    if (!room) {
        ++m_tokensWithheld;
        reportTokensWithheld(at);
        return QByteArray();
    }
    QByteArray random(kTokenBytes, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(random.data()), kTokenBytes / 4);
    const QByteArray token = random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    addDevice(tokenHash(token), login, terminal, at).stamp = stampOf(token, passwordDigest);
    return token;
}

void LoginThrottle::trust(const PairKey &pair, const TerminalKey &terminal, qint64 at)
{
    // Under the mutex. `terminal`: the key of a listed terminal the success
    // named (empty: none, or not known to be listed); a pair keeps the last
    // listed one it was used with.
    if (Trust *found = m_trusted.find(pair)) {
        if (at - found->lastSuccess > m_limits.trustMs)
            found->since = at;
        found->lastSuccess = at;
        found->order = ++m_trustOrder;
        if (!terminal.isEmpty() && found->terminal != terminal) {
            found->terminal = terminal;
            m_dirty = true;
        }
        if (found->savedAt < 0 || at - found->savedAt >= kRefreshSavedMs)
            m_dirty = true;
        return;
    }
    // Room for one more: pairs past the trust time go first, then at the
    // login's bound one of its own, at the bound of all one of any login
    // (pushOutPair). A new pair is always kept.
    const QByteArray login = loginOf(pair);
    int own = 0;
    m_trusted.removeIf([&](const PairKey &key, const Trust &trust) {
        if (at - trust.lastSuccess > m_limits.trustMs) {
            m_dirty = true;
            return true;
        }
        if (loginOf(key) == login)
            ++own;
        return false;
    });
    if (own >= m_limits.trustedPerLogin)
        pushOutPair(login, at);
    if (m_trusted.size() >= m_limits.maxTrusted)
        pushOutPair(QByteArray(), at);
    Trust &made = m_trusted[pair];
    made.lastSuccess = at;
    made.since = at;
    made.order = ++m_trustOrder;
    made.savedAt = -1;
    made.terminal = terminal;
    m_dirty = true;
}

void LoginThrottle::pushOutPair(const QByteArray &login, qint64 at)
{
    // Under the mutex. The least lately used pair of the terminal (of a
    // login; pairs of no listed terminal count as one more) that holds the
    // most pairs: a burst of successes from ever new addresses recycles
    // the pairs of the terminal it names, and a till of another terminal,
    // with its few addresses, keeps its own.
    const auto ours = [&login](const PairKey &key) { return login.isEmpty() || loginOf(key) == login; };
    const auto group = [](const PairKey &key, const Trust &trust) {
        return loginOf(key) + trust.terminal.toByteArray();
    };
    QHash<QByteArray, int> held;
    int most = 0;
    m_trusted.forEach([&](const PairKey &key, const Trust &trust) {
        if (ours(key))
            most = qMax(most, ++held[group(key, trust)]);
    });
    bool found = false;
    PairKey victim;
    Trust chosen;
    m_trusted.forEach([&](const PairKey &key, const Trust &trust) {
        if (ours(key) && held.value(group(key, trust)) == most
            && (!found || trust.lastSuccess < chosen.lastSuccess
                || (trust.lastSuccess == chosen.lastSuccess && trust.order < chosen.order))) {
            found = true;
            victim = key;
            chosen = trust;
        }
    });
    if (!found)
        return;
    if (at - chosen.lastSuccess < m_limits.recentMs)
        ++m_pairsPushed;
    m_trusted.remove(victim);
    m_dirty = true;
    reportPairsPushed(at);
}

void LoginThrottle::reportPairsPushed(qint64 at)
{
    // At most one line a minute, with the count since the last.
    if (m_pairsPushed == 0 || (m_pairsWarnedAt >= 0 && at - m_pairsWarnedAt < m_limits.windowMs))
        return;
    warn(QStringLiteral("LOGIN PAIRS: %1 trusted address(es) of logins used in the last %2 h pushed out for new "
                        "ones (bounds: %3 addresses of a login, %4 of all; the least lately used of the terminal "
                        "with the most addresses goes): a login signing in from many addresses")
             .arg(m_pairsPushed)
             .arg(m_limits.recentMs / 3600000)
             .arg(m_limits.trustedPerLogin)
             .arg(m_limits.maxTrusted),
         false, at);
    m_pairsPushed = 0;
    m_pairsWarnedAt = at;
}

void LoginThrottle::rollWarnings(qint64 at)
{
    if (at - m_warnWindow < m_limits.windowMs)
        return;
    if (m_unwarned > 0)
        qWarning().noquote() << QStringLiteral("LOGIN GUESSING: %1 more budgets of addresses or of logins no "
                                               "cashier has ran out in %2 s, not logged one by one")
                                    .arg(m_unwarned)
                                    .arg(m_limits.windowMs / 1000);
    m_warnWindow = at;
    m_warned = 0;
    m_unwarned = 0;
}

void LoginThrottle::warn(const QString &text, bool known, qint64 at)
{
    rollWarnings(at);
    // A known login's lines are few (one of each kind a minute per cashier)
    // and always written; the others share a bound.
    if (!known && m_warned >= m_limits.warningsPerMinute) {
        ++m_unwarned;
        return;
    }
    if (!known)
        ++m_warned;
    qWarning().noquote() << text;
}

void LoginThrottle::closeWindows(qint64 at, bool all)
{
    m_lastSweep = at;
    for (auto it = m_logins.begin(); it != m_logins.end();) {
        LoginEntry &entry = it.value();
        if (!all && at - entry.windowStart < m_limits.windowMs) {
            ++it;
            continue;
        }
        // A window in which the login was pressed: what was compared and
        // what refused, from how many addresses.
        if (entry.refused > 0 || entry.failures > m_limits.loginBurst)
            warn(QStringLiteral("LOGIN GUESSING: login %1: %2 wrong passwords checked and %3 attempts refused "
                                "unchecked, from %4 address(es), in the last %5 s%6")
                     .arg(entry.shown.isEmpty() ? masked() : entry.shown)
                     .arg(entry.failures)
                     .arg(entry.refused)
                     .arg(entry.addresses.size())
                     .arg((at - entry.windowStart) / 1000)
                     .arg(entry.keptOut > 0 ? QStringLiteral("; %1 refused at %2 address(es) where it has not failed")
                                                  .arg(entry.keptOut)
                                                  .arg(entry.keptOutAddresses.size())
                                            : QString()),
                 entry.shown != masked() && !entry.shown.isEmpty(), at);
        entry.failures = 0;
        entry.refused = 0;
        entry.keptOut = 0;
        entry.keptOutNamed = 0;
        entry.keptOutAddresses.clear();
        entry.addresses.clear();
        entry.windowStart = at;
        if (level(entry.bucket, m_limits.loginPerMinute, at) <= 0) {
            it = m_logins.erase(it);
            ++m_letGo;
        } else {
            ++it;
        }
    }
    // Erasing keeps a QHash's buckets: a table left sparse by a flood gives
    // them back.
    if (m_logins.size() * 8 < m_logins.capacity())
        m_logins.squeeze();
    // The budgets of addresses and of pairs that have refilled and that no
    // attempt has touched for a window go too (a flood of strangers leaves
    // thousands), those with a comparison in progress or a failed password
    // still remembered stay. A trusted pair is a login's record of success
    // and is kept for its own time.
    // Looked at without bringing `at` up to date: it tells when an attempt
    // last touched the budget.
    const auto idle = [this, at](const Bucket &bucket, int perMinute) {
        return bucket.pending == 0 && at - bucket.at >= m_limits.windowMs
               && bucket.used - double(at - bucket.at) * perMinute / double(m_limits.windowMs) <= 0;
    };
    m_letGo += m_addresses.removeIf(
        [&](const AddressKey &, Bucket &bucket) { return idle(bucket, m_limits.addressPerMinute); });
    m_letGo += m_pairs.removeIf([&](const PairKey &, Bucket &bucket) {
        if (!idle(bucket, m_limits.pairPerMinute))
            return false;
        for (const auto &failed : bucket.failedPasswords)
            if (at - failed.second <= kFailedPasswordMs)
                return false;
        return true;
    });
    reportPairsPushed(at);
    reportTokensWithheld(at);
    rollWarnings(at);
}

int LoginThrottle::sweep()
{
    QMutexLocker lock(&m_mutex);
    const qint64 at = now();
    if (at - m_lastSweep >= 1000)
        closeWindows(at, false);
    const int letGo = m_letGo;
    m_letGo = 0;
    return letGo;
}

LoginThrottle::Sizes LoginThrottle::sizes()
{
    QMutexLocker lock(&m_mutex);
    Sizes sizes;
    sizes.logins = m_logins.size();
    sizes.addresses = m_addresses.size();
    sizes.pairs = m_pairs.size();
    sizes.trusted = m_trusted.size();
    sizes.addressCells = m_addresses.capacity();
    sizes.pairCells = m_pairs.capacity();
    return sizes;
}

bool LoginThrottle::trustedSince(const QString &login, const QHostAddress &address, qint64 wallMs)
{
    const PairKey pair = pairEntry(loginKey(login), HttpServerLog::addressKey(address));
    QMutexLocker lock(&m_mutex);
    const qint64 at = now();
    const Trust *found = m_trusted.find(pair);
    if (!found || at - found->lastSuccess > m_limits.trustMs)
        return false;
    return found->since == kReadAtStart || QDateTime::currentMSecsSinceEpoch() - (at - found->since) < wallMs;
}

bool LoginThrottle::trustsAddress(const QHostAddress &address)
{
    const QByteArray key = addressEntry(HttpServerLog::addressKey(address)).toByteArray();
    QMutexLocker lock(&m_mutex);
    const qint64 at = now();
    bool found = false;
    m_trusted.forEach([&](const PairKey &pair, const Trust &trust) {
        if (!found && at - trust.lastSuccess <= m_limits.trustMs && addressOf(pair) == key)
            found = true;
    });
    return found;
}

int LoginThrottle::failuresOf(const QString &login)
{
    QMutexLocker lock(&m_mutex);
    return m_logins.value(loginKey(login)).failures;
}

bool LoginThrottle::trustsPair(const QString &login, const QHostAddress &address)
{
    QMutexLocker lock(&m_mutex);
    return trusted(pairEntry(loginKey(login), HttpServerLog::addressKey(address)), now());
}

bool LoginThrottle::knowsToken(const QString &login, const QString &terminal, const QByteArray &token)
{
    QMutexLocker lock(&m_mutex);
    return !token.isEmpty() && validDevice(tokenHash(token), loginKey(login), terminalKey(terminal), now());
}

void LoginThrottle::setStoreFile(const QString &path, const QString &tokenPath)
{
    {
        QMutexLocker lock(&m_mutex);
        m_storeFile = path;
        m_tokenFile = tokenPath;
    }
    load();
}

void LoginThrottle::load()
{
    QString paths[2];
    {
        QMutexLocker lock(&m_mutex);
        paths[0] = m_storeFile;
        paths[1] = m_tokenFile;
    }
    // Each file is read whole up to 4 MiB (more than its bounds take).
    QByteArray contents[2];
    {
        QMutexLocker fileLock(&m_fileMutex);
        for (int i = 0; i < 2; ++i) {
            QFile file(paths[i]);
            if (paths[i].isEmpty() || !file.exists())
                continue;
            if (!file.open(QIODevice::ReadOnly)) {
                qWarning().noquote() << (i == 0 ? "Trusted login pairs" : "Device tokens")
                                     << "not read:" << file.errorString();
                continue;
            }
            contents[i] = file.read(4 << 20);
        }
    }
    QMutexLocker lock(&m_mutex);
    const qint64 at = now();
    const qint64 wallNow = QDateTime::currentMSecsSinceEpoch();
    loadTokens(contents[1], at, wallNow);
    int taken = 0;
    for (const QByteArray &line : contents[0].split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> parts = line.split(' ');
        bool ok = false;
        const qint64 wall = parts.size() == 3 || parts.size() == 4 ? parts.at(2).toLongLong(&ok) : 0;
        const QByteArray login = parts.value(0).size() == 64 ? QByteArray::fromHex(parts.value(0)) : QByteArray();
        const QString terminal = QString::fromLatin1(parts.value(3));
        // A time before 1970 is no success's (a damaged line); a pair of a
        // terminal (an earlier form) trusts nothing now. The terminal the
        // pair belongs to is written after the time (none: no column). An
        // address longer than any address's key is a damaged line too.
        if (!ok || wall <= 0 || login.size() != 32 || parts.at(1).isEmpty() || parts.at(1).startsWith('#')
            || !AddressKey::fits(parts.at(1).size()) || (parts.size() == 4 && !isTerminalKey(terminal)))
            continue;
        const qint64 age = qMax<qint64>(0, wallNow - wall);
        if (age > m_limits.trustMs || m_trusted.size() >= m_limits.maxTrusted)
            continue;
        Trust &pair = m_trusted[pairEntry(login, QString::fromLatin1(parts.at(1)))];
        pair.lastSuccess = qMax(pair.lastSuccess, at - age);
        pair.savedAt = pair.lastSuccess;
        pair.since = kReadAtStart;
        pair.terminal = TerminalKey::of(terminal.toLatin1());
        ++taken;
    }
    if (taken > 0)
        qWarning().noquote() << QStringLiteral("LOGIN PAIRS: %1 login(s) at address(es) where they succeeded lately "
                                               "read from %2")
                                    .arg(taken)
                                    .arg(paths[0]);
}

void LoginThrottle::loadTokens(const QByteArray &content, qint64 at, qint64 wallNow)
{
    // Under the mutex. Lines beyond a bound (a file written with larger
    // bounds, or edited) are left out, as are damaged ones.
    const bool dirty = m_dirty;
    int taken = 0;
    for (const QByteArray &line : content.split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // A line of an earlier form has no password stamp: the token takes
        // the password of its next success.
        const QList<QByteArray> parts = line.split(' ');
        if ((parts.size() != 5 && parts.size() != 6) || parts.at(0).size() != 64 || parts.at(1).size() != 64
            || (parts.at(4) != "0" && parts.at(4) != "1"))
            continue;
        const QByteArray stamp = parts.size() == 6 ? QByteArray::fromHex(parts.at(5)) : QByteArray();
        if (parts.size() == 6 && (parts.at(5).size() != 2 * kStampBytes || stamp.size() != kStampBytes))
            continue;
        bool ok = false;
        const qint64 wall = parts.at(3).toLongLong(&ok);
        const QByteArray hash = QByteArray::fromHex(parts.at(0));
        const QByteArray login = QByteArray::fromHex(parts.at(1));
        const QString terminal = QString::fromLatin1(parts.at(2));
        if (!ok || wall <= 0 || hash.size() != 32 || login.size() != 32 || !isTerminalKey(terminal))
            continue;
        const qint64 age = qMax<qint64>(0, wallNow - wall);
        if (age > m_limits.tokenMs || m_devices.contains(hash) || m_devices.size() >= m_limits.maxTokens
            || m_loginTokens.value(login) >= m_limits.tokensPerLogin
            || m_terminalTokens.value(pairKey(login, terminal)).size() >= m_limits.tokensPerTerminal)
            continue;
        Device &device = addDevice(hash, login, terminal, at - age);
        device.savedAt = device.lastUsed;
        device.returned = parts.at(4) == "1";
        device.stamp = stamp;
        ++taken;
    }
    m_dirty = dirty;
    if (taken > 0)
        qWarning().noquote() << QStringLiteral("LOGIN TOKENS: %1 device token(s) of tills read from %2")
                                    .arg(taken)
                                    .arg(m_tokenFile);
}

void LoginThrottle::flush()
{
    {
        QMutexLocker lock(&m_mutex);
        if (!m_dirty || (m_storeFile.isEmpty() && m_tokenFile.isEmpty()))
            return;
        m_lastSave = now();
    }
    writeFile();
}

void LoginThrottle::flushDue()
{
    {
        QMutexLocker lock(&m_mutex);
        const qint64 at = now();
        if (!m_dirty || (m_storeFile.isEmpty() && m_tokenFile.isEmpty()) || at - m_lastSave < kSaveEveryMs)
            return;
        m_lastSave = at;
    }
    writeFile();
}

void LoginThrottle::writeFile()
{
    QString path;
    QString tokenPath;
    QByteArray content = FileHead;
    QByteArray tokens = TokenFileHead;
    {
        QMutexLocker lock(&m_mutex);
        path = m_storeFile;
        tokenPath = m_tokenFile;
        const qint64 at = now();
        const qint64 wallNow = QDateTime::currentMSecsSinceEpoch();
        m_trusted.removeIf([&](const PairKey &key, Trust &trust) {
            if (at - trust.lastSuccess > m_limits.trustMs)
                return true;
            // An address's key is short (never kept as its hash, see
            // addressEntry): one that is not has no text to write.
            if (key.bytes[32] == '\0')
                return false;
            content += loginOf(key).toHex() + ' ' + addressOf(key) + ' '
                       + QByteArray::number(wallNow - (at - trust.lastSuccess))
                       + (trust.terminal.isEmpty() ? QByteArray() : ' ' + trust.terminal.toByteArray()) + '\n';
            trust.savedAt = trust.lastSuccess;
            return false;
        });
        // A token is written once it has been brought back: a client that
        // keeps no cookie, given a new one at each success, writes nothing.
        for (auto it = m_devices.begin(); it != m_devices.end();) {
            if (at - it->lastUsed > m_limits.tokenMs) {
                it = dropDevice(it);
                continue;
            }
            if (!it->returned) {
                ++it;
                continue;
            }
            tokens += it.key().toHex() + ' ' + it->login.toHex() + ' ' + it->terminal.toLatin1() + ' '
                      + QByteArray::number(wallNow - (at - it->lastUsed)) + ' ' + (it->returned ? '1' : '0')
                      + (it->stamp.isEmpty() ? QByteArray() : ' ' + it->stamp.toHex()) + '\n';
            it->savedAt = it->lastUsed;
            ++it;
        }
        m_dirty = false;
    }
    QMutexLocker fileLock(&m_fileMutex);
    // Both are written even when the first fails.
    const bool pairsWritten = path.isEmpty() || writeOwnerOnly(path, content);
    const bool tokensWritten = tokenPath.isEmpty() || writeOwnerOnly(tokenPath, tokens);
    if (!pairsWritten || !tokensWritten) {
        QMutexLocker lock(&m_mutex);
        m_dirty = true;
    }
}
