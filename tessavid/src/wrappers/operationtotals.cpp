/*
 * Holds the totals of one receipt kind, converts them to and from a fixed-size big-endian record,
 * and copies them into tagged document properties. The kind decides the record layout, so it has
 * to be set before fromBinary or toBinary is called. Amounts pass through setAmount or
 * amountFromBinary, which keep them in hundredths so that their raw values can be stored and
 * reported directly. fillComplexProperty runs fillProperty over its children and keeps those that
 * yield a value.
 */
#include "wrappers/operationtotals.h"

#include "fiscaldoccomplexproperty.h"
#include "fiscaldocpropertybase.h"

#include <QtEndian>

namespace {

constexpr qint64 AMOUNT_MASK = (qint64(1) << 40) - 1;

// Amounts stored for correction kinds, in their stored order.
const OperationTotals::Amount CORRECTION_AMOUNTS[] = {
    OperationTotals::TotalSum, OperationTotals::CashSum, OperationTotals::ElectronicSum,
    OperationTotals::PrepaymentSum, OperationTotals::PostpaymentSum, OperationTotals::CounterProvisionSum,
    OperationTotals::GrossTotal, OperationTotals::Vat20Sum, OperationTotals::Vat10Sum,
    OperationTotals::Vat20of120Sum, OperationTotals::Vat10of110Sum, OperationTotals::Vat0Turnover,
    OperationTotals::NoVatTurnover
};

brass::FixNumber money(qint64 raw = 0)
{
    return brass::FixNumber(100, raw);
}

void appendU16(QByteArray& out, quint16 value)
{
    char bytes[2];
    qToBigEndian<quint16>(value, bytes);
    out.append(bytes, 2);
}

// A field of 0xFFFF counts as blank and gives 0, so the highest count that can be read back is
// 65534.
quint16 readCounter(const char* bytes)
{
    const quint16 value = qFromBigEndian<quint16>(bytes);
    return value == 0xFFFF ? 0 : value;
}

} // namespace

// Gives each amount the multiplier 100 from the start, as amountToBinary writes raw values without
// looking at their scale.
OperationTotals::OperationTotals()
{
    for (auto& a : m_amounts)
        a = money();
}

// Compares all amounts, including the four that a correction record does not store.
bool OperationTotals::operator==(const OperationTotals& other) const
{
    if (m_type != other.m_type || m_selfCorrections != other.m_selfCorrections
        || m_orderCorrections != other.m_orderCorrections || m_checks != other.m_checks)
        return false;
    for (int i = 0; i < AmountCount; ++i)
        if (m_amounts[i] != other.m_amounts[i])
            return false;
    return true;
}

int OperationTotals::slotIndex() const
{
    // Indexed by kind minus 1: kinds 1, 2, 4, 5 give slots 0 to 3, while 7 and 9 restart at 0 and
    // 1. Kind 5, for example, reads entry 4 and gives 3.
    static const int slotOfKind[] = { 0, 1, -1, 2, 3, -1, 0, -1, 1 };
    if (m_type < 1 || m_type > 9)
        return -1;
    return slotOfKind[m_type - 1];
}

void OperationTotals::setAmount(Amount which, const brass::FixNumber& value)
{
    m_amounts[which] = value.realMultiplier() == 100 ? value : value.round(100);
}

void OperationTotals::addAmount(Amount which, const brass::FixNumber& value)
{
    // A value with multiplier 0 leaves the total as it was.
    if (value.realMultiplier() == 0)
        return;
    setAmount(which, m_amounts[which] + (value.realMultiplier() == 100 ? value : value.round(100)));
}

quint16 OperationTotals::count() const
{
    // The sum of both counters is cut to 16 bits, so it wraps above 65535.
    return isCorrection() ? static_cast<quint16>(m_selfCorrections + m_orderCorrections) : m_checks;
}

void OperationTotals::setCount(quint16 n)
{
    // For a correction the call does nothing, because one number cannot be split between the two
    // counters.
    if (!isCorrection())
        m_checks = n;
}

QByteArray OperationTotals::toBinary() const
{
    QByteArray out;
    if (isCorrection()) {
        for (Amount a : CORRECTION_AMOUNTS)
            out.append(amountToBinary(m_amounts[a]));
    } else {
        // The array is written in enum order, so that order is the stored layout.
        for (const auto& a : m_amounts)
            out.append(amountToBinary(a));
    }
    appendU16(out, m_selfCorrections);
    appendU16(out, m_orderCorrections);
    if (!isCorrection())
        appendU16(out, m_checks);
    return out;
}

bool OperationTotals::fromBinary(const QByteArray& data)
{
    // A wrong length is refused before any member changes, so the old totals survive a failed
    // call.
    if (data.size() != recordSize())
        return false;
    int offset = 0;
    if (isCorrection()) {
        // Clears the four amounts that the shorter record lacks; otherwise values from earlier use
        // would remain.
        for (auto& a : m_amounts)
            a = money();
        for (Amount a : CORRECTION_AMOUNTS) {
            m_amounts[a] = amountFromBinary(data.mid(offset, AMOUNT_SIZE));
            offset += AMOUNT_SIZE;
        }
    } else {
        for (auto& a : m_amounts) {
            a = amountFromBinary(data.mid(offset, AMOUNT_SIZE));
            offset += AMOUNT_SIZE;
        }
    }
    // The counters follow the amounts, at offset 65 for corrections and 85 for other kinds.
    const char* p = data.constData() + offset;
    m_selfCorrections = readCounter(p);
    m_orderCorrections = readCounter(p + 2);
    m_checks = isCorrection() ? 0 : readCounter(p + 4);
    return true;
}

QByteArray OperationTotals::amountToBinary(const brass::FixNumber& amount)
{
    char bytes[8];
    qToBigEndian<qint64>(amount.value(), bytes);
    // Skips the top three of eight big-endian bytes. A raw 12345 (123.45) becomes 00 00 00 30 39;
    // bits above the low 40 are dropped.
    return QByteArray(bytes + 3, AMOUNT_SIZE);
}

brass::FixNumber OperationTotals::amountFromBinary(const QByteArray& data)
{
    // Five 0xFF bytes mean a blank field and read as zero, as does data of the wrong length.
    if (data.size() != AMOUNT_SIZE || data.count(char(0xFF)) == AMOUNT_SIZE)
        return money();
    qint64 raw = 0;
    // The cast to quint8 stops a byte of 0x80 or more from being sign-extended and overwriting the
    // higher bits.
    for (char c : data)
        raw = (raw << 8) | static_cast<quint8>(c);
    return money(raw & AMOUNT_MASK);
}

QSharedPointer<pellan::FiscalDocPropertyBase> OperationTotals::fillProperty(
    const OperationTotals& totals, QSharedPointer<pellan::FiscalDocPropertyBase> property, bool keepZeros)
{
    if (!property)
        return property;
    const quint16 tag = property->tag();
    auto counter = [&](quint16 value) {
        // The value is set even when the property is then left out, so the caller's object changes
        // either way.
        property->setValue(QVariant(static_cast<uint>(value)));
        return (keepZeros || value != 0) ? property : QSharedPointer<pellan::FiscalDocPropertyBase>();
    };
    switch (tag) {
    case 1135: return counter(totals.count());
    case 1148: return counter(totals.selfCorrectionsCount());
    case 1149: return counter(totals.orderCorrectionsCount());
    default: break;
    }
    Amount which = AmountCount;
    switch (tag) {
    case 1201: which = TotalSum; break;
    case 1136: which = CashSum; break;
    case 1138: which = ElectronicSum; break;
    case 1218: which = PrepaymentSum; break;
    case 1219: which = PostpaymentSum; break;
    case 1220: which = CounterProvisionSum; break;
    case 3004: which = GrossTotal; break;
    case 1139: case 1151: which = Vat20Sum; break;
    case 1140: case 1152: which = Vat10Sum; break;
    case 1141: case 1153: which = Vat20of120Sum; break;
    case 1142: case 1154: which = Vat10of110Sum; break;
    case 1143: case 1155: which = Vat0Turnover; break;
    case 1183: case 1184: which = NoVatTurnover; break;
    // An unlisted tag is left out even when keepZeros is set.
    default: return QSharedPointer<pellan::FiscalDocPropertyBase>();
    }
    const qint64 raw = totals.amount(which).value();
    property->setValue(QVariant(raw));
    // Without keepZeros, negative amounts are dropped along with zeros.
    return (keepZeros || raw > 0) ? property : QSharedPointer<pellan::FiscalDocPropertyBase>();
}

QSharedPointer<pellan::FiscalDocPropertyBase> OperationTotals::fillComplexProperty(
    const OperationTotals& totals, QSharedPointer<pellan::FiscalDocPropertyBase> property, bool keepZeros)
{
    auto complex = property.dynamicCast<pellan::FiscalDocComplexProperty>();
    if (!complex)
        return property;
    QList<QSharedPointer<pellan::FiscalDocPropertyBase>> kept;
    for (const auto& item : complex->items()) {
        auto filled = fillProperty(totals, item, keepZeros);
        if (filled)
            kept.append(filled);
    }
    // With nothing kept, the whole structure is left out and its item list is not replaced.
    if (kept.isEmpty())
        return QSharedPointer<pellan::FiscalDocPropertyBase>();
    complex->setItems(kept);
    return property;
}
