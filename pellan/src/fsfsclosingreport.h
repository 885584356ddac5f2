/*
 * Declares the storage closing report, whose inputs are the registration data and a shift number.
 * Both are set before build(), and the cashier is taken from the registration data, as the class
 * has no cashier fields.
 */
#pragma once

#include "basefiscaldocument.h"
#include "regdata.h"

namespace pellan {

// Report on closing the fiscal storage module (document type 6).
class PELLAN_EXPORT FsFsClosingReport : public BaseFiscalDocument
{
public:
    FsFsClosingReport();
    FsFsClosingReport(const FsFsClosingReport &other) = default;
    FsFsClosingReport(FsFsClosingReport &&other) noexcept = default;
    FsFsClosingReport &operator=(const FsFsClosingReport &other) = default;
    FsFsClosingReport &operator=(FsFsClosingReport &&other) noexcept = default;
    ~FsFsClosingReport() override;

    FDPropertyMap headerProperties() const override;
    QString fsNumber() const override;
    // Fails only in the short form, when the registration data are not valid.
    bool build(bool full) override;

    void setProperties(const QList<PFiscalDocPropertyBase> &list);

    RegData regData() const { return regData_; }
    void setRegData(const RegData &data) { regData_ = data; }
    quint16 cycleNumber() const { return cycleNumber_; }
    void setCycleNumber(const quint16 &number) { cycleNumber_ = number; }

    bool operator==(const FsFsClosingReport &other) const;
    bool operator!=(const FsFsClosingReport &other) const { return !(*this == other); }

private:
    RegData regData_;
    // Written as 1038 by the short build, 0 included if it was never set.
    quint16 cycleNumber_ = 0;
};

} // namespace pellan
