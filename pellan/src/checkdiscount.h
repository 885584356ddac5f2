#pragma once

#include "pellan_global.h"
#include "numbers/fixnumber.h"

#include <QString>
#include <QVariantMap>

namespace pellan {

/// A discount or markup, given as an amount of money or as a percentage.
class PELLAN_EXPORT CheckDiscount
{
public:
    CheckDiscount();
    CheckDiscount(const CheckDiscount &other) = default;
    CheckDiscount(CheckDiscount &&other) = default;
    CheckDiscount &operator=(const CheckDiscount &other) = default;
    CheckDiscount &operator=(CheckDiscount &&other) = default;
    ~CheckDiscount() = default;

    /// Largest percentage that can be converted to an amount; a larger one
    /// (100 % and more would divide by zero or go negative) counts as none.
    static brass::FixNumber maxPercent();

    bool isDiscount() const { return m_isDiscount; }
    void setIsDiscount(bool isDiscount) { m_isDiscount = isDiscount; }
    bool percent() const { return m_percent; }
    void setPercent(bool percent) { m_percent = percent; }
    brass::FixNumber value() const { return m_value; }
    void setValue(const brass::FixNumber &value) { m_value = value; }
    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }
    quint8 type() const { return m_type; }
    void setType(const quint8 &type) { m_type = type; }

    /// The value is above zero.
    bool isValid() const { return m_value.value() > 0; }

    /// The amount taken off (discount) or added (markup) for an item whose
    /// total already includes it; zero when it cannot be worked out.
    brass::FixNumber amountFor(const brass::FixNumber &total) const;

    bool operator==(const CheckDiscount &other) const;
    bool operator!=(const CheckDiscount &other) const { return !(*this == other); }

    /// {"discount", "percent", "val": {"rm", "value"}, "name", "tp"}.
    void setMap(const QVariantMap &map);
    QVariantMap toMap() const;

private:
    bool m_isDiscount;
    bool m_percent;
    brass::FixNumber m_value;
    QString m_name;
    quint8 m_type;
};

} // namespace pellan
