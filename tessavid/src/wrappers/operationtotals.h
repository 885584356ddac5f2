/*
 * Declares the in-memory form of one kind's totals: an array of amounts indexed by an enum, plus
 * three counters. The named getters and setters are thin wrappers over that array, and the setters
 * go through setAmount so that the scale stays at hundredths. The kind selects between two record
 * layouts, and with them the size that fromBinary accepts and the meaning of count. The static
 * fill functions take a finished record and write its values into document properties.
 */
#pragma once

#include "numbers/fixnumber.h"

#include <QByteArray>
#include <QSharedPointer>
#include <QtGlobal>

namespace pellan {
// A forward declaration is enough here because the header only passes shared pointers to it; the
// source file includes the full type.
class FiscalDocPropertyBase;
}

// Running totals of one receipt kind in the current shift, as kept in the
// board EEPROM (kinds 1, 2, 4, 5 in 91-byte records, corrections 7 and 9 in
// 69-byte records; amounts are 5-byte big-endian hundredths).
class OperationTotals
{
public:
    // The order is also the storage order of the long record, so moving or inserting an entry
    // shifts the stored fields. An amount starts at its index times 5: CashSum at byte 10,
    // Vat20Sum at byte 55.
    enum Amount {
        TotalSum = 0,
        Sum1,
        CashSum,
        ElectronicSum,
        PrepaymentSum,
        PostpaymentSum,
        CounterProvisionSum,
        GrossTotal,
        DiscountsSum,
        IncreasesSum,
        Sum10,
        Vat20Sum,
        Vat10Sum,
        Vat20of120Sum,
        Vat10of110Sum,
        Vat0Turnover,
        NoVatTurnover,
        // Sizes the array, and serves fillProperty as the starting value before a tag is matched;
        // it is not a valid index.
        AmountCount
    };

    // 17 amounts of 5 bytes make 85, and three 2-byte counters bring it to 91.
    static constexpr int LONG_SIZE = 91;
    // 13 amounts of 5 bytes make 65, and two 2-byte counters bring it to 69. This must stay in
    // step with the list of correction amounts in the source file.
    static constexpr int CORRECTION_SIZE = 69;
    static constexpr int AMOUNT_SIZE = 5;

    OperationTotals();

    bool operator==(const OperationTotals& other) const;
    bool operator!=(const OperationTotals& other) const { return !(*this == other); }

    quint8 type() const { return m_type; }
    // Changes only the kind. Amounts and counters already held stay as they are, but count,
    // recordSize and the binary layout follow the new kind at once.
    void setType(quint8 type) { m_type = type; }
    // Every kind above 6 takes the correction layout, including 8, for which slotIndex gives -1.
    bool isCorrection() const { return m_type > 6; }
    // Position of the kind's record in its EEPROM register, -1 for none.
    int slotIndex() const;
    int recordSize() const { return isCorrection() ? CORRECTION_SIZE : LONG_SIZE; }

    // The index is not checked, so it must be below AmountCount. The reference points into this
    // object and shows later changes to it.
    const brass::FixNumber& amount(Amount which) const { return m_amounts[which]; }
    // Rounds a value of another scale to hundredths before storing it.
    void setAmount(Amount which, const brass::FixNumber& value);
    void addAmount(Amount which, const brass::FixNumber& value);

    brass::FixNumber totalSum() const { return m_amounts[TotalSum]; }
    void setTotalSum(const brass::FixNumber& v) { setAmount(TotalSum, v); }
    brass::FixNumber sum1() const { return m_amounts[Sum1]; }
    void setSum1(const brass::FixNumber& v) { setAmount(Sum1, v); }
    brass::FixNumber cashSum() const { return m_amounts[CashSum]; }
    void setCashSum(const brass::FixNumber& v) { setAmount(CashSum, v); }
    brass::FixNumber electronicSum() const { return m_amounts[ElectronicSum]; }
    void setElectronicSum(const brass::FixNumber& v) { setAmount(ElectronicSum, v); }
    brass::FixNumber prepaymentSum() const { return m_amounts[PrepaymentSum]; }
    void setPrepaymentSum(const brass::FixNumber& v) { setAmount(PrepaymentSum, v); }
    brass::FixNumber postpaymentSum() const { return m_amounts[PostpaymentSum]; }
    void setPostpaymentSum(const brass::FixNumber& v) { setAmount(PostpaymentSum, v); }
    brass::FixNumber counterProvisionSum() const { return m_amounts[CounterProvisionSum]; }
    void setCounterProvisionSum(const brass::FixNumber& v) { setAmount(CounterProvisionSum, v); }
    brass::FixNumber grossTotal() const { return m_amounts[GrossTotal]; }
    void setGrossTotal(const brass::FixNumber& v) { setAmount(GrossTotal, v); }
    brass::FixNumber discountsSum() const { return m_amounts[DiscountsSum]; }
    void setDiscountsSum(const brass::FixNumber& v) { setAmount(DiscountsSum, v); }
    brass::FixNumber increasesSum() const { return m_amounts[IncreasesSum]; }
    void setIncreasesSum(const brass::FixNumber& v) { setAmount(IncreasesSum, v); }
    brass::FixNumber sum10() const { return m_amounts[Sum10]; }
    void setSum10(const brass::FixNumber& v) { setAmount(Sum10, v); }
    brass::FixNumber vat20Sum() const { return m_amounts[Vat20Sum]; }
    void setVat20Sum(const brass::FixNumber& v) { setAmount(Vat20Sum, v); }
    brass::FixNumber vat10Sum() const { return m_amounts[Vat10Sum]; }
    void setVat10Sum(const brass::FixNumber& v) { setAmount(Vat10Sum, v); }
    brass::FixNumber vat20of120Sum() const { return m_amounts[Vat20of120Sum]; }
    void setVat20of120Sum(const brass::FixNumber& v) { setAmount(Vat20of120Sum, v); }
    brass::FixNumber vat10of110Sum() const { return m_amounts[Vat10of110Sum]; }
    void setVat10of110Sum(const brass::FixNumber& v) { setAmount(Vat10of110Sum, v); }
    brass::FixNumber vat0Turnover() const { return m_amounts[Vat0Turnover]; }
    void setVat0Turnover(const brass::FixNumber& v) { setAmount(Vat0Turnover, v); }
    brass::FixNumber noVatTurnover() const { return m_amounts[NoVatTurnover]; }
    void setNoVatTurnover(const brass::FixNumber& v) { setAmount(NoVatTurnover, v); }

    quint16 selfCorrectionsCount() const { return m_selfCorrections; }
    void setSelfCorrectionsCount(quint16 n) { m_selfCorrections = n; }
    quint16 orderCorrectionsCount() const { return m_orderCorrections; }
    void setOrderCorrectionsCount(quint16 n) { m_orderCorrections = n; }
    quint16 checksCount() const { return m_checks; }
    void setChecksCount(quint16 n) { m_checks = n; }

    // Receipts of the kind: the receipt count, or both correction counters.
    quint16 count() const;
    // Has an effect only for kinds that are not corrections; those need their two counters set
    // separately.
    void setCount(quint16 n);

    QByteArray toBinary() const;
    // Needs exactly recordSize() bytes for the kind already set, and returns false otherwise.
    bool fromBinary(const QByteArray& data);

    static QByteArray amountToBinary(const brass::FixNumber& amount);
    static brass::FixNumber amountFromBinary(const QByteArray& data);

    // Fill one child property of a totals structure from the record; a null
    // pointer means the property is left out.
    static QSharedPointer<pellan::FiscalDocPropertyBase> fillProperty(
        const OperationTotals& totals, QSharedPointer<pellan::FiscalDocPropertyBase> property, bool keepZeros);
    static QSharedPointer<pellan::FiscalDocPropertyBase> fillComplexProperty(
        const OperationTotals& totals, QSharedPointer<pellan::FiscalDocPropertyBase> property, bool keepZeros);

private:
    // Not part of the binary record, so the reader must know the kind beforehand. The initial 0
    // has no slot and uses the long layout.
    quint8 m_type = 0;
    // Each entry keeps multiplier 100; code that writes here directly must preserve that.
    brass::FixNumber m_amounts[AmountCount];
    quint16 m_selfCorrections = 0;
    quint16 m_orderCorrections = 0;
    // Not stored for corrections, and reset to 0 when such a record is read.
    quint16 m_checks = 0;
};
