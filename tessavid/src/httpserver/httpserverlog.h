#pragma once

#include "httpserver/flattable.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QDebug>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVector>

// Debug lines of the HTTP server go to the default category, but through a
// category object, so that a message that is filtered off costs no
// formatting on the request path.
Q_DECLARE_LOGGING_CATEGORY(lcHttpServer)

namespace HttpServerLog {

// The longest a logged request path, header value or reason may be; a
// longer one is cut and its length noted.
constexpr int kMaxItemBytes = 256;

// An item of a request as a log line may carry it: control bytes and the
// backslash escaped, cut to `maxBytes` (a cut item ends with
// "...(N bytes)", N its whole length), so that no request can make a log
// line long or forge one.
QByteArray item(const QByteArray &text, int maxBytes = kMaxItemBytes);

// The key that stands for an address in every per-address limit and
// count: an IPv4 address (also one mapped into IPv6) as it is, an IPv6
// address by its /64 network, which one host can fill at will.
QString addressKey(const QHostAddress &address);

// The refusal of a request the HTTP server itself answers (400, 411, 413,
// 415, 503): counted by RefusalLog, and written as an info line with the
// address, the status and `reason` (made of items already escaped, cut to
// 1 KiB) when it is the first of its address in the window.
void refusal(const QHostAddress &address, int status, const QByteArray &reason);

// Why the server ended a connection without an answer: a head or a body
// that did not come in time, an answer the client did not take in time (or
// whose unread bytes went beyond the address's bound), no request at all.
enum class Ending { SlowHead, SlowBody, SlowReader, Idle };
// A connection the server ended: counted by RefusalLog with the refusals,
// under its kind, and written as an info line when it is the first of its
// address in the window.
void connectionEnded(const QHostAddress &address, Ending kind);


} // namespace HttpServerLog

// Keeps refused requests from filling the disk, whatever the refusal (401,
// 403, 404, 400, 411, 413, 415, 503, OPTIONS, and the connections the
// server ended: slow head, slow body, slow reader, idle): the first refusal of a
// client address (IPv6 by /64) in a minute is logged in full, the further
// ones of that minute are only counted, and one line per address gives
// their count by status once the minute is over (written with the
// address's next refusal, or with any request's after the minute). At most
// kMaxFullPerWindow refusals are logged in full in a minute over all
// addresses, and at most kMaxAddresses addresses are counted apart; the
// rest share one count. So a flood of refused requests from any number of
// addresses writes a bounded number of lines a minute. Process-wide, any
// thread.
class RefusalLog
{
public:
    static RefusalLog &instance();

    // The status under which pre-flight (OPTIONS) requests are counted, and
    // those of the connections the server ended (HttpServerLog::Ending).
    static const int Preflight = -1;
    static const int SlowHead = -2;
    static const int SlowBody = -3;
    static const int SlowReader = -4;
    static const int Idle = -5;
    // How a status is named in the count lines.
    static QString statusName(int status);

    // A request from `address` has been refused with `status`: true when
    // its lines are to be written, false when it is counted only. A
    // refusal of a `kind` (the rule of an access check that refused it,
    // one of a fixed few) has windows of its own at each address, so that
    // each rule that refused an address's requests is seen in full once a
    // minute, whatever else the address was refused for.
    bool refused(const QHostAddress &address, int status = 0, const QString &kind = QString());
    // Writes the counts of the minutes that are over (called for every
    // request; it looks at the table at most once a second).
    void flushPast();

    // Writes the counts still held and starts afresh (the server stops).
    void reset();

    // A warning a request's own checks write of its refusal (a terminal,
    // cabinet or register its cashier may not use, a body of a type not
    // read): while a request is served on this thread (RequestLines) it is
    // held and goes with the request's refusal, written when the refusal
    // is logged in full and counted with it when not, so that a client
    // repeating a refused request cannot fill the day's log with warnings
    // the refusal-of-the-minute rule keeps off the info lines. Outside a
    // request it is written at once.
    static void refusalLine(const QString &line, const QString &kind = QString());
    // refusalLine() of what a QDebug stream of `line`'s items makes (the
    // same text as qWarning() << the items would write).
    class Line
    {
    public:
        explicit Line(const QString &kind) : m_kind(kind), m_debug(&m_text) {}
        ~Line();
        template <typename T>
        Line &operator<<(const T &item)
        {
            m_debug << item;
            return *this;
        }
        Line &noquote()
        {
            m_debug.noquote();
            return *this;
        }

    private:
        QString m_kind;
        QString m_text;
        QDebug m_debug;
    };

    // The lines held of the request served on this thread (refusalLine),
    // from its start to its answer; nested ones hold their own. What is
    // still held when it ends (an answer never logged) is written.
    class RequestLines
    {
    public:
        RequestLines();
        ~RequestLines();
        RequestLines(const RequestLines &) = delete;
        RequestLines &operator=(const RequestLines &) = delete;

        // The lines held on this thread's innermost request, taken out,
        // and the kind of the first that named one (refused()).
        static QStringList take(QString *kind = nullptr);

    private:
        friend class RefusalLog;
        QStringList m_lines;
        QString m_kind;
        RequestLines *m_outer;
    };
    // Tests: another window than a minute.
    void setWindow(qint64 ms);

    static constexpr int kMaxAddresses = 1024;
    static constexpr int kMaxFullPerWindow = 100;

private:
    // An address's key (HttpServerLog::addressKey, at most 24 characters)
    // or that of the other addresses, kept in place (see FlatTable).
    using Key = FixedKey<40>;
    struct Window
    {
        qint64 start = 0;
        qint64 counted = 0;
        // The counts by status: the first few statuses in place (a window
        // sees one or two), any more beside them.
        static constexpr int kInPlace = 4;
        int statuses = 0;
        int inPlaceStatus[kInPlace] = {};
        qint64 inPlaceCount[kInPlace] = {};
        QHash<int, qint64> more;

        void add(int status);
        // Status and count, by status.
        QVector<QPair<int, qint64>> byStatus() const;
    };

    RefusalLog();
    qint64 now() const { return m_clock.elapsed(); }
    void write(const Key &address, const Window &window) const;
    // The kinds of refusal seen, by the number their windows' keys carry
    // (given in turn, so two kinds never share a window or a name).
    QHash<QString, uint> m_kindNumbers;
    QVector<QString> m_kinds;
    void flushLocked(qint64 at, bool all);

    QMutex m_mutex;
    QElapsedTimer m_clock;
    qint64 m_window = 60000;
    qint64 m_lastFlush = 0;
    // Refusals logged in full in the current window over all addresses.
    qint64 m_fullStart = 0;
    int m_full = 0;
    FlatTable<Key, Window> m_windows;
};
