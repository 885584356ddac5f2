#pragma once

#include "records/basecabinetdata.h"

#include <QMetaType>
#include <QVariantMap>

// A register's time zone as the cloud cabinet assigns it: offsets from UTC
// and from Moscow time in minutes. A record without an id above 1 or
// without both offsets is null: the register then runs on the machine's
// own offset.
class TimezoneData : public BaseCabinetData
{
public:
    TimezoneData() = default;
    // Cabinet map form: "id", "name", "deltaUtc", "deltaMsk".
    explicit TimezoneData(const QVariantMap& map);
    TimezoneData(const TimezoneData&) = default;
    TimezoneData& operator=(const TimezoneData&) = default;

    int deltaUtc() const { return m_deltaUtc; }
    void setDeltaUtc(int minutes)
    {
        m_deltaUtc = minutes;
        m_hasDeltaUtc = true;
    }
    int deltaMsk() const { return m_deltaMsk; }
    void setDeltaMsk(int minutes)
    {
        m_deltaMsk = minutes;
        m_hasDeltaMsk = true;
    }
    bool hasDeltaUtc() const { return m_hasDeltaUtc; }
    bool hasDeltaMsk() const { return m_hasDeltaMsk; }

    bool isNull() const { return id() <= 1 || !m_hasDeltaUtc || !m_hasDeltaMsk; }
    void clear() override;

    bool operator==(const TimezoneData& other) const;
    bool operator!=(const TimezoneData& other) const { return !(*this == other); }

private:
    int m_deltaUtc = 0;
    int m_deltaMsk = 0;
    bool m_hasDeltaUtc = false;
    bool m_hasDeltaMsk = false;
};

Q_DECLARE_METATYPE(TimezoneData)
