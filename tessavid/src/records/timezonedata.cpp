/*
 * Moves a time zone and its two offsets between record and map, keeping an absent offset distinct
 * from zero throughout.
 */
#include "records/timezonedata.h"

QVariantMap TimezoneData::toMap() const
{
    QVariantMap map = BaseCabinetData::toMap();
    map.remove(QStringLiteral("deleted"));
    map.remove(QStringLiteral("chId"));
    map.insert(QStringLiteral("deltaMsk"), m_deltaMsk);
    map.insert(QStringLiteral("deltaUtc"), m_deltaUtc);
    return map;
}

void TimezoneData::setMap(const QVariantMap& map)
{
    BaseCabinetData::setMap(map);
    // The variants are stored unconverted, so a missing key gives an invalid variant, which counts
    // as missing.
    m_deltaUtc = map.value(QStringLiteral("deltaUtc"));
    m_deltaMsk = map.value(QStringLiteral("deltaMsk"));
}

void TimezoneData::clear()
{
    BaseCabinetData::clear();
    m_deltaMsk = QVariant();
    m_deltaUtc = QVariant();
}

bool TimezoneData::operator==(const TimezoneData& other) const
{
    // A missing offset equals only a missing one.
    const auto same = [](const QVariant& a, const QVariant& b) {
        // Settled before the values are compared: missing against 0 is unequal, and an invalid
        // variant equals a null one.
        if (missing(a) || missing(b))
            return missing(a) == missing(b);
        return a == b;
    };
    return baseEquals(other) && same(m_deltaMsk, other.m_deltaMsk) && same(m_deltaUtc, other.m_deltaUtc);
}
