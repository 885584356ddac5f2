#pragma once

#include "httpserver/flattable.h"

#include <QByteArray>
#include <QDate>
#include <QHash>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <vector>

// Keeps any set of clients from filling the access log. The log file takes
// a bounded number of bytes a day (its room); each access line is charged
// the bytes its entry takes in the file. Lines are written by client and by
// group. A client is an address (IPv6 by its /64) with the login its
// credentials were good for, or the address alone when none was; of a
// login, an address where it was trusted since before the day (the caller
// says: `established`) is a client of its own, as are the first kNewcomers
// addresses new that day, and its further new addresses are one client. A
// group is the clients of one login over all their addresses, or the
// clients without a login together.
// - a group writes while its lines of the day stay within 1/kGroupParts of
//   the lines' room less what the other groups have written;
// - a client writes while its lines of the day stay within 1/kShares of its
//   group's room (as above) less what the group's other clients have
//   written.
// Only a day later than the share's begins a fresh share: the clock stepped
// back to an earlier day (and on again) goes on counting on the latest
// day's, so that day's file does not get its room twice.
// So the lines never take more than the lines' room (the day's room less
// 1/kNoticeParts, which the share's own lines take), however many clients
// and addresses come, and a client is cut only once it has written its
// part of what the others have left: whatever order their lines come in, a
// till keeps at least R / 2^(m+1) * (15/16)^n / 16 of the lines' room R with
// m other groups and n other clients of its login pressing (n at most
// kNewcomers + 1 beyond the login's established addresses).
// Once a client is cut its further lines that day are counted, not
// written: one line tells when that happens (at most kMaxSpentNotices a
// day, then one that says the rest are not told), and one, when the day is
// over (or the server stops), how many were left out. At most kMaxClients
// clients are counted at once: a new client beyond them takes the place of
// the one seen least lately that has not been cut (what it had written is
// forgotten, its group's total is not); a client that has been cut stays
// counted for the day; only when all kMaxClients have been cut do further
// clients count as one. Process-wide, any thread.
class AccessShare
{
public:
    static AccessShare &instance();

    // Whether the client's line of `bytes` may be written. Lines to write
    // before it, whatever the answer (a share just spent, the counts of a
    // day that is over), are added to `notices`. `login`: the checked
    // login (HttpRequest::checkedLogin; empty: none).
    // `bytes`: what the line's entry takes in the file (see log()).
    // `established`: the login has been trusted at the address since before
    // today (LoginThrottle::trustedSince); otherwise the address is one of
    // the login's newcomers.
    bool take(const QHostAddress &address, const QByteArray &login, qint64 bytes, QStringList &notices,
              bool established = true);
    // Writes the client's access line as a warning of `category` when its
    // share allows, charged what its entry takes in the file, after the
    // share's own lines; whether it was written.
    bool log(const QLoggingCategory &category, const QHostAddress &address, const QByteArray &login,
             const QString &line, bool established = true);
    // The counts still held, as lines to write (the server stops), and a
    // fresh start.
    QStringList reset();

    // The day's room of the access log: by default what a log file takes
    // of warnings in a day (LoggerManager::maxFileBytes; none without a
    // bound). At most 0: no share, every line is written.
    void setDayBytes(qint64 bytes);
    // Tests: a date of their own (null: today's).
    void setTestDate(const QDate *date);

    // Bytes charged to the lines today (tests).
    qint64 charged();
    // The room the lines share: the day's room less the share lines' part.
    qint64 linesRoom();

    static constexpr int kShares = 16;
    static constexpr int kGroupParts = 2;
    static constexpr int kNoticeParts = 64;
    static constexpr int kMaxClients = 4096;
    static constexpr int kMaxSpentNotices = 1000;
    static constexpr int kNewcomers = 16;

private:
    // A client's key, kept in place (see FlatTable): the address's key
    // (HttpServerLog::addressKey, at most 24 characters), then for a login
    // a line end and the SHA-256 of the login (its text in m_logins).
    using ClientKey = FixedKey<64>;
    struct Client
    {
        qint64 used = 0;
        qint64 leftOut = 0;
        // When it was last seen (m_clock), while it may be forgotten; 0:
        // not listed.
        quint64 seen = 0;
    };
    // The clients that may be forgotten as they were seen, oldest first:
    // an item is current while its client was last seen at `seen` (a
    // client seen again is put at the end anew).
    struct Seen
    {
        quint64 seen;
        ClientKey key;
    };
    struct Login
    {
        QByteArray text;
        int clients = 0;
    };

    AccessShare() = default;
    qint64 dayBytes() const;
    QDate today() const;
    // The counts of the day that is over, as lines; the table emptied.
    void closeDay(QStringList &notices);
    QString shown(const ClientKey &key) const;
    void see(const ClientKey &key, Client &client);
    void unlist(Client &client) { client.seen = 0; }
    // Forgets the client seen least lately of those that may be; false
    // when there is none.
    bool forgetOne();
    void forget(const ClientKey &key);

    QMutex m_mutex;
    qint64 m_dayBytes = -1; // -1: the log files' bound
    const QDate *m_testDate = nullptr;
    QDate m_day;
    FlatTable<ClientKey, Client> m_clients;
    // The clients that have not spent their share, seen least lately first
    // (from m_seenFrom on), with items no longer current among them.
    std::vector<Seen> m_seen;
    size_t m_seenFrom = 0;
    quint64 m_clock = 0;
    // The logins of the clients counted, by their SHA-256.
    QHash<QByteArray, Login> m_logins;
    // The day's bytes by group (the login's SHA-256; empty: no login), and
    // of all lines. Kept for the day whatever clients are forgotten.
    struct Group
    {
        qint64 used = 0;
        // The login's addresses new today given a client of their own.
        int newcomers = 0;
    };
    QHash<QByteArray, Group> m_groups;
    qint64 m_charged = 0;
    int m_spentNotices = 0;
};
