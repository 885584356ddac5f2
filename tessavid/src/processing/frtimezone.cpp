/*
 * Keeps a process-wide table of register time zones and works out a register's local time from it.
 * frCurrentDateTime() first runs refreshFrTimezones(), which asks the installed probe for its
 * value and runs the loader again if that value is not the one of the last load. Loader and probe
 * are copied out under the mutex and called without it, so a slow profile read does not block
 * lookups and a loader may itself call setFrTimezone().
 */
#include "processing/frtimezone.h"

#include "processing/fisctask.h"

#include <QDebug>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace {
struct TimezoneRegistry
{
    QMutex mutex;
    QHash<QString, TimezoneData> table;
    FrTimezoneLoader loader;
    FrTimezoneProbe probe;
    QString loadedAt; // the probe's value when the table was last loaded
    bool everLoaded = false;
};

TimezoneRegistry& registry()
{
    static TimezoneRegistry instance;
    return instance;
}

// The current instant labelled with a fixed offset, its clock fields local
// to that offset.
QDateTime nowWithOffset(int offsetSeconds)
{
    QDateTime utc = QDateTime::currentDateTimeUtc();
    utc.setOffsetFromUtc(0);
    // Moves the clock first and labels it after, so the instant stays the same: 10:00 UTC with
    // 10800 seconds becomes 13:00 labelled +03:00.
    QDateTime shifted = utc.addSecs(offsetSeconds);
    return QDateTime(shifted.date(), shifted.time(), Qt::OffsetFromUTC, offsetSeconds);
}
} // namespace

void setFrTimezoneLoader(const FrTimezoneLoader& loader)
{
    TimezoneRegistry& r = registry();
    QMutexLocker lock(&r.mutex);
    r.loader = loader;
}

TimezoneData frTimezone(const QString& key)
{
    TimezoneData result;
    result.setId(-1);
    TimezoneRegistry& r = registry();
    QMutexLocker lock(&r.mutex);
    const auto it = r.table.constFind(key);
    if (it != r.table.constEnd())
        result = it.value();
    return result;
}

void setFrTimezone(const QString& key, const TimezoneData& timezone)
{
    TimezoneRegistry& r = registry();
    QMutexLocker lock(&r.mutex);
    r.table.insert(key, timezone);
}

void setFrTimezoneProbe(const FrTimezoneProbe& probe)
{
    TimezoneRegistry& r = registry();
    QMutexLocker lock(&r.mutex);
    r.probe = probe;
    // Values of the old probe say nothing about the new one's, so the next refresh loads whatever
    // it returns.
    r.everLoaded = false;
}

namespace {
// Loads the table; `seen` is the probe's value taken before the read, so
// that a change during it is loaded again next time.
void loadWithProbe(const QString& seen)
{
    TimezoneRegistry& r = registry();
    FrTimezoneLoader loader;
    {
        QMutexLocker lock(&r.mutex);
        loader = r.loader;
    }
    QList<FrTimezoneEntry> entries;
    if (!loader || !loader(entries)) {
        qWarning() << "time zones not loaded: no profiles database";
        return;
    }
    QMutexLocker lock(&r.mutex);
    // Adds and replaces but does not remove: a register gone from the profile keeps its last zone,
    // and one set by setFrTimezone() is overwritten if the profile names the same key.
    for (const FrTimezoneEntry& entry : qAsConst(entries))
        r.table.insert(makeFrKey(QString::number(entry.officialModel), entry.serialNo), entry.timezone);
    // Reached only after a successful read, so a failed load is tried again at the next refresh.
    r.loadedAt = seen;
    r.everLoaded = true;
}

QString probeValue()
{
    TimezoneRegistry& r = registry();
    FrTimezoneProbe probe;
    {
        QMutexLocker lock(&r.mutex);
        probe = r.probe;
    }
    return probe ? probe() : QString();
}
} // namespace

void loadFrTimezones()
{
    loadWithProbe(probeValue());
}

void refreshFrTimezones()
{
    TimezoneRegistry& r = registry();
    const QString seen = probeValue();
    {
        QMutexLocker lock(&r.mutex);
        // Without a probe there is nothing to compare, and the zones stay as last loaded or set.
        if (!r.probe || (r.everLoaded && seen == r.loadedAt))
            return;
    }
    loadWithProbe(seen);
}

QDateTime frCurrentDateTime(const QString& key)
{
    // A zone the profile named since it was last read applies at once.
    refreshFrTimezones();
    const TimezoneData zone = frTimezone(key);
    if (zone.isNull()) {
        const int offset = QDateTime::currentDateTime().offsetFromUtc();
        // The integer division drops odd seconds, leaving whole minutes: 9017 becomes 9000.
        return nowWithOffset(offset / 60 * 60);
    }
    // deltaUtc() counts minutes: 180 gives 10800 seconds.
    return nowWithOffset(zone.deltaUtc() * 60);
}

QTimeZone currentTimeZone()
{
    const QTimeZone system = QTimeZone::systemTimeZone();
    if (system.isValid())
        return system;
    // RFC 2822 text ends in a numeric offset such as +0300, so parsing it back gives a date that
    // carries the offset as its zone.
    const QString text = QDateTime::currentDateTime().toString(Qt::RFC2822Date);
    return QDateTime::fromString(text, Qt::RFC2822Date).timeZone();
}

QString isoDateTimeWithMs(const QDateTime& dt)
{
    if (!dt.isValid())
        return QString();
    QString text = dt.toString(Qt::ISODate);
    // Date and time up to the seconds take 19 characters with a four-digit year, so the
    // milliseconds land before any offset: 13:00:00.250+03:00.
    text.insert(19, dt.toString(QStringLiteral(".zzz")));
    return text;
}
