#pragma once

#include "records/basecabinetdata.h"

#include <QMetaType>
#include <QVariant>
#include <QVariantMap>

// A register's time zone as the cloud cabinet assigns it ("timezones"):
// offsets from UTC and from Moscow time in minutes, held as variants so that
// a missing offset stays apart from 0. A record whose id is 1 or lower or
// that lacks either offset is null: the register then runs on the machine's
// own offset.
class TimezoneData : public BaseCabinetData
{
public:
    TimezoneData() = default;
    explicit TimezoneData(const QVariantMap& map) { setMap(map); }

    QVariantMap toMap() const override;
    void setMap(const QVariantMap& map) override;
    void clear() override;

    // The offsets as integers; 0 when missing.
    int deltaUtc() const { return m_deltaUtc.toInt(); }
    int deltaMsk() const { return m_deltaMsk.toInt(); }
    // The offsets as stored (a null variant when missing).
    QVariant deltaUtcValue() const { return m_deltaUtc; }
    QVariant deltaMskValue() const { return m_deltaMsk; }
    void setDeltaUtc(int minutes) { m_deltaUtc = minutes; }
    void setDeltaUtc(const QVariant& minutes) { m_deltaUtc = minutes; }
    void setDeltaMsk(int minutes) { m_deltaMsk = minutes; }
    void setDeltaMsk(const QVariant& minutes) { m_deltaMsk = minutes; }
    bool hasDeltaUtc() const { return !missing(m_deltaUtc); }
    bool hasDeltaMsk() const { return !missing(m_deltaMsk); }

    bool isNull() const { return id() <= 1 || missing(m_deltaUtc) || missing(m_deltaMsk); }

    bool operator==(const TimezoneData& other) const;
    bool operator!=(const TimezoneData& other) const { return !(*this == other); }

private:
    static bool missing(const QVariant& value) { return !value.isValid() || value.isNull(); }

    QVariant m_deltaMsk;
    QVariant m_deltaUtc;
};

Q_DECLARE_METATYPE(TimezoneData)
