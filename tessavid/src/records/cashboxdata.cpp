/*
 * Maps a cash register to and from its cabinet form, in which the serial number replaces the
 * common name and the hardware model and time zone are reduced to their ids. Optional values are
 * left out of the map when unset, and setMap treats absent keys differently from field to field.
 * Reading also accepts a full nested hardware record, which writing does not produce.
 */
#include "records/cashboxdata.h"

namespace {
// Hours and minutes without a separator: 23:05 is written as "2305" and read back by the same
// pattern.
const QString TIME_FORMAT = QStringLiteral("hhmm");
} // namespace

QVariantMap CashboxData::toMap() const
{
    QVariantMap map = BaseCabinetData::toMap();
    map.remove(QStringLiteral("name"));
    map.insert(QStringLiteral("blocked"), isBlocked());
    map.insert(QStringLiteral("serialNo"), name());
    // Only the exported INN is trimmed; the member keeps its blanks, and an INN of blanks alone is
    // left out.
    const QString inn = m_inn.trimmed();
    if (!inn.isEmpty())
        map.insert(QStringLiteral("inn"), inn);
    if (m_idCabinet > 0)
        map.insert(QStringLiteral("idCabinet"), m_idCabinet);
    map.insert(QStringLiteral("idHardware"), m_hardware.id());
    if (m_timezone.id() > 0)
        map.insert(QStringLiteral("idTimezone"), m_timezone.id());
    if (m_autoCloseCicleAt.isValid())
        map.insert(QStringLiteral("autoCloseCicleAt"), m_autoCloseCicleAt.toString(TIME_FORMAT));
    if (m_lastRegDt.isValid())
        map.insert(QStringLiteral("lastRegDt"), m_lastRegDt.toString(Qt::ISODate));
    return map;
}

void CashboxData::setMap(const QVariantMap& map)
{
    BaseCabinetData::setMap(map);
    m_idCabinet = cabinetmap::int64(map, QStringLiteral("idCabinet"), m_idCabinet);
    const auto hardwareId = map.constFind(QStringLiteral("idHardware"));
    if (hardwareId != map.constEnd())
        m_hardware.setId(hardwareId.value().toLongLong());
    // Read after "idHardware", so the nested record is applied on top of the id just set. Unlike
    // setHardwareId, neither step clears the hardware record first.
    const auto hardware = map.constFind(QStringLiteral("hardware"));
    if (hardware != map.constEnd())
        m_hardware.setMap(hardware.value().toMap());
    const auto timezone = map.constFind(QStringLiteral("idTimezone"));
    if (timezone != map.constEnd())
        m_timezone.setId(timezone.value().toLongLong());
    m_inn = map.value(QStringLiteral("inn")).toString();
    setName(map.value(QStringLiteral("serialNo")).toString());
    // A missing key keeps the earlier closing time, while unreadable text gives an invalid time,
    // which toMap then omits.
    const auto closeAt = map.constFind(QStringLiteral("autoCloseCicleAt"));
    if (closeAt != map.constEnd())
        m_autoCloseCicleAt = QTime::fromString(closeAt.value().toString(), TIME_FORMAT);
    m_lastRegDt = QDate::fromString(map.value(QStringLiteral("lastRegDt")).toString(), Qt::ISODate);
}

void CashboxData::clear()
{
    BaseCabinetData::clear();
    m_idCabinet = -1;
    m_hardware.clear();
    m_inn.clear();
    m_timezone.clear();
    m_autoCloseCicleAt = QTime();
    m_lastRegDt = QDate();
}

bool CashboxData::operator==(const CashboxData& other) const
{
    return baseEquals(other) && m_idCabinet == other.m_idCabinet && m_hardware == other.m_hardware
        && m_inn == other.m_inn && m_timezone == other.m_timezone && m_autoCloseCicleAt == other.m_autoCloseCicleAt
        && m_lastRegDt == other.m_lastRegDt;
}
