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

FsCycleOpeningReport::FsCycleOpeningReport(FsCycleOpeningReport &&other) noexcept
    : BaseFiscalDocument(std::move(other)), regData_(std::move(other.regData_)), cycle_(std::move(other.cycle_)),
      cashierName_(std::move(other.cashierName_)), cashierInn_(std::move(other.cashierInn_)),
      cashboxVersion_(std::move(other.cashboxVersion_))
{
}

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
    properties_.clear();
    if (!regData_.isValid())
        return false;
    const auto put = [this](quint16 tag, const QVariant &value) { replaceProperty(makeProperty(tag, value)); };
    if (full) {
        put(1012, cycle_.opened());
        put(1038, int(cycle_.number()));
        put(1018, regData_.userInn());
        put(1037, regData_.regNumeber());
        if (warnings_ & WarningOfdTimeout)
            put(1053, true);
        if (warnings_ & WarningMemoryFull)
            put(1052, true);
        if (warnings_ & WarningLifeTime30Days)
            put(1050, true);
        if (warnings_ & WarningLifeTime3Days)
            put(1051, true);
        put(1048, regData_.userName());
        put(1009, regData_.paymentAddress());
        put(1187, regData_.paymentPlace());
    }
    addCashier();
    const bool automat = (regData_.cashboxRegistrationFlags() & 0x004) != 0;
    if (!full && !automat && !cashierInn_.isEmpty() && !isPlaceholderInn(cashierInn_))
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

bool FsCycleOpeningReport::addRequisitesForPrint()
{
    const auto putMissing = [this](quint16 tag, const QVariant &value) {
        if (!properties_.contains(tag))
            replaceProperty(makeProperty(tag, value));
    };
    putMissing(1012, cycle_.opened());
    putMissing(1038, int(cycle_.number()));
    putMissing(1018, regData_.userInn());
    putMissing(1037, regData_.regNumeber());
    putMissing(1048, regData_.userName());
    putMissing(1009, regData_.paymentAddress());
    putMissing(1187, regData_.paymentPlace());
    if (!cashierName_.isEmpty() && !(regData_.cashboxRegistrationFlags() & 0x004))
        putMissing(1021, cashierName_);
    return true;
}

} // namespace pellan
