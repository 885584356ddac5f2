/*
 * Links a VAT rate to its caption, its value and the amount tags of receipts, shift reports and
 * correction reports, and computes the amount for an item total. The lookups read RATE_TABLE
 * through row, which answers an invalid rate with the empty row 0. The property methods pick a tag
 * and leave the rest to makeProperty. A new rate needs a table row at its enum position and a case
 * in the amount switch.
 */
#include "tax.h"

#include "fiscaldocpropertytemplateloader.h"

namespace pellan {

namespace {

struct RateRow {
    quint16 receiptTag;
    quint16 reportsTag;
    quint16 correctionTag;
    // Hundredths of a percent, so 2000 is 20%; 20/120 carries the same value as 20%.
    int rateValue;
    const char *caption;
};

// Indexed by TaxRate; row 0 stands for every invalid rate.
const RateRow RATE_TABLE[] = {
    {TagNone, TagNone, TagNone, 0, ""},
    {1102, 1139, 1151, 2000, "НДС 20%"},
    {1103, 1140, 1152, 1000, "НДС 10%"},
    {1106, 1141, 1153, 2000, "НДС 20/120"},
    {1107, 1142, 1154, 1000, "НДС 10/110"},
    {1104, 1143, 1155, 0, "НДС 0%"},
    {1105, 1183, 1184, 0, ""},
};

// setRate stores a rate unchecked, so this range test keeps a bad one from indexing past the
// table.
const RateRow &row(TaxRate rate)
{
    return rate >= Rate20 && rate <= RateWithoutVat ? RATE_TABLE[rate] : RATE_TABLE[0];
}

} // namespace

Tax::Tax(TaxRate rate)
    : m_rate(rate <= RateWithoutVat ? rate : RateNone)
{
}

Tax::Tax(PropertyTag tag)
    : m_rate(RateNone)
{
    // Row 0 is skipped because it holds TagNone. Tag 1152 matches the correction tag of row 2 and
    // gives Rate10; an unlisted tag leaves RateNone.
    for (quint8 r = Rate20; r <= RateWithoutVat; ++r) {
        const RateRow &entry = RATE_TABLE[r];
        if (tag == entry.receiptTag || tag == entry.reportsTag || tag == entry.correctionTag) {
            m_rate = static_cast<TaxRate>(r);
            break;
        }
    }
}

Tax::operator bool() const
{
    return m_rate >= Rate20 && m_rate <= RateWithoutVat;
}

bool Tax::operator==(const Tax &other) const
{
    // RateNone does not equal even itself, so operator!= is true for two taxes without a rate.
    return m_rate == other.m_rate && m_rate != RateNone;
}

QString Tax::caption() const
{
    return QString::fromUtf8(row(m_rate).caption);
}

int Tax::rateValue() const
{
    return row(m_rate).rateValue;
}

PropertyTag Tax::receiptTag() const
{
    return static_cast<PropertyTag>(row(m_rate).receiptTag);
}

PropertyTag Tax::reportsTag() const
{
    return static_cast<PropertyTag>(row(m_rate).reportsTag);
}

PropertyTag Tax::correctionReportsTag() const
{
    return static_cast<PropertyTag>(row(m_rate).correctionTag);
}

PFiscalDocPropertyBase Tax::receiptProperty(brass::FixNumber *sum) const
{
    return makeProperty(receiptTag(), sum);
}

PFiscalDocPropertyBase Tax::reportsProperty(brass::FixNumber *sum) const
{
    return makeProperty(reportsTag(), sum);
}

PFiscalDocPropertyBase Tax::correctionReportsProperty(brass::FixNumber *sum) const
{
    return makeProperty(correctionReportsTag(), sum);
}

PFiscalDocPropertyBase Tax::makeProperty(PropertyTag tag, brass::FixNumber *sum) const
{
    // Stops before the loader is asked for TagNone.
    if (!*this)
        return PFiscalDocPropertyBase();
    FiscalDocPropertyTemplateLoader loader;
    PFiscalDocPropertyBase property = loader[tag];
    if (property && sum)
        property->setValue(QVariant(static_cast<qlonglong>(sum->value())));
    return property;
}

brass::FixNumber Tax::operator()(const brass::FixNumber &total) const
{
    brass::FixNumber result(100, qint64(0));
    // Comes before the switch, so a zero total gives zero even without a valid rate.
    if (total.value() == 0)
        return result;
    if (total.value() < 0) {
        // A raw value of -1 marks failure, for a negative total here and for an invalid rate
        // below. Callers must test for it before adding amounts up.
        result.setValue(-1);
        return result;
    }
    const double x = total.toDouble();
    switch (m_rate) {
    case Rate20:
        // Takes the tax out of a total that already includes it: 120.00 gives 20.00.
        result.setDouble(x * (1.0 - 1.0 / 1.2));
        break;
    case Rate10:
        result.setDouble(x * (1.0 - 1.0 / 1.1));
        break;
    case Rate20_120:
        // Mathematically the same share as for Rate20, so 120.00 again gives 20.00.
        result.setDouble(x * 20.0 / 120.0);
        break;
    case Rate10_110:
        result.setDouble(x * 10.0 / 110.0);
        break;
    case Rate0:
    case RateWithoutVat:
        // Nothing is split off for these two rates: the whole total is the amount, so 50.00 gives
        // 50.00.
        result = total;
        break;
    default:
        result.setValue(-1);
        break;
    }
    return result;
}

} // namespace pellan
