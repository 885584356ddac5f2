/*
 * Turns a correction receipt, its number and date-time, and the registration data into tagged
 * properties, in a short form for the storage module or a full form for print. The setters only
 * store these inputs, so they have to run before build(), which completes the receipt and then
 * fills properties_. A document read back takes another path: setProperties() loads its list and
 * addRequisitesForPrint() fills the gaps from the same inputs. buildBeutyMap() joins the header,
 * body and footer views into one map.
 */
#include "fscorrectioncheck.h"

#include "fscheck.h"
#include "propertyfill_p.h"

namespace pellan {

FsCorrectionCheck::FsCorrectionCheck(bool bso)
    : BaseFiscalDocument(bso ? DocCorrectionBso : DocCorrectionCheck)
{
}

FsCorrectionCheck::~FsCorrectionCheck() = default;

QString FsCorrectionCheck::fsNumber() const
{
    return regData_.fsNumber();
}

// Validity here means only that the receipt has been opened. Neither the registration data nor the
// built properties are looked at.
bool FsCorrectionCheck::isValid() const
{
    return check_.isOpened();
}

void FsCorrectionCheck::setCheck(const CorrectionCheck &check, const QDateTime &dt)
{
    check_ = check;
    checkDt_ = dt;
}

bool FsCorrectionCheck::operator==(const FsCorrectionCheck &other) const
{
    return BaseFiscalDocument::operator==(other) && regData_ == other.regData_ && check_ == other.check_
        && checkNumber_ == other.checkNumber_ && checkDt_ == other.checkDt_;
}

// Changes check_ itself, so after a build check() returns the completed receipt, not the one given
// to setCheck().
void FsCorrectionCheck::prepareCheck()
{
    completeFromRegistration(check_, regData_);
}

// Starts from an empty property list, so it can be repeated after an input changes. It does not
// test for missing requisites; that is left to checkProperties().
bool FsCorrectionCheck::build(bool full)
{
    properties_.clear();
    prepareCheck();
    const CheckContent content = full ? ContentPrint : ContentFiscal;
    if (full) {
        addFromCheck(check_, 1048, content);
        addFromCheck(check_, 1018, content);
        addProperty(makeProperty(1042, int(checkNumber_)));
        addFromCheck(check_, 1020, content);
        addProperty(makeProperty(1012, checkDt_));
        for (quint16 tag : {1037, 1038, 1054, 1009, 1187})
            addFromCheck(check_, tag, content);
    } else {
        // A header requisite goes to the storage module only when the registration
        // lacks it and the receipt has one; checkProperties reports the rest.
        if (!isBlank(check_.paymentPlace()) && check_.paymentPlace() != regData_.paymentPlace())
            addFromCheck(check_, 1187, content);
        // Address and place go out when the receipt's value is filled and differs from the
        // registration's, even if the registration has one. INN and name below go out only when
        // the registration's own is blank.
        if (!isBlank(check_.paymentAddress()) && check_.paymentAddress() != regData_.paymentAddress())
            addFromCheck(check_, 1009, content);
        if (isBlank(regData_.userInn()) && !isBlank(check_.userInn()))
            addFromCheck(check_, 1018, content);
        if (isBlank(regData_.userName()) && !isBlank(check_.userName()))
            addFromCheck(check_, 1048, content);
    }
    addFromCheck(check_, 1055, content);
    addFromCheck(check_, 1021, content);
    addFromCheck(check_, 1203, content);
    for (quint16 tag : FsCheck::MONEY_TAGS)
        addFromCheck(check_, tag, content);
    for (quint16 tag : FsCheck::TAX_TAGS)
        addFromCheck(check_, tag, content);
    addFromCheck(check_, 1173, content);
    addFromCheck(check_, 1174, content);
    // Has to follow the 1174 line above, since it edits the basis already in properties_. With an
    // invalid receipt date-time there is no offset to take, and the basis date stays as it was
    // added.
    if (full && checkDt_.isValid())
        labelBasisDate(checkDt_.offsetFromUtc());
    addProperty(makeProperty(1209, 2));
    return true;
}

// The basis date (1178) is a day: its midnight is written with the offset of
// the receipt's own date-time (1012), as the storage's copy of the document
// reads back, not with the zone of the machine that built it. The storage
// gets the same day either way (it counts the wall-clock fields).
void FsCorrectionCheck::labelBasisDate(int offsetSeconds)
{
    const QList<PFiscalDocPropertyBase> bases = properties_.values(1174);
    for (const PFiscalDocPropertyBase &basis : bases) {
        forEachItem(basis, [offsetSeconds](const PFiscalDocPropertyBase &item) {
            if (!item || item->tag() != 1178)
                return;
            // The item is changed through its pointer, so the property held in properties_ changes
            // too. With an offset of 10800 the day keeps its date and becomes 00:00 at +03:00; an
            // invalid date is left alone.
            const QDateTime day = item->value().toDateTime();
            if (day.isValid())
                item->setValue(QDateTime(day.date(), QTime(0, 0), Qt::OffsetFromUTC, offsetSeconds));
        });
    }
}

// With skip set, the result is true and the list is emptied. Otherwise the requisites are looked
// for in the registration data, not in properties_, so the answer does not depend on build().
bool FsCorrectionCheck::checkProperties(QStringList &missing, bool skip) const
{
    missing.clear();
    if (skip)
        return true;
    requireUserRequisites(missing, regData_);
    return missing.isEmpty();
}

FDPropertyMap FsCorrectionCheck::bodyPropertiesProperties() const
{
    FDPropertyMap body = BaseFiscalDocument::bodyPropertiesProperties();
    const auto number = body.constFind(1042);
    // The number's caption depends on the form: index 3 for a strict-reporting form, 2 for an
    // ordinary correction receipt.
    if (number != body.constEnd() && number.value())
        number.value()->setCaptIdx(type() == DocCorrectionBso ? 3 : 2);
    return body;
}

void FsCorrectionCheck::setProperties(const QList<PFiscalDocPropertyBase> &list)
{
    setPropertyList(list);
}

bool FsCorrectionCheck::addRequisitesForPrint()
{
    // Each tag is tested just before it is added, so values that came with the read-back document
    // win over the ones held here.
    const auto missing = [this](quint16 tag) { return !properties_.contains(tag); };
    const auto putValue = [&](quint16 tag, const QVariant &value) {
        if (missing(tag))
            addProperty(makeProperty(tag, value));
    };
    const auto putFromCheck = [&](quint16 tag) {
        if (missing(tag))
            addFromCheck(check_, tag, ContentPrint);
    };
    putValue(1048, regData_.userName());
    putValue(1009, regData_.paymentAddress());
    putValue(1187, regData_.paymentPlace());
    putFromCheck(1018);
    putValue(1042, int(checkNumber_));
    putFromCheck(1020);
    putValue(1012, checkDt_);
    putFromCheck(1037);
    putFromCheck(1038);
    putFromCheck(1054);
    return true;
}

QVariantMap FsCorrectionCheck::buildBeutyMap(bool withCaptions) const
{
    QVariantList props;
    appendBeutyMaps(props, headerProperties(), withCaptions);
    appendBeutyMaps(props, bodyPropertiesProperties(), withCaptions);
    appendBeutyMaps(props, footerProperties(), withCaptions);
    appendFiscalSign(props, withCaptions);
    return beutyMap(props);
}

} // namespace pellan
