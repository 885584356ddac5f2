#pragma once

#include "pellan_global.h"
#include "basecheck.h"
#include "corbasis.h"
#include "tax.h"

namespace pellan {

/// Correction receipt (kinds 7 and 9): the base receipt with the correction
/// kind (1173), its basis (1174) and a VAT rate.
class PELLAN_EXPORT CorrectionCheck : public BaseCheck
{
public:
    CorrectionCheck();
    CorrectionCheck(const CorrectionCheck &other) = default;
    CorrectionCheck(CorrectionCheck &&other) noexcept;
    CorrectionCheck &operator=(const CorrectionCheck &other) = default;
    CorrectionCheck &operator=(CorrectionCheck &&other) noexcept;
    ~CorrectionCheck() override;

    PFiscalDocPropertyBase getProperty(PFiscalDocPropertyBase &property, CheckContent content,
                                       CheckOptions options) const override;
    bool setProperty(const PFiscalDocPropertyBase &property) override;
    bool hasDiscount() const override;
    /// A correction has nothing to adjust.
    void close() override;
    QSharedPointer<BaseCheck> clone() const override;

    /// Made by order of the tax authority (false: on the user's own initiative).
    bool byOrder() const { return m_byOrder; }
    void setByOrder(bool byOrder) { m_byOrder = byOrder; }
    CorBasis corBasis() const { return m_corBasis; }
    void setCorBasis(const CorBasis &basis) { m_corBasis = basis; }
    /// The stored VAT rate when it is 1-6, else the first item's, else none.
    TaxRate taxNumber() const;
    void setTaxNumber(const TaxRate &rate) { m_taxNumber = rate; }

    bool operator==(const CorrectionCheck &other) const;
    bool operator!=(const CorrectionCheck &other) const { return !(*this == other); }

private:
    bool m_byOrder;
    CorBasis m_corBasis;
    TaxRate m_taxNumber;
};

} // namespace pellan
