/*
 * Declares the settlements state report, which needs only registration data and shift data. Both
 * are set before build(false), since the shift data decide whether a shift number is written.
 */
#pragma once

#include "basefiscaldocument.h"
#include "cycledata.h"
#include "regdata.h"

namespace pellan {

// Report on the current state of settlements (document type 21).
class PELLAN_EXPORT FsCycleStateReport : public BaseFiscalDocument
{
public:
    FsCycleStateReport();
    FsCycleStateReport(const FsCycleStateReport &other) = default;
    FsCycleStateReport(FsCycleStateReport &&other) noexcept = default;
    FsCycleStateReport &operator=(const FsCycleStateReport &other) = default;
    FsCycleStateReport &operator=(FsCycleStateReport &&other) noexcept = default;
    ~FsCycleStateReport() override;

    FDPropertyMap headerProperties() const override;
    FDPropertyMap bodyPropertiesProperties() const override;
    QString fsNumber() const override;
    // Returns false only for a short build with invalid registration data; the full build has no
    // such test.
    bool build(bool full) override;

    void setProperties(const QList<PFiscalDocPropertyBase> &list);

    RegData regData() const { return regData_; }
    void setRegData(const RegData &data) { regData_ = data; }
    CycleData cycle() const { return cycle_; }
    void setCycle(const CycleData &cycle) { cycle_ = cycle; }

    bool operator==(const FsCycleStateReport &other) const;
    bool operator!=(const FsCycleStateReport &other) const { return !(*this == other); }

private:
    // Supplies the storage number, the user requisites and the flags that trim the body view.
    RegData regData_;
    CycleData cycle_;
};

} // namespace pellan
