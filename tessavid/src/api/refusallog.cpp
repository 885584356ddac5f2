/*
 * Bounds the log lines that refusals can cause by counting them per address in time windows. The
 * first refusal of a window makes refused() return true, and later ones are only counted. The
 * count is written as one summary line when the window is closed: by flushPast(), by reset(), by
 * the address's next refusal after its end, or when a full table is cleared of ended windows.
 * Public calls take m_mutex themselves, while flushLocked() and write() rely on the caller holding
 * it.
 */
#include "refusallog.h"

#include <QDateTime>
#include <QDebug>
#include <QMutexLocker>

namespace {

// Addresses beyond the table's size share one count.
const QString OtherAddresses = QStringLiteral("other addresses");

} // namespace

RefusalLog::RefusalLog()
{
    m_clock.start();
}

RefusalLog &RefusalLog::instance()
{
    static RefusalLog log;
    return log;
}

void RefusalLog::setWindow(qint64 ms)
{
    QMutexLocker lock(&m_mutex);
    m_window = ms;
}

void RefusalLog::reset()
{
    QMutexLocker lock(&m_mutex);
    flushLocked(now(), true);
}

void RefusalLog::write(const QString &address, const Window &window) const
{
    if (window.counted <= 0)
        return;
    // The difference is minus the window's age, so a window opened 90000 ms ago gives the
    // wall-clock time 90 seconds back.
    const QDateTime since = QDateTime::currentDateTime().addMSecs(window.start - now());
    qWarning().noquote() << QStringLiteral("REFUSED REQUESTS: %1 more from %2 refused (no valid credentials, or a "
                                           "page of another site) in %3 s from %4, not logged one by one")
                                .arg(window.counted)
                                .arg(address)
                                .arg(m_window / 1000)
                                .arg(since.toString(QStringLiteral("HH:mm:ss")));
}

void RefusalLog::flushLocked(qint64 at, bool all)
{
    m_lastFlush = at;
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (all || at - it->start >= m_window) {
            write(it.key(), *it);
            it = m_windows.erase(it);
        } else {
            ++it;
        }
    }
}

void RefusalLog::flushPast()
{
    QMutexLocker lock(&m_mutex);
    const qint64 at = now();
    // Walks the table at most once a second, or once per window when that is shorter: a window of
    // 200 ms gives 200.
    if (m_windows.isEmpty() || at - m_lastFlush < qMin<qint64>(1000, m_window))
        return;
    flushLocked(at, false);
}

bool RefusalLog::refused(const QHostAddress &address)
{
    QMutexLocker lock(&m_mutex);
    const qint64 at = now();
    QString key = address.toString();
    auto it = m_windows.find(key);
    // Ended windows are dropped before the address falls back to the shared count. The erasing and
    // the changed key both make the earlier iterator useless, hence the second find.
    if (it == m_windows.end() && m_windows.size() >= kMaxAddresses) {
        flushLocked(at, false);
        if (m_windows.size() >= kMaxAddresses)
            key = OtherAddresses;
        it = m_windows.find(key);
    }
    if (it != m_windows.end() && at - it->start < m_window) {
        ++it->counted;
        return false;
    }
    if (it != m_windows.end())
        write(key, *it);
    Window &window = m_windows[key];
    window.start = at;
    window.counted = 0;
    // The first refusal of the window is logged in full; one from an
    // address beyond the table's size only counts.
    if (key == OtherAddresses) {
        // Starts at 1 because this refusal gets no line of its own, so the summary must include
        // it.
        window.counted = 1;
        return false;
    }
    return true;
}
