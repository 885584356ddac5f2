/*
 * Reads and writes a cashier's name and INN as a small map and builds a list of cashiers from the
 * "cashiers" entry.
 */
#include "records/cashier.h"

#include <QVariantList>


Cashier::Cashier()
    : m_inn(QLatin1String(NO_INN))
{
}

Cashier::Cashier(const QVariantMap& map)
    : Cashier()
{
    // The INN preset by the default constructor does not outlast this call: a map without "inn"
    // leaves it empty, not twelve zeros.
    setMap(map);
}

Cashier::Cashier(const QString& name, const QString& inn)
    : m_name(name)
    , m_inn(inn)
{
}

void Cashier::setMap(const QVariantMap& map)
{
    m_name = map.value(QStringLiteral("nm")).toString();
    m_inn = map.value(QStringLiteral("inn")).toString();
}

QVariantMap Cashier::toMap() const
{
    QVariantMap map;
    if (!m_name.isEmpty())
        map.insert(QStringLiteral("nm"), m_name);
    if (!m_inn.isEmpty())
        map.insert(QStringLiteral("inn"), m_inn);
    return map;
}

QList<Cashier> cashiersFromMap(const QVariantMap& map)
{
    QList<Cashier> result;
    if (!map.contains(QStringLiteral("cashiers")))
        return result;
    const QVariantList list = map.value(QStringLiteral("cashiers")).toList();
    // An item that is not a map reads as an empty one and still adds a cashier, for which isValid
    // is false.
    for (const QVariant& item : list)
        result << Cashier(item.toMap());
    return result;
}
