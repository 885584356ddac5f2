#include "fscorrectioncheck.h"

#include "fscheck.h"

namespace pellan {

namespace {

QString merged(const QString &fromRegistration, const QString &own)
{
    if (!fromRegistration.trimmed().isEmpty())
        return fromRegistration;
    return own.trimmed().isEmpty() ? fromRegistration : own;
}

} // namespace

FsCorrectionCheck::FsCorrectionCheck(bool bso)
    : BaseFiscalDocument(bso ? DocCorrectionBso : DocCorrectionCheck)
{
}

FsCorrectionCheck::~FsCorrectionCheck() = default;

QString FsCorrectionCheck::fsNumber() const
{
    return regData_.fsNumber();
}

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

void FsCorrectionCheck::prepareCheck()
{
    check_.setUserName(merged(regData_.userName(), check_.userName()));
    check_.setUserInn(merged(regData_.userInn(), check_.userInn()));
    check_.setPaymentAddress(merged(regData_.paymentAddress(), check_.paymentAddress()));
    check_.setPaymentPlace(merged(regData_.paymentPlace(), check_.paymentPlace()));
    if (check_.tax() == TaxUnset) {
        for (quint8 bit = 1; bit <= 32; bit <<= 1) {
            if (regData_.taxes() & bit) {
                check_.setTax(bit);
                break;
            }
        }
    }
    if (check_.cashier().isEmpty())
        check_.setCashier(regData_.cashier());
    if (check_.regNumber().isEmpty())
        check_.setRegNumber(regData_.regNumeber());
}

void FsCorrectionCheck::addFromCheck(quint16 tag, CheckContent content)
{
    PFiscalDocPropertyBase p = makeProperty(tag);
    if (!p)
        return;
    check_.getProperty(p, content, CheckOptions());
    addProperty(p);
}

bool FsCorrectionCheck::build(bool full)
{
    properties_.clear();
    prepareCheck();
    const CheckContent content = full ? ContentPrint : ContentFiscal;
    if (full) {
        addFromCheck(1048, content);
        addFromCheck(1018, content);
        addProperty(makeProperty(1042, int(checkNumber_)));
        addFromCheck(1020, content);
        addProperty(makeProperty(1012, checkDt_));
        for (quint16 tag : {1037, 1038, 1054, 1009, 1187})
            addFromCheck(tag, content);
    } else {
        // A header requisite goes to the storage module only when the registration
        // lacks it and the receipt has one; checkProperties reports the rest.
        if (isBlank(regData_.paymentPlace()) && !isBlank(check_.paymentPlace()))
            addFromCheck(1187, content);
        if (isBlank(regData_.paymentAddress()) && !isBlank(check_.paymentAddress()))
            addFromCheck(1009, content);
        if (isBlank(regData_.userInn()) && !isBlank(check_.userInn()))
            addFromCheck(1018, content);
        if (isBlank(regData_.userName()) && !isBlank(check_.userName()))
            addFromCheck(1048, content);
    }
    addFromCheck(1055, content);
    addFromCheck(1021, content);
    if (!full)
        addFromCheck(1203, content);
    for (quint16 tag : FsCheck::MONEY_TAGS)
        addFromCheck(tag, content);
    for (quint16 tag : FsCheck::TAX_TAGS)
        addFromCheck(tag, content);
    addFromCheck(1173, content);
    addFromCheck(1174, content);
    addProperty(makeProperty(1209, 2));
    return true;
}

bool FsCorrectionCheck::checkProperties(QStringList &missing, bool skip) const
{
    missing.clear();
    if (skip)
        return true;
    const auto require = [&](quint16 tag, const QString &fromRegistration) {
        if (!isBlank(fromRegistration))
            return;
        const auto it = properties_.constFind(tag);
        if (it != properties_.constEnd() && it.value() && !it.value()->value().toString().trimmed().isEmpty())
            return;
        missing.append(QString::number(tag));
    };
    require(1048, regData_.userName());
    require(1018, regData_.userInn());
    require(1009, regData_.paymentAddress());
    require(1187, regData_.paymentPlace());
    return missing.isEmpty();
}

FDPropertyMap FsCorrectionCheck::bodyPropertiesProperties() const
{
    FDPropertyMap body = BaseFiscalDocument::bodyPropertiesProperties();
    const auto number = body.constFind(1042);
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
    const auto missing = [this](quint16 tag) { return !properties_.contains(tag); };
    const auto putValue = [&](quint16 tag, const QVariant &value) {
        if (missing(tag))
            addProperty(makeProperty(tag, value));
    };
    const auto putFromCheck = [&](quint16 tag) {
        if (missing(tag))
            addFromCheck(tag, ContentPrint);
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
    if (!properties_.contains(1077)) {
        if (const PFiscalDocPropertyBase sign = makeProperty(1077, QVariant::fromValue<uint>(fiscalCode_)))
            props.append(sign->toBeutyMap(withCaptions));
    }
    QVariantMap result;
    result.insert(QStringLiteral("docType"), static_cast<uint>(type()));
    result.insert(QStringLiteral("docNumber"), static_cast<uint>(docNumber_));
    result.insert(QStringLiteral("name"), name());
    result.insert(QStringLiteral("fiscprops"), props);
    return result;
}

} // namespace pellan
