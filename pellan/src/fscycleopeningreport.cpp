/*
 * Builds the shift opening report from registration data, shift data, the cashier, the register's
 * version and the storage warnings. Inputs are set first, then build() fills properties_, with the
 * shift requisites and warnings only in the full form. For a read-back document, setProperties()
 * loads the list and addRequisitesForPrint() completes it without clearing it.
 */
#include "fscycleopeningreport.h"

namespace pellan {

FsCycleOpeningReport::FsCycleOpeningReport()
    : BaseFiscalDocument(DocCycleOpening)
{
}

FsCycleOpeningReport::FsCycleOpeningReport(const FsCycleOpeningReport &other)
    : BaseFiscalDocument(other), regData_(other.regData_), cycle_(other.cycle_),
      cashierName_(other.cashierName_), cashierInn_(other.cashierInn_), cashboxVersion_(other.cashboxVersion_)
{
}

// The base constructor takes only the base part of the source, so the members moved after it are
// still intact.
FsCycleOpeningReport::FsCycleOpeningReport(FsCycleOpeningReport &&other) noexcept
    : BaseFiscalDocument(std::move(other)), regData_(std::move(other.regData_)), cycle_(std::move(other.cycle_)),
      cashierName_(std::move(other.cashierName_)), cashierInn_(std::move(other.cashierInn_)),
      cashboxVersion_(std::move(other.cashboxVersion_))
{
}

// The target keeps the warnings_ it had before the assignment, while a newly constructed copy
// starts with none.
FsCycleOpeningReport &FsCycleOpeningReport::operator=(const FsCycleOpeningReport &other)
{
    BaseFiscalDocument::operator=(other);
    regData_ = other.regData_;
    cycle_ = other.cycle_;
    cashierName_ = other.cashierName_;
    cashierInn_ = other.cashierInn_;
    cashboxVersion_ = other.cashboxVersion_;
    return *this;
}

FsCycleOpeningReport &FsCycleOpeningReport::operator=(FsCycleOpeningReport &&other) noexcept
{
    BaseFiscalDocument::operator=(std::move(other));
    regData_ = std::move(other.regData_);
    cycle_ = std::move(other.cycle_);
    cashierName_ = std::move(other.cashierName_);
    cashierInn_ = std::move(other.cashierInn_);
    cashboxVersion_ = std::move(other.cashboxVersion_);
    return *this;
}

FsCycleOpeningReport::~FsCycleOpeningReport() = default;

QString FsCycleOpeningReport::fsNumber() const
{
    return regData_.fsNumber();
}

void FsCycleOpeningReport::setRegData(const RegData &data, const QString &version)
{
    regData_ = data;
    cashboxVersion_ = version;
}

bool FsCycleOpeningReport::operator==(const FsCycleOpeningReport &other) const
{
    return BaseFiscalDocument::operator==(other) && regData_ == other.regData_ && cycle_ == other.cycle_
        && cashierName_ == other.cashierName_ && cashierInn_ == other.cashierInn_
        && cashboxVersion_ == other.cashboxVersion_;
}

// Changes cashierInn_, so after a build cashierInn() can return the twelve zeros instead of an
// empty string. With no name, or for an automat, it leaves both properties and INN alone.
void FsCycleOpeningReport::addCashier()
{
    if (cashierName_.isEmpty() || (regData_.cashboxRegistrationFlags() & 0x004))
        return;
    replaceProperty(makeProperty(1021, cashierName_));
    // A cashier without an INN gets the placeholder, which keeps 1203 out of the document.
    if (cashierInn_.isEmpty())
        cashierInn_ = QStringLiteral("000000000000");
}

bool FsCycleOpeningReport::build(bool full)
{
    // Cleared before the validity test, so a failed build leaves an empty list and not the
    // previous document.
    properties_.clear();
    if (!regData_.isValid())
        return false;
    const auto put = [this](quint16 tag, const QVariant &value) { replaceProperty(makeProperty(tag, value)); };
    if (full) {
        putShiftRequisites(regData_, cycle_.opened(), cycle_.number(), false);
        // A warning tag is written only when its flag is set, never as false. Flags 0x09 give 1053
        // and 1051, and no 1050 or 1052.
        if (warnings_ & WarningOfdTimeout)
            put(1053, true);
        if (warnings_ & WarningMemoryFull)
            put(1052, true);
        if (warnings_ & WarningLifeTime30Days)
            put(1050, true);
        if (warnings_ & WarningLifeTime3Days)
            put(1051, true);
    }
    addCashier();
    const bool automat = (regData_.cashboxRegistrationFlags() & 0x004) != 0;
    // The name is not needed here: an INN set without a name still goes into the document.
    if (!automat && !cashierInn_.isEmpty() && !isPlaceholderInn(cashierInn_))
        put(1203, cashierInn_);
    put(1188, cashboxVersion_);
    put(1189, 2);
    put(1209, 2);
    return true;
}

void FsCycleOpeningReport::setProperties(const QList<PFiscalDocPropertyBase> &list)
{
    properties_.clear();
    for (const PFiscalDocPropertyBase &p : list)
        replaceProperty(p);
}

// Warnings and the cashier's INN are not added here. A cashier name already in the document is
// kept over the one held in cashierName_.
bool FsCycleOpeningReport::addRequisitesForPrint()
{
    putShiftRequisites(regData_, cycle_.opened(), cycle_.number(), true);
    if (!cashierName_.isEmpty() && !(regData_.cashboxRegistrationFlags() & 0x004) && !properties_.contains(1021))
        replaceProperty(makeProperty(1021, cashierName_));
    return true;
}

} // namespace pellan
