#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

// On whose behalf a register operation runs: the cashier's name as it goes
// into documents and the cashier's INN (twelve zeros: no INN). A cashier is
// valid when it has a name.
class Cashier
{
public:
    // The INN of a cashier without one (usable during static initialisation).
    static constexpr char NO_INN[] = "000000000000";

    Cashier();
    explicit Cashier(const QVariantMap& map);
    Cashier(const QString& name, const QString& inn);

    bool operator==(const Cashier& other) const { return m_name == other.m_name && m_inn == other.m_inn; }
    bool operator!=(const Cashier& other) const { return !(*this == other); }
    void swap(Cashier& other) noexcept
    {
        m_name.swap(other.m_name);
        m_inn.swap(other.m_inn);
    }

    bool isValid() const { return !m_name.isEmpty(); }
    QString name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }
    QString inn() const { return m_inn; }
    void setInn(const QString& inn) { m_inn = inn; }

    // Map form {"nm", "inn"}; a missing key reads as an empty text.
    void setMap(const QVariantMap& map);
    // Only the non-empty members.
    QVariantMap toMap() const;

private:
    QString m_name;
    QString m_inn;
};

// The cashiers listed under "cashiers" of the map, in list order.
QList<Cashier> cashiersFromMap(const QVariantMap& map);

Q_DECLARE_METATYPE(Cashier)
