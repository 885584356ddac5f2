/*
 * Converts legal entities, hardware models and client terminals to and from QVariantMap, resets
 * them and compares them. The toMap, setMap and clear methods run the BaseCabinetData version
 * first and then handle the record's own fields, and operator== starts from baseEquals. A new
 * field has to be added to all four methods of its record, or it drops out of the map form,
 * outlives clear or goes unnoticed in comparisons.
 */
#include "records/cabinetrecords.h"

using cabinetmap::int64;

QVariantMap JuristicData::toMap() const
{
    QVariantMap map = BaseCabinetData::toMap();
    map.insert(QStringLiteral("idCabinet"), m_idCabinet);
    map.insert(QStringLiteral("idKind"), m_idKind);
    map.insert(QStringLiteral("email"), m_email);
    map.insert(QStringLiteral("inn"), m_inn);
    map.insert(QStringLiteral("phone"), m_phone);
    return map;
}

void JuristicData::setMap(const QVariantMap& map)
{
    BaseCabinetData::setMap(map);
    m_idCabinet = int64(map, QStringLiteral("idCabinet"), m_idCabinet);
    m_idKind = int64(map, QStringLiteral("idKind"), m_idKind);
    // The texts are replaced, not merged: a map that holds only "idKind" leaves e-mail, INN and
    // phone empty.
    m_email = map.value(QStringLiteral("email")).toString();
    m_inn = map.value(QStringLiteral("inn")).toString();
    m_phone = map.value(QStringLiteral("phone")).toString();
}

void JuristicData::clear()
{
    BaseCabinetData::clear();
    m_idCabinet = -1;
    m_idKind = -1;
    m_inn.clear();
    m_phone.clear();
    m_email.clear();
}

bool JuristicData::operator==(const JuristicData& other) const
{
    return baseEquals(other) && m_idCabinet == other.m_idCabinet && m_idKind == other.m_idKind
        && m_inn == other.m_inn && m_phone == other.m_phone && m_email == other.m_email;
}

QVariantMap CbHwData::toMap() const
{
    QVariantMap map = BaseCabinetData::toMap();
    map.insert(QStringLiteral("idHardwareType"), m_idHardwareType);
    // The model code goes out as text, so 12 becomes "12"; setMap reads it with toInt, which takes
    // a number or its text form.
    map.insert(QStringLiteral("officialModel"), QString::number(m_officialModel));
    map.insert(QStringLiteral("officialName"), m_officialName);
    map.insert(QStringLiteral("officialVersion"), m_officialVersion);
    return map;
}

void CbHwData::setMap(const QVariantMap& map)
{
    BaseCabinetData::setMap(map);
    m_idHardwareType = int64(map, QStringLiteral("idHardwareType"), m_idHardwareType);
    // A missing key keeps the current model code, while a value that is present but not numeric
    // turns it into 0, not -1.
    const auto model = map.constFind(QStringLiteral("officialModel"));
    if (model != map.constEnd())
        m_officialModel = model.value().toInt();
    m_officialName = map.value(QStringLiteral("officialName")).toString();
    m_officialVersion = map.value(QStringLiteral("officialVersion")).toString();
}

void CbHwData::clear()
{
    BaseCabinetData::clear();
    m_idHardwareType = -1;
    m_officialModel = -1;
    m_officialName.clear();
    m_officialVersion.clear();
}

bool CbHwData::operator==(const CbHwData& other) const
{
    return baseEquals(other) && m_idHardwareType == other.m_idHardwareType
        && m_officialModel == other.m_officialModel && m_officialName == other.m_officialName
        && m_officialVersion == other.m_officialVersion;
}

QVariantMap ClientsData::toMap() const
{
    QVariantMap map = BaseCabinetData::toMap();
    // This has to follow the base call, which builds the map; the common name then travels under
    // "serialNo" alone.
    map.remove(QStringLiteral("name"));
    map.insert(QStringLiteral("idCabinet"), m_idCabinet);
    map.insert(QStringLiteral("idHardware"), m_idHardware);
    map.insert(QStringLiteral("guidHardware"), m_guidHardware);
    map.insert(QStringLiteral("serialNo"), name());
    return map;
}

void ClientsData::setMap(const QVariantMap& map)
{
    BaseCabinetData::setMap(map);
    m_idCabinet = int64(map, QStringLiteral("idCabinet"), m_idCabinet);
    m_idHardware = int64(map, QStringLiteral("idHardware"), m_idHardware);
    m_guidHardware = map.value(QStringLiteral("guidHardware")).toString();
    // Set after the base has read the map, so "serialNo" decides the name whatever stood under
    // "name"; without that key the name is set to an empty text.
    setName(map.value(QStringLiteral("serialNo")).toString());
}

void ClientsData::clear()
{
    // The serial number lives in the base as the common name, so no line below resets it.
    BaseCabinetData::clear();
    m_idCabinet = -1;
    m_idHardware = -1;
    m_guidHardware.clear();
}

bool ClientsData::operator==(const ClientsData& other) const
{
    return baseEquals(other) && m_idCabinet == other.m_idCabinet && m_idHardware == other.m_idHardware
        && m_guidHardware == other.m_guidHardware;
}
