/*
 * Declares the shift closing report and the state it shares with reports derived from it. Setters
 * store the inputs, build() turns them into properties, and the protected helpers let a derived
 * class assemble its own selection from the same data.
 */
#pragma once

#include "basefiscaldocument.h"
#include "cycledata.h"
#include "regdata.h"

namespace pellan {

// Shift closing report (document type 5), with the register's shift totals
// as one structured property.
class PELLAN_EXPORT FsCycleClosingReport : public BaseFiscalDocument
{
public:
    FsCycleClosingReport();
    // Copies get their own deep copy of the totals property.
    FsCycleClosingReport(const FsCycleClosingReport &other);
    FsCycleClosingReport(FsCycleClosingReport &&other) noexcept;
    FsCycleClosingReport &operator=(const FsCycleClosingReport &other);
    FsCycleClosingReport &operator=(FsCycleClosingReport &&other) noexcept;
    ~FsCycleClosingReport() override;

    FDPropertyMap headerProperties() const override;
    FDPropertyMap bodyPropertiesProperties() const override;
    QString fsNumber() const override;
    bool build(bool full) override;

    virtual void setProperties(const QList<PFiscalDocPropertyBase> &list);
    virtual void setCaption(const QString &caption);

    RegData data() const { return data_; }
    void setData(const RegData &data) { data_ = data; }
    CycleData cycle() const { return cycle_; }
    void setCycle(const CycleData &cycle) { cycle_ = cycle; }
    QString cashierName() const { return cashierName_; }
    void setCashierName(const QString &name) { cashierName_ = name; }
    QString cashierInn() const { return cashierInn_; }
    void setCashierInn(const QString &inn) { cashierInn_ = inn; }
    PFiscalDocPropertyBase totalCycleData() const { return totalCycleData_; }
    // Keeps the given pointer without cloning, so the caller and the report refer to one property.
    // Only copying the report separates them.
    void setTotalCycleData(const PFiscalDocPropertyBase &totals) { totalCycleData_ = totals; }
    // Sets or clears the strict-reporting-form bit of the held registration flags.
    void setBsoFlag(bool bso);

    bool operator==(const FsCycleClosingReport &other) const;
    bool operator!=(const FsCycleClosingReport &other) const { return !(*this == other); }

protected:
    // Goes through replaceProperty(), where several other reports use addProperty().
    void put(quint16 tag, const QVariant &value);
    void putTotals();
    void putRegistrationRequisites();
    // Reads the registration flags, while setBsoFlag() and the body view work on cashboxFlags().
    bool automatMode() const { return (data_.cashboxRegistrationFlags() & 0x004) != 0; }

    RegData data_;
    CycleData cycle_;
    QString cashierName_;
    QString cashierInn_;
    // May be null; putTotals(), the copies and the body view all test for that.
    PFiscalDocPropertyBase totalCycleData_;
};

} // namespace pellan
