/*
 * Converts a fiscal data operator's record to and from its map form, with defaults for the port
 * and the receipt-check address. The three-argument constructor sets only INN, host and port and
 * leaves the rest at those defaults.
 */
#include "records/ofddata.h"

const QString OfdData::DEFAULT_CHECKS_URL = QStringLiteral("https://checks.ofd.invalid/");

OfdData::OfdData() = default;

OfdData::OfdData(const QVariantMap& map)
{
    setMap(map);
}

OfdData::OfdData(const QString& inn, const QString& host, quint16 port)
    : m_inn(inn.trimmed())
    , m_host(host)
    , m_port(port)
{
}

QVariantMap OfdData::toMap() const
{
    QVariantMap map = BaseCabinetData::toMap();
    map.insert(QStringLiteral("inn"), m_inn);
    map.insert(QStringLiteral("shortName"), m_shortName);
    map.insert(QStringLiteral("host"), m_host);
    map.insert(QStringLiteral("port"), int(m_port));
    map.insert(QStringLiteral("checksUrl"), m_checksUrl);
    return map;
}

void OfdData::setMap(const QVariantMap& map)
{
    BaseCabinetData::setMap(map);
    m_inn = map.value(QStringLiteral("inn")).toString();
    m_shortName = map.value(QStringLiteral("shortName")).toString();
    m_host = map.value(QStringLiteral("host")).toString();
    // Only the low 16 bits are kept, so 65537 becomes 1; a missing or non-numeric port becomes 0.
    m_port = static_cast<quint16>(map.value(QStringLiteral("port")).toULongLong() & 0xFFFF);
    // A map without "checksUrl" empties the address; the default comes back only through clear or
    // a new record.
    m_checksUrl = map.value(QStringLiteral("checksUrl")).toString();
}

void OfdData::clear()
{
    BaseCabinetData::clear();
    m_inn.clear();
    m_shortName.clear();
    m_host.clear();
    m_port = 0;
    m_checksUrl = DEFAULT_CHECKS_URL;
}

bool OfdData::operator==(const OfdData& other) const
{
    return baseEquals(other) && m_inn == other.m_inn && m_shortName == other.m_shortName && m_host == other.m_host
        && m_port == other.m_port && m_checksUrl == other.m_checksUrl;
}
