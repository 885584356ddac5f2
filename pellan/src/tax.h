#pragma once

#include "pellan_global.h"
#include "fiscaldocpropertybase.h"
#include "numbers/fixnumber.h"

namespace pellan {

/// VAT rate of an item line.
enum TaxRate : quint8 {
    RateNone = 0,
    Rate20 = 1,
    Rate10 = 2,
    Rate20_120 = 3,
    Rate10_110 = 4,
    Rate0 = 5,
    RateWithoutVat = 6
};

/// VAT rate with its captions, amount tags and amount computation.
class PELLAN_EXPORT Tax
{
public:
    Tax(TaxRate rate = RateNone);
    /// The rate whose receipt, shift report or correction report tag is `tag`.
    explicit Tax(PropertyTag tag);
    Tax(const Tax &other) = default;
    Tax(Tax &&other) = default;
    Tax &operator=(const Tax &other) = default;
    Tax &operator=(Tax &&other) = default;
    ~Tax() = default;

    TaxRate rate() const { return m_rate; }
    void setRate(const TaxRate &rate) { m_rate = rate; }

    /// True for the rates 1-6.
    explicit operator bool() const;
    /// Equal valid rates; two invalid rates are never equal.
    bool operator==(const Tax &other) const;
    bool operator!=(const Tax &other) const { return !(*this == other); }

    QString caption() const;
    /// The rate in hundredths of a percent.
    int rateValue() const;

    PropertyTag receiptTag() const;
    PropertyTag reportsTag() const;
    PropertyTag correctionReportsTag() const;

    /// A property of the receipt amount tag, with the raw value of `sum` when given.
    PFiscalDocPropertyBase receiptProperty(brass::FixNumber *sum) const;
    /// The same for the shift report amount tag.
    PFiscalDocPropertyBase reportsProperty(brass::FixNumber *sum) const;
    /// The same for the correction report amount tag.
    PFiscalDocPropertyBase correctionReportsProperty(brass::FixNumber *sum) const;

    /// The amount of this rate contained in an item total (two decimals).
    brass::FixNumber operator()(const brass::FixNumber &total) const;

private:
    PFiscalDocPropertyBase makeProperty(PropertyTag tag, brass::FixNumber *sum) const;

    TaxRate m_rate;
};

} // namespace pellan
