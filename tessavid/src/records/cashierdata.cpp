/*
 * Keeps a cashier's cabinet record in map form, hashes passwords, and turns the record into the
 * Cashier used on documents. Passwords are held only as hashes: setPassword hashes plain text,
 * whereas setMap takes the hash as it comes. The conversion in toCashier fits job title and name
 * into a fixed length, shortening the title before the name.
 */
#include "records/cashierdata.h"

#include <QCryptographicHash>

namespace {
const int MAX_NAME = 64;
} // namespace

QVariantMap CashierData::toMap() const
{
    QVariantMap map = BaseCabinetData::toMap();
    map.insert(QStringLiteral("idCabinet"), m_idCabinet);
    map.insert(QStringLiteral("inn"), m_inn);
    map.insert(QStringLiteral("job"), m_job);
    map.insert(QStringLiteral("phone"), m_phone);
    map.insert(QStringLiteral("pwd_hashMD5"), m_passwordHash);
    return map;
}

void CashierData::setMap(const QVariantMap& map)
{
    BaseCabinetData::setMap(map);
    m_idCabinet = cabinetmap::int64(map, QStringLiteral("idCabinet"), m_idCabinet);
    m_inn = map.value(QStringLiteral("inn")).toString();
    m_job = map.value(QStringLiteral("job")).toString();
    m_phone = map.value(QStringLiteral("phone")).toString();
    m_passwordHash = map.value(QStringLiteral("pwd_hashMD5")).toString();
}

void CashierData::clear()
{
    BaseCabinetData::clear();
    m_idCabinet = -1;
    m_inn.clear();
    m_job.clear();
    m_phone.clear();
    m_passwordHash.clear();
}

QString CashierData::hashPassword(const QString& password)
{
    return QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex());
}

void CashierData::setPassword(const QString& password)
{
    m_passwordHash = hashPassword(password);
}

Cashier CashierData::toCashier() const
{
    Cashier cashier;
    // A blank INN leaves the twelve zeros that the default Cashier constructor has set.
    if (!m_inn.trimmed().isEmpty())
        cashier.setInn(m_inn);
    const QString job = m_job.trimmed();
    const QString name = this->name().trimmed();
    const int nameLength = name.size();
    if (job.isEmpty()) {
        cashier.setName(this->name().left(MAX_NAME));
        return cashier;
    }
    // One of the 64 characters is reserved for the space between title and name. A title of 10 and
    // a name of 53 just fit; with a name of 54 the title is cut to 63 - 54 = 9.
    if (nameLength + job.size() > MAX_NAME - 1) {
        // A name of 59 still leaves 4 characters for the title; from 60 on the name stands alone.
        if (nameLength > MAX_NAME - 5)
            cashier.setName(name.left(MAX_NAME));
        else
            cashier.setName(QStringLiteral("%1 %2").arg(m_job.left(MAX_NAME - 1 - nameLength), name));
        return cashier;
    }
    // The two-argument arg below fills both places in one pass, so a "%2" inside a job title stays
    // plain text.
    if (job == QStringLiteral("КАССИР") || job == QStringLiteral("Кассир") || job == QStringLiteral("кассир"))
        cashier.setName(name);
    else
        cashier.setName(QStringLiteral("%1 %2").arg(job, name));
    return cashier;
}

bool CashierData::operator==(const CashierData& other) const
{
    return baseEquals(other) && m_idCabinet == other.m_idCabinet && m_inn == other.m_inn && m_job == other.m_job
        && m_phone == other.m_phone && m_passwordHash == other.m_passwordHash;
}
