/*
 * Builds the shift closing report from registration data, shift data, the cashier and a ready-made
 * totals property. A short build writes the cashier and 1209; a full build puts the registration
 * requisites and totals in front of them. The header and body views add what the property list
 * lacks and adjust it to the registration flags. The put helpers are shared with the derived X
 * report.
 */
#include "fscycleclosingreport.h"

namespace pellan {

FsCycleClosingReport::FsCycleClosingReport()
    : BaseFiscalDocument(DocCycleClosing)
{
}

// A null totals pointer stays null; anything else is cloned, so a later edit of one report's
// totals does not reach the other.
FsCycleClosingReport::FsCycleClosingReport(const FsCycleClosingReport &other)
    : BaseFiscalDocument(other), data_(other.data_), cycle_(other.cycle_), cashierName_(other.cashierName_),
      cashierInn_(other.cashierInn_),
      totalCycleData_(other.totalCycleData_ ? other.totalCycleData_->clone() : PFiscalDocPropertyBase())
{
}

// The base part, data_ and cycle_ are copied; only the strings and the totals pointer are taken
// over, and the source loses them.
FsCycleClosingReport::FsCycleClosingReport(FsCycleClosingReport &&other) noexcept
    : BaseFiscalDocument(other), data_(other.data_), cycle_(other.cycle_),
      cashierName_(std::move(other.cashierName_)), cashierInn_(std::move(other.cashierInn_)),
      totalCycleData_(std::move(other.totalCycleData_))
{
    other.cashierName_.clear();
    other.cashierInn_.clear();
    other.totalCycleData_.reset();
}

FsCycleClosingReport &FsCycleClosingReport::operator=(const FsCycleClosingReport &other)
{
    if (this == &other)
        return *this;
    BaseFiscalDocument::operator=(other);
    data_ = other.data_;
    cycle_ = other.cycle_;
    cashierName_ = other.cashierName_;
    cashierInn_ = other.cashierInn_;
    totalCycleData_ = other.totalCycleData_ ? other.totalCycleData_->clone() : PFiscalDocPropertyBase();
    return *this;
}

// Swapping leaves the source with this report's former cashier and totals. It also makes a
// self-move harmless, so no identity test is needed.
FsCycleClosingReport &FsCycleClosingReport::operator=(FsCycleClosingReport &&other) noexcept
{
    BaseFiscalDocument::operator=(other);
    data_ = other.data_;
    cycle_ = other.cycle_;
    cashierName_.swap(other.cashierName_);
    cashierInn_.swap(other.cashierInn_);
    totalCycleData_.swap(other.totalCycleData_);
    return *this;
}

FsCycleClosingReport::~FsCycleClosingReport() = default;

QString FsCycleClosingReport::fsNumber() const
{
    return data_.fsNumber();
}

void FsCycleClosingReport::setCaption(const QString &caption)
{
    printCaption_ = caption;
}

// Touches bit 0x010 alone: flags 0x006 become 0x016 when set and 0x006 again when cleared.
void FsCycleClosingReport::setBsoFlag(bool bso)
{
    quint16 flags = data_.cashboxFlags();
    flags = bso ? (flags | 0x010) : (flags & ~0x010);
    data_.setCashboxFlags(flags);
}

bool FsCycleClosingReport::operator==(const FsCycleClosingReport &other) const
{
    return BaseFiscalDocument::operator==(other) && data_ == other.data_ && cycle_ == other.cycle_
        && cashierName_ == other.cashierName_ && cashierInn_ == other.cashierInn_;
}

void FsCycleClosingReport::put(quint16 tag, const QVariant &value)
{
    replaceProperty(makeProperty(tag, value));
}

void FsCycleClosingReport::putTotals()
{
    if (totalCycleData_)
        replaceProperty(totalCycleData_);
}

void FsCycleClosingReport::putRegistrationRequisites()
{
    putShiftRequisites(data_, cycle_.closed(), cycle_.number(), false);
}

// Returns true for any input and does not test the registration data, unlike the opening report
// and the X report.
bool FsCycleClosingReport::build(bool full)
{
    properties_.clear();
    if (full) {
        putRegistrationRequisites();
        putTotals();
    }
    if (!cashierName_.isEmpty() && !automatMode())
        put(1021, cashierName_);
    // Name and INN are tested separately, so an INN can be written without a name. An automat gets
    // neither.
    if (!automatMode() && !cashierInn_.isEmpty() && !isPlaceholderInn(cashierInn_))
        put(1203, cashierInn_);
    put(1209, 2);
    return true;
}

void FsCycleClosingReport::setProperties(const QList<PFiscalDocPropertyBase> &list)
{
    setPropertyList(list);
}

FDPropertyMap FsCycleClosingReport::headerProperties() const
{
    FDPropertyMap header = BaseFiscalDocument::headerProperties();
    completeUserHeader(header, data_);
    return header;
}

FDPropertyMap FsCycleClosingReport::bodyPropertiesProperties() const
{
    FDPropertyMap body = BaseFiscalDocument::bodyPropertiesProperties();
    const quint16 flags = data_.cashboxFlags();
    if (flags & 0x002) {
        body.remove(1097);
        body.remove(1098);
    }
    const auto receipts = body.constFind(1118);
    if (receipts != body.constEnd() && receipts.value())
        receipts.value()->setCaptIdx((flags & 0x010) ? 1 : 0);
    // Lets a document loaded with setProperties() show the totals as well. Totals already among
    // its properties are kept.
    if (totalCycleData_ && !body.contains(totalCycleData_->tag()))
        body.insert(totalCycleData_->tag(), totalCycleData_);
    return body;
}

} // namespace pellan
