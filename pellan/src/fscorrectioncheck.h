/*
 * Declares the correction receipt document, which holds the registration data, the receipt, its
 * number and its date-time beside the properties inherited from the base class. Callers set those
 * inputs, then either build the properties or load a read-back list and complete it for print.
 */
#pragma once

#include "basefiscaldocument.h"
#include "correctioncheck.h"
#include "regdata.h"

#include <QDateTime>

namespace pellan {

// Correction receipt document (type 31, or 41 for a strict-reporting form).
class PELLAN_EXPORT FsCorrectionCheck : public BaseFiscalDocument
{
public:
    explicit FsCorrectionCheck(bool bso = false);
    FsCorrectionCheck(const FsCorrectionCheck &other) = default;
    FsCorrectionCheck(FsCorrectionCheck &&other) noexcept = default;
    FsCorrectionCheck &operator=(const FsCorrectionCheck &other) = default;
    FsCorrectionCheck &operator=(FsCorrectionCheck &&other) noexcept = default;
    ~FsCorrectionCheck() override;

    bool checkProperties(QStringList &missing, bool skip) const override;
    FDPropertyMap bodyPropertiesProperties() const override;
    QString fsNumber() const override;
    bool isValid() const override;
    bool build(bool full) override;

    virtual void setProperties(const QList<PFiscalDocPropertyBase> &list);
    // Adds the print requisites a read-back document lacks; always true.
    virtual bool addRequisitesForPrint();
    virtual QVariantMap buildBeutyMap(bool withCaptions) const;

    RegData regData() const { return regData_; }
    void setRegData(const RegData &data) { regData_ = data; }
    CorrectionCheck check() const { return check_; }
    // Receipt and date-time are set together; the number has its own setter and is not touched
    // here.
    void setCheck(const CorrectionCheck &check, const QDateTime &dt);
    quint16 checkNumber() const { return checkNumber_; }
    void setCheckNumber(const quint16 &number) { checkNumber_ = number; }
    QDateTime checkDt() const { return checkDt_; }

    // Completes the correction receipt from the registration data.
    void prepareCheck();

    bool operator==(const FsCorrectionCheck &other) const;
    bool operator!=(const FsCorrectionCheck &other) const { return !(*this == other); }

private:
    // Used by the full build only, after the correction basis has been added.
    void labelBasisDate(int offsetSeconds);

    // Also the source of fsNumber(), so the storage number is known only once this is set.
    RegData regData_;
    CorrectionCheck check_;
    // Stays 0 until setCheckNumber() is called, and a full build writes it as it is.
    quint16 checkNumber_ = 0;
    QDateTime checkDt_;
};

} // namespace pellan
