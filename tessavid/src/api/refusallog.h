#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QString>

// Keeps refusals of requests that brought no valid credentials (401, 403)
// from filling the disk: the first refusal of a client address in a minute
// is logged in full, the further ones of that minute are only counted, and
// one line per address gives their count once the minute is over (written
// with the address's next refusal, or with any request's after the minute).
// So a flood of refused requests writes about two lines per address and
// minute. Process-wide, any thread.
class RefusalLog
{
public:
    static RefusalLog &instance();

    // A request from `address` has been refused: true when its lines are to
    // be written, false when it is counted only.
    bool refused(const QHostAddress &address);
    // Writes the counts of the minutes that are over (called for every
    // request; it looks at the table at most once a second).
    void flushPast();

    // Writes the counts still held and starts afresh (the server stops).
    void reset();
    // Tests: another window than a minute.
    void setWindow(qint64 ms);

    static const int kMaxAddresses = 4096;

private:
    struct Window
    {
        qint64 start = 0;
        qint64 counted = 0;
    };

    RefusalLog();
    qint64 now() const { return m_clock.elapsed(); }
    void write(const QString &address, const Window &window) const;
    void flushLocked(qint64 at, bool all);

    QMutex m_mutex;
    QElapsedTimer m_clock;
    qint64 m_window = 60000;
    qint64 m_lastFlush = 0;
    QHash<QString, Window> m_windows;
};
