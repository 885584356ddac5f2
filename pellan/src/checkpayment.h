#pragma once

#include "pellan_global.h"
#include "checktypes.h"
#include "numbers/fixnumber.h"

#include <QVariantMap>

namespace pellan {

/// One payment of a receipt: a money kind and the amount paid in it.
class PELLAN_EXPORT CheckPayment
{
public:
    CheckPayment();
    CheckPayment(MoneyType moneyType, const brass::FixNumber &sum);
    CheckPayment(const CheckPayment &other) = default;
    CheckPayment(CheckPayment &&other) = default;
    CheckPayment &operator=(const CheckPayment &other) = default;
    CheckPayment &operator=(CheckPayment &&other) = default;
    ~CheckPayment() = default;

    /// The stored kind when it is 0-5, otherwise MoneyInvalid.
    MoneyType moneyType() const;
    void setMoneyType(MoneyType moneyType);
    void setMoneyType(quint8 moneyType);

    brass::FixNumber sum() const { return m_sum; }
    void setSum(const brass::FixNumber &sum) { m_sum = sum; }
    void addSum(const brass::FixNumber &sum) { m_sum += sum; }

    bool operator==(const CheckPayment &other) const;
    bool operator!=(const CheckPayment &other) const { return !(*this == other); }

    /// {"type": money type, "sum": {"rm", "value"}}.
    void setMap(const QVariantMap &map);
    QVariantMap toMap() const;

private:
    quint8 m_moneyType;
    brass::FixNumber m_sum;
};

} // namespace pellan
