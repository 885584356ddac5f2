#pragma once

#include "fscycleclosingreport.h"

namespace pellan {

// Shift statistics (X report): built from the same inputs as the shift
// closing report, never sent to the storage module.
class PELLAN_EXPORT FsCycleXReport : public FsCycleClosingReport
{
public:
    FsCycleXReport() = default;
    FsCycleXReport(const FsCycleXReport &other) = default;
    FsCycleXReport(FsCycleXReport &&other) noexcept;
    FsCycleXReport &operator=(const FsCycleXReport &other) = default;
    FsCycleXReport &operator=(FsCycleXReport &&other) noexcept;
    ~FsCycleXReport() override;

    FDPropertyMap footerProperties() const override;
    FDPropertyMap bodyPropertiesProperties() const override;
    bool build(bool full) override;
    QVariantMap toBeutyMap(bool brief) const override;

    static constexpr uint X_REPORT_DOC_TYPE = 127;
};

} // namespace pellan
