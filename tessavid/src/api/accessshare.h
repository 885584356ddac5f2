#pragma once

#include "httpserver/flattable.h"

#include <QByteArray>
#include <QDate>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <vector>

// Keeps one client from filling the access log. The log file takes a
// bounded number of bytes a day; the access lines of one client (an address,
// IPv6 by its /64, with the login its credentials were good for, or the
// address alone when none was) take at most a share of that room, 1 /
// kShares, each line counted with kEntryHeadBytes more for its entry's head.
// Once a client's share of the day is spent its further lines are counted,
// not written: one line tells when that happens, and one, when the day is
// over (or the server stops), how many were left out. So a till's lines are
// written whatever another client sends, as long as fewer than kShares
// clients spend their shares. At most kMaxClients clients are counted at
// once: a new client beyond them takes the place of the one seen least
// lately that has not spent its share (what it had written is forgotten;
// seen again, it counts afresh). A client that has spent its share stays
// counted for the day, so its bound holds whatever the number of clients;
// only when all kMaxClients have spent theirs do further clients share one
// share. Process-wide, any thread.
class AccessShare
{
public:
    static AccessShare &instance();

    // Whether the client's line of `bytes` may be written. Lines to write
    // before it, whatever the answer (a share just spent, the counts of a
    // day that is over), are added to `notices`. `login`: the checked
    // login (HttpRequest::checkedLogin; empty: none).
    bool take(const QHostAddress &address, const QByteArray &login, qint64 bytes, QStringList &notices);
    // The counts still held, as lines to write (the server stops), and a
    // fresh start.
    QStringList reset();

    // The day's room of the access log: by default what a log file takes
    // of warnings in a day (LoggerManager::maxFileBytes; none without a
    // bound). At most 0: no share, every line is written.
    void setDayBytes(qint64 bytes);
    // Tests: a date of their own (null: today's).
    void setTestDate(const QDate *date);

    static constexpr int kShares = 16;
    static constexpr int kMaxClients = 4096;
    static constexpr int kEntryHeadBytes = 64;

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
};
