#include "records/timezonedata.h"

namespace {
// An offset counts only when present and a whole number.
bool readOffset(const QVariantMap& map, const QString& name, int& out)
{
    const QVariant value = map.value(name);
    if (!value.isValid() || value.isNull())
        return false;
    bool ok = false;
    const int minutes = value.toInt(&ok);
    if (ok)
        out = minutes;
    return ok;
}
} // namespace

TimezoneData::TimezoneData(const QVariantMap& map)
{
    bool ok = false;
    const qint64 id = map.value(QStringLiteral("id")).toLongLong(&ok);
    if (ok)
        setId(id);
    setName(map.value(QStringLiteral("name")).toString());
    m_hasDeltaUtc = readOffset(map, QStringLiteral("deltaUtc"), m_deltaUtc);
    m_hasDeltaMsk = readOffset(map, QStringLiteral("deltaMsk"), m_deltaMsk);
}

void TimezoneData::clear()
{
    BaseCabinetData::clear();
    m_deltaUtc = m_deltaMsk = 0;
    m_hasDeltaUtc = m_hasDeltaMsk = false;
}

bool TimezoneData::operator==(const TimezoneData& other) const
{
    return baseEquals(other) && m_hasDeltaUtc == other.m_hasDeltaUtc && m_hasDeltaMsk == other.m_hasDeltaMsk
        && (!m_hasDeltaUtc || m_deltaUtc == other.m_deltaUtc) && (!m_hasDeltaMsk || m_deltaMsk == other.m_deltaMsk);
}
