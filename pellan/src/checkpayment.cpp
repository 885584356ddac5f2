#include "checkpayment.h"

namespace pellan {

CheckPayment::CheckPayment()
    : m_moneyType(MoneyCash)
    , m_sum(100, qint64(0))
{
}

CheckPayment::CheckPayment(MoneyType moneyType, const brass::FixNumber &sum)
    : m_moneyType(moneyType)
    , m_sum(sum)
{
}

MoneyType CheckPayment::moneyType() const
{
    return m_moneyType <= MoneyCounterProvision ? static_cast<MoneyType>(m_moneyType)
                                                : MoneyInvalid;
}

void CheckPayment::setMoneyType(MoneyType moneyType)
{
    m_moneyType = moneyType;
}

void CheckPayment::setMoneyType(quint8 moneyType)
{
    m_moneyType = moneyType;
}

bool CheckPayment::operator==(const CheckPayment &other) const
{
    return m_moneyType == other.m_moneyType && m_sum == other.m_sum;
}

void CheckPayment::setMap(const QVariantMap &map)
{
    m_moneyType = static_cast<quint8>(map.value(QStringLiteral("type")).toUInt() & 0xFF);
    m_sum.setMap(map.value(QStringLiteral("sum")).toMap());
}

QVariantMap CheckPayment::toMap() const
{
    return {{QStringLiteral("type"), static_cast<int>(m_moneyType)},
            {QStringLiteral("sum"), m_sum.toMap()}};
}

} // namespace pellan
