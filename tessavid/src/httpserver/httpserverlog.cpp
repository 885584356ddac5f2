/*
 * Keeps refusals from flooding the log. The first refusal of an address opens a window and is
 * logged in full; later ones within that window are only counted by status, and a summary line is
 * written when a later call finds the window past. A mutex guards this table, which all threads
 * share. Separately, each thread gathers the warning lines of the request it is serving, so that
 * they can be taken as a group or logged when the request's RequestLines object ends.
 */
#include "httpserverlog.h"

#include "httphandlershare.h"

#include <QDateTime>
#include <QDebug>
#include <QMutexLocker>
#include <QStringList>

#include <algorithm>

Q_LOGGING_CATEGORY(lcHttpServer, "default")

namespace {

// Addresses beyond the table's size, or beyond the full lines of a
// window, share one count.
const QByteArray OtherAddresses("other addresses");

} // namespace

QByteArray HttpServerLog::item(const QByteArray &text, int maxBytes)
{
    QByteArray out;
    // The 16 extra bytes leave space for the note about the cut, which comes on top of maxBytes.
    out.reserve(qMin(text.size(), maxBytes) + 16);
    int taken = 0;
    for (; taken < text.size(); ++taken) {
        const uchar c = uchar(text.at(taken));
        // An escape is added whole or not at all. With maxBytes 5, four letters and a line feed
        // leave room for 1 byte where the escape needs 4, so the result is the letters and "...(5
        // bytes)", the size of the unescaped text.
        const int room = maxBytes - out.size();
        if (c == '\\') {
            if (room < 2)
                break;
            out.append("\\\\");
        } else if (c < 0x20 || c == 0x7f) {
            if (room < 4)
                break;
            char buffer[5];
            qsnprintf(buffer, sizeof buffer, "\\x%02x", c);
            out.append(buffer);
        } else {
            if (room < 1)
                break;
            out.append(char(c));
        }
    }
    if (taken < text.size())
        out.append("...(" + QByteArray::number(text.size()) + " bytes)");
    return out;
}

QString HttpServerLog::addressKey(const QHostAddress &address)
{
    // The same grouping as the listener's per-address limits.
    const QHostAddress key = HttpHandlerShare::addressKey(address);
    if (key.protocol() == QAbstractSocket::IPv6Protocol)
        return key.toString() + QStringLiteral("/64");
    return key.toString();
}

void HttpServerLog::refusal(const QHostAddress &address, int status, const QByteArray &reason)
{
    RefusalLog &log = RefusalLog::instance();
    // Runs before refused(), so that summaries of past windows are logged ahead of the new line.
    log.flushPast();
    // The reason is made of items already escaped and bounded; it is only
    // cut here.
    if (log.refused(address, status))
        qInfo().noquote() << "Request refused:" << status << "from" << address.toString() << "-"
                          << QString::fromLatin1(reason.left(4 * kMaxItemBytes));
}

void HttpServerLog::connectionEnded(const QHostAddress &address, Ending kind)
{
    // Ending::Idle keeps this value.
    int status = RefusalLog::Idle;
    switch (kind) {
    case Ending::SlowHead: status = RefusalLog::SlowHead; break;
    case Ending::SlowBody: status = RefusalLog::SlowBody; break;
    case Ending::SlowReader: status = RefusalLog::SlowReader; break;
    case Ending::Idle: break;
    }
    RefusalLog &log = RefusalLog::instance();
    log.flushPast();
    // Endings share the address's window with its refusals, so one that follows a logged refusal
    // within the window is counted and gets no line.
    if (log.refused(address, status))
        qInfo().noquote() << "Connection ended by the server (" + RefusalLog::statusName(status) + ") -"
                          << address.toString();
}

QString RefusalLog::statusName(int status)
{
    switch (status) {
    case Preflight: return QStringLiteral("OPTIONS");
    case SlowHead: return QStringLiteral("slow head");
    case SlowBody: return QStringLiteral("slow body");
    case SlowReader: return QStringLiteral("slow reader");
    case Idle: return QStringLiteral("idle");
    case 0: return QStringLiteral("other");
    default: return QString::number(status);
    }
}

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
    // Open windows are measured against the new length too, since only their start is stored.
    m_window = ms;
}

void RefusalLog::reset()
{
    QMutexLocker lock(&m_mutex);
    // Writes the counts of windows still running before dropping them.
    flushLocked(now(), true);
    m_full = 0;
    m_fullStart = now();
}

namespace {
// The request served on this thread, innermost first (RefusalLog::RequestLines).
thread_local RefusalLog::RequestLines *servedRequest = nullptr;
} // namespace

void RefusalLog::refusalLine(const QString &line, const QString &kind)
{
    // Outside a RequestLines scope nothing would log the line later, so it goes out at once.
    if (!servedRequest) {
        qWarning().noquote() << line;
        return;
    }
    servedRequest->m_lines << line;
    // The first kind that is not empty stands for the whole request.
    if (servedRequest->m_kind.isEmpty())
        servedRequest->m_kind = kind;
}

RefusalLog::Line::~Line()
{
    // QDebug on a string leaves the space after its last item.
    QString text = m_text;
    if (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    RefusalLog::refusalLine(text, m_kind);
}

RefusalLog::RequestLines::RequestLines() : m_outer(servedRequest)
{
    // Scopes nest through m_outer, so they have to end in reverse order on the thread that began
    // them.
    servedRequest = this;
}

RefusalLog::RequestLines::~RequestLines()
{
    servedRequest = m_outer;
    // Only lines that take() has not fetched are left to log here.
    for (const QString &line : qAsConst(m_lines))
        qWarning().noquote() << line;
}

QStringList RefusalLog::RequestLines::take(QString *kind)
{
    if (kind)
        kind->clear();
    if (!servedRequest)
        return {};
    QStringList lines;
    // Moves the lines out, so the destructor does not log them a second time.
    lines.swap(servedRequest->m_lines);
    if (kind)
        kind->swap(servedRequest->m_kind);
    // Needed when the caller passed no kind; otherwise the swap has already left it empty.
    servedRequest->m_kind.clear();
    return lines;
}

void RefusalLog::Window::add(int status)
{
    for (int i = 0; i < statuses; ++i) {
        if (inPlaceStatus[i] == status) {
            ++inPlaceCount[i];
            return;
        }
    }
    // A status is held either in the arrays or in the map, not in both, so byStatus() can list the
    // two without merging counts.
    if (statuses < kInPlace && !more.contains(status)) {
        inPlaceStatus[statuses] = status;
        inPlaceCount[statuses++] = 1;
        return;
    }
    ++more[status];
}

QVector<QPair<int, qint64>> RefusalLog::Window::byStatus() const
{
    QVector<QPair<int, qint64>> counts;
    for (int i = 0; i < statuses; ++i)
        counts.append(qMakePair(inPlaceStatus[i], inPlaceCount[i]));
    for (auto it = more.cbegin(); it != more.cend(); ++it)
        counts.append(qMakePair(it.key(), it.value()));
    std::sort(counts.begin(), counts.end());
    return counts;
}

void RefusalLog::write(const Key &address, const Window &window) const
{
    // A window that saw only its opening refusal has a count of 0, and that refusal was logged in
    // full.
    if (window.counted <= 0)
        return;
    QStringList kinds;
    for (const auto &count : window.byStatus())
        kinds << QStringLiteral("%1: %2").arg(statusName(count.first)).arg(count.second);
    // A kind's window: the address, then the kind named.
    QString from = QString::fromLatin1(address.toByteArray());
    const int mark = from.indexOf(QLatin1Char('#'));
    if (mark > 0) {
        // The digits after the mark are the hexadecimal index that refused() gave the kind:
        // "#0000000a" is entry 10 of m_kinds.
        kinds << m_kinds.value(from.midRef(mark + 1).toInt(nullptr, 16));
        from.truncate(mark);
    }
    // Window starts are readings of now(), not times of day. The difference is negative, so a
    // window begun 90000 ms ago gives the current time less 90 s.
    const QDateTime since = QDateTime::currentDateTime().addMSecs(window.start - now());
    qInfo().noquote() << QStringLiteral("REFUSED REQUESTS: %1 more from %2 refused (%3) in %4 s from %5, not "
                                        "logged one by one")
                             .arg(window.counted)
                             .arg(from)
                             .arg(kinds.join(QStringLiteral(", ")))
                             .arg(m_window / 1000)
                             .arg(since.toString(QStringLiteral("HH:mm:ss")));
}

// The caller holds m_mutex. Without `all`, windows still running stay in the table.
void RefusalLog::flushLocked(qint64 at, bool all)
{
    m_lastFlush = at;
    m_windows.removeIf([&](const Key &key, const Window &window) {
        if (!all && at - window.start < m_window)
            return false;
        write(key, window);
        return true;
    });
}

void RefusalLog::flushPast()
{
    QMutexLocker lock(&m_mutex);
    const qint64 at = now();
    // Limits walks over the table to one a second, or one per window length when that is shorter,
    // however fast refusals come.
    if (m_windows.isEmpty() || at - m_lastFlush < qMin<qint64>(1000, m_window))
        return;
    flushLocked(at, false);
}

bool RefusalLog::refused(const QHostAddress &address, int status, const QString &kind)
{
    // An address's key is at most 24 characters (an IPv6 /64); a kind's
    // window has the kind's number after it (9 more).
    QByteArray text = HttpServerLog::addressKey(address).toLatin1();
    QMutexLocker lock(&m_mutex);
    QByteArray kindMark;
    if (!kind.isEmpty()) {
        auto number = m_kindNumbers.constFind(kind);
        if (number == m_kindNumbers.cend()) {
            // The number is the kind's index in m_kinds, which therefore may only grow at its end.
            number = m_kindNumbers.insert(kind, uint(m_kinds.size()));
            m_kinds.append(kind);
        }
        kindMark = '#' + QByteArray::number(*number, 16).rightJustified(8, '0');
        text += kindMark;
    }
    Q_ASSERT(Key::fits(text.size()));
    const Key key = Key::of(text);
    const qint64 at = now();
    // This period limits full lines over all addresses together and runs apart from each address's
    // own window.
    if (at - m_fullStart >= m_window) {
        m_fullStart = at;
        m_full = 0;
    }
    Window *window = m_windows.find(key);
    // A full table first gives up its past windows, writing their counts.
    if (!window && m_windows.size() >= kMaxAddresses) {
        flushLocked(at, false);
        window = m_windows.find(key);
    }
    if (window && at - window->start < m_window) {
        ++window->counted;
        window->add(status);
        return false;
    }
    if (window) {
        // The address's window is past: its summary is written and the entry removed, so that this
        // refusal is treated as a first one, subject to the limits below.
        write(key, *window);
        m_windows.remove(key);
    }
    // A new window of an address: logged in full while the table and the
    // window's full lines allow; otherwise counted with the others.
    if (m_windows.size() >= kMaxAddresses || m_full >= kMaxFullPerWindow) {
        // The other addresses are counted by kind, so that the count
        // still names the rule that refused them.
        const Key othersKey = Key::of(OtherAddresses + kindMark);
        Window &others = m_windows[othersKey];
        // Unlike an address's own window, this one counts its first refusal too, because that gets
        // no line of its own. A count of 0 therefore means a fresh window whose start is still to
        // be set.
        if (others.counted > 0 && at - others.start >= m_window) {
            write(othersKey, others);
            others = Window();
        }
        if (others.counted == 0)
            others.start = at;
        ++others.counted;
        others.add(status);
        return false;
    }
    ++m_full;
    Window &made = m_windows[key];
    made.start = at;
    // The opening refusal is left out because the caller logs it when this returns true: five
    // refusals within the window give one full line and a summary of "4 more".
    made.counted = 0;
    return true;
}
