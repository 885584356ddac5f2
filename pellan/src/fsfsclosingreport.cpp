/*
 * Builds the report on closing the storage module from registration data and the shift number. The
 * short build starts afresh and writes the cashier and shift number; both builds then add address,
 * place and user name. A full build keeps what properties_ already holds, so it can complete a
 * loaded document.
 */
#include "fsfsclosingreport.h"

namespace pellan {

FsFsClosingReport::FsFsClosingReport()
    : BaseFiscalDocument(DocFsClosing)
{
}

FsFsClosingReport::~FsFsClosingReport() = default;

QString FsFsClosingReport::fsNumber() const
{
    return regData_.fsNumber();
}

bool FsFsClosingReport::operator==(const FsFsClosingReport &other) const
{
    return BaseFiscalDocument::operator==(other) && regData_ == other.regData_
        && cycleNumber_ == other.cycleNumber_;
}

void FsFsClosingReport::setProperties(const QList<PFiscalDocPropertyBase> &list)
{
    setPropertyList(list);
}

bool FsFsClosingReport::build(bool full)
{
    if (!full) {
        properties_.clear();
        if (!regData_.isValid())
            return false;
        // The automat bit is read from cashboxFlags() here, whereas the shift reports read
        // cashboxRegistrationFlags().
        const bool automat = (regData_.cashboxFlags() & 0x004) != 0;
        if (!automat && !regData_.cashier().isEmpty())
            addProperty(makeProperty(1021, regData_.cashier()));
        const QString inn = regData_.cashierInn();
        // Empty and placeholder INNs are left out; the name above does not affect this.
        if (!automat && !inn.isEmpty() && !isPlaceholderInn(inn))
            addProperty(makeProperty(1203, inn));
        addProperty(makeProperty(1038, int(cycleNumber_)));
    }
    addProperty(makeProperty(1009, regData_.paymentAddress()));
    addProperty(makeProperty(1187, regData_.paymentPlace()));
    addProperty(makeProperty(1048, regData_.userName()));
    addProperty(makeProperty(1209, 2));
    return true;
}

FDPropertyMap FsFsClosingReport::headerProperties() const
{
    FDPropertyMap header = BaseFiscalDocument::headerProperties();
    completeUserHeader(header, regData_);
    return header;
}

} // namespace pellan
