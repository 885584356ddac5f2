#pragma once

#include "basefiscaldocument.h"
#include "cycledata.h"
#include "regdata.h"

#include <QFlags>

namespace pellan {

// Storage warnings shown on the shift opening report.
enum FsWarningFlag : quint32 {
    WarningLifeTime3Days = 0x01,  // tag 1051
    WarningLifeTime30Days = 0x02, // tag 1050
    WarningMemoryFull = 0x04,     // tag 1052
    WarningOfdTimeout = 0x08      // tag 1053
};
Q_DECLARE_FLAGS(FsWarningFlags, FsWarningFlag)

// Shift opening report (document type 2).
class PELLAN_EXPORT FsCycleOpeningReport : public BaseFiscalDocument
{
public:
    FsCycleOpeningReport();
    // The warning flags describe one storage answer and are not carried over by copies.
    FsCycleOpeningReport(const FsCycleOpeningReport &other);
    FsCycleOpeningReport(FsCycleOpeningReport &&other) noexcept;
    FsCycleOpeningReport &operator=(const FsCycleOpeningReport &other);
    FsCycleOpeningReport &operator=(FsCycleOpeningReport &&other) noexcept;
    ~FsCycleOpeningReport() override;

    QString fsNumber() const override;
    bool build(bool full) override;

    virtual void setProperties(const QList<PFiscalDocPropertyBase> &list);
    // Completes a read-back document with the registration and shift requisites it lacks.
    virtual bool addRequisitesForPrint();

    RegData regData() const { return regData_; }
    void setRegData(const RegData &data, const QString &version);
    CycleData cycle() const { return cycle_; }
    void setCycle(const CycleData &cycle) { cycle_ = cycle; }
    QString cashierName() const { return cashierName_; }
    void setCashierName(const QString &name) { cashierName_ = name; }
    QString cashierInn() const { return cashierInn_; }
    void setCashierInn(const QString &inn) { cashierInn_ = inn; }
    FsWarningFlags warnings() const { return warnings_; }
    void setWarnings(const FsWarningFlags &warnings) { warnings_ = warnings; }
    QString cashboxVersion() const { return cashboxVersion_; }
    void setCashboxVersion(const QString &version) { cashboxVersion_ = version; }

    bool operator==(const FsCycleOpeningReport &other) const;
    bool operator!=(const FsCycleOpeningReport &other) const { return !(*this == other); }

private:
    void addCashier();

    RegData regData_;
    CycleData cycle_;
    QString cashierName_;
    QString cashierInn_;
    FsWarningFlags warnings_;
    QString cashboxVersion_;
};

} // namespace pellan

Q_DECLARE_OPERATORS_FOR_FLAGS(pellan::FsWarningFlags)
