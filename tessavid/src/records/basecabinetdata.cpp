/*
 * Turns the common record head into its map form and back; the deleted mark and the name are
 * written even at their defaults.
 */
#include "records/basecabinetdata.h"

QVariantMap BaseCabinetData::toMap() const
{
    QVariantMap map;
    map.insert(QStringLiteral("deleted"), isDeleted());
    if (isBlocked())
        map.insert(QStringLiteral("blocked"), true);
    // An id of 0 is left out like -1 and reads back as -1, while a chId of 0 is kept.
    if (m_id > 0)
        map.insert(QStringLiteral("id"), m_id);
    map.insert(QStringLiteral("name"), m_name.isNull() ? QString(QLatin1String("")) : m_name);
    if (m_chId >= 0)
        map.insert(QStringLiteral("chId"), m_chId);
    return map;
}

void BaseCabinetData::setMap(const QVariantMap& map)
{
    clear();
    setDeleted(map.value(QStringLiteral("deleted")).toBool());
    // Must run even without the key, since clear() keeps the old blocked bit; a missing value
    // reads as false.
    setBlocked(map.value(QStringLiteral("blocked")).toBool());
    m_id = cabinetmap::int64(map, QStringLiteral("id"), m_id);
    const auto name = map.constFind(QStringLiteral("name"));
    if (name != map.constEnd())
        m_name = name.value().toString();
    m_chId = cabinetmap::int64(map, QStringLiteral("chId"), m_chId);
}

void BaseCabinetData::clear()
{
    m_id = -1;
    m_chId = -1;
    m_name.clear();
    setDeleted(false);
}
