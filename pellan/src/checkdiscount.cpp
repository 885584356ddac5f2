/*
 * Keeps one discount or markup and turns it into money for an item total that already contains it.
 * A fixed amount comes back unchanged; a percentage has to be worked back from the total. The same
 * fields go to and from a variant map, where a missing direction is read as a discount.
 */
#include "checkdiscount.h"

#include "checkmoney_p.h"

namespace pellan {

CheckDiscount::CheckDiscount()
    : m_isDiscount(true)
    , m_percent(false)
    , m_value()
    , m_type(0)
{
}

brass::FixNumber CheckDiscount::maxPercent()
{
    return brass::FixNumber(100, qint64(9999));
}

brass::FixNumber CheckDiscount::amountFor(const brass::FixNumber &total) const
{
    if (!m_percent)
        return m_value;
    brass::FixNumber result = money::zero();
    if (m_value.value() <= 0)
        return result;
    if (m_isDiscount && m_value > maxPercent())
        return result;
    const double d = m_value.toDouble() / 100.0;
    const double t = total.toDouble();
    // The percentage applies to the price before the change, t / (1 - d) or t / (1 + d): 90.00
    // left after 10 % off gives 90 * 0.1 / 0.9 = 10.00, and 110.00 after a 10 % markup gives 110 *
    // 0.1 / 1.1 = 10.00.
    result.setDouble(m_isDiscount ? t * d / (1.0 - d) : t * d / (1.0 + d));
    return result;
}

bool CheckDiscount::operator==(const CheckDiscount &other) const
{
    return m_isDiscount == other.m_isDiscount && m_percent == other.m_percent
           && m_value == other.m_value && m_name == other.m_name && m_type == other.m_type;
}

void CheckDiscount::setMap(const QVariantMap &map)
{
    m_isDiscount = map.contains(QStringLiteral("discount"))
                       ? map.value(QStringLiteral("discount")).toBool()
                       : true;
    m_value.setMap(map.value(QStringLiteral("val")).toMap());
    m_percent = map.value(QStringLiteral("percent")).toBool();
    m_name = map.value(QStringLiteral("name")).toString();
    m_type = static_cast<quint8>(map.value(QStringLiteral("tp")).toUInt() & 0xFF);
}

QVariantMap CheckDiscount::toMap() const
{
    return {{QStringLiteral("discount"), m_isDiscount},
            {QStringLiteral("percent"), m_percent},
            {QStringLiteral("val"), m_value.toMap()},
            {QStringLiteral("name"), m_name},
            {QStringLiteral("tp"), static_cast<int>(m_type)}};
}

} // namespace pellan
