#pragma once

#include "records/timezonedata.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QTimeZone>

#include <functional>

// One register of the profile with its time zone, as the profile loader
// hands it over: the register key is makeFrKey of the model number's
// decimal text and the serial as the profile writes it.
struct FrTimezoneEntry
{
    int officialModel = 0;
    QString serialNo;
    TimezoneData timezone;
};

// Reads every register of the profile (deleted and blocked ones too);
// false when the profile cannot be read.
using FrTimezoneLoader = std::function<bool(QList<FrTimezoneEntry>&)>;

// Installs the profile reader loadFrTimezones() uses; without one (or with
// an empty one) every load fails and the table keeps what it holds.
void setFrTimezoneLoader(const FrTimezoneLoader& loader);

// A value that changes whenever the profile may have changed (for instance
// the time and size of its database files).
using FrTimezoneProbe = std::function<QString()>;
void setFrTimezoneProbe(const FrTimezoneProbe& probe);
// Reloads the zones when the probe's value changed since the last load, so
// that a zone the profile names applies from the next document on.
void refreshFrTimezones();

// The zone stored for a register key, or a null record with id -1.
TimezoneData frTimezone(const QString& key);
// Stores the zone for the key, replacing an earlier one.
void setFrTimezone(const QString& key, const TimezoneData& timezone);
// Reloads the zones of the profile's registers; a failed read changes nothing.
void loadFrTimezones();
// The current instant in the register's local time with its offset; a
// register without a zone of its own runs on the machine's offset. Zones
// the profile changed since they were loaded are loaded first.
QDateTime frCurrentDateTime(const QString& key);
// The machine's time zone; a fixed-offset zone when the system one is unknown.
QTimeZone currentTimeZone();
// ISO 8601 text with milliseconds behind the seconds; empty for an invalid value.
QString isoDateTimeWithMs(const QDateTime& dt);
