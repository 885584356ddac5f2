/*
 * Builds the report on the state of settlements from registration and shift data. The short build
 * starts afresh and requires valid registration data; the full build adds the user's requisites to
 * whatever properties_ already holds. The views then complete the header and trim the body.
 */
#include "fscyclestatereport.h"

namespace pellan {

FsCycleStateReport::FsCycleStateReport()
    : BaseFiscalDocument(DocCycleState)
{
}

FsCycleStateReport::~FsCycleStateReport() = default;

QString FsCycleStateReport::fsNumber() const
{
    return regData_.fsNumber();
}

bool FsCycleStateReport::operator==(const FsCycleStateReport &other) const
{
    return BaseFiscalDocument::operator==(other) && regData_ == other.regData_ && cycle_ == other.cycle_;
}

bool FsCycleStateReport::build(bool full)
{
    if (!full) {
        properties_.clear();
        if (!regData_.isValid())
            return false;
        const bool closed = (int(cycle_.flags()) & 0x1) != 0;
        // The shift number is written only while bit 0x1 of the shift flags is clear, that is,
        // while the shift is not closed.
        if (!closed)
            addProperty(makeProperty(1038, int(cycle_.number())));
        addProperty(makeProperty(1209, 2));
        return true;
    }
    addProperty(makeProperty(1048, regData_.userName()));
    addProperty(makeProperty(1009, regData_.paymentAddress()));
    addProperty(makeProperty(1187, regData_.paymentPlace()));
    addProperty(makeProperty(1209, 2));
    return true;
}

void FsCycleStateReport::setProperties(const QList<PFiscalDocPropertyBase> &list)
{
    setPropertyList(list);
}

FDPropertyMap FsCycleStateReport::headerProperties() const
{
    FDPropertyMap header = BaseFiscalDocument::headerProperties();
    completeUserHeader(header, regData_);
    return header;
}

FDPropertyMap FsCycleStateReport::bodyPropertiesProperties() const
{
    FDPropertyMap body = BaseFiscalDocument::bodyPropertiesProperties();
    // Bit 0x002 is the one the registration report calls offline; in that mode these three tags
    // are left out of the view.
    if (regData_.cashboxFlags() & 0x002) {
        body.remove(1097);
        body.remove(1098);
        body.remove(1116);
    }
    return body;
}

} // namespace pellan
