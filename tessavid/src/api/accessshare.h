#pragma once

#include <QByteArray>
#include <QDate>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <list>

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
    struct Client
    {
        qint64 used = 0;
        qint64 leftOut = 0;
        // Its place in m_seen while it may be forgotten.
        bool listed = false;
        std::list<QString>::iterator seen;
    };

    AccessShare() = default;
    qint64 dayBytes() const;
    QDate today() const;
    // The counts of the day that is over, as lines; the table emptied.
    void closeDay(QStringList &notices);
    static QString shown(const QString &key);

    QMutex m_mutex;
    qint64 m_dayBytes = -1; // -1: the log files' bound
    const QDate *m_testDate = nullptr;
    QDate m_day;
    QHash<QString, Client> m_clients;
    // The clients that have not spent their share, seen least lately first.
    std::list<QString> m_seen;
};
