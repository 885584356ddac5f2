/*
 * Turns a receipt and the registration data into the requisites of a fiscal document, and derives
 * the JSON map, QR text and SMS text from them. Registration data and receipt are set first;
 * build(false) then fills the property map for the storage module and build(true) refills it for
 * the complete document, reusing items and taxes from the earlier pass. setProperties() instead
 * loads a stored document into the same map, and fromArchive_ tells the total and settlement sign
 * readers which source applies. The text outputs also use the document number and fiscal code held
 * by the base.
 */
#include "fscheck.h"

#include "numbers/fixnumber.h"

namespace pellan {

const QList<quint16> FsCheck::MONEY_TAGS = {1031, 1081, 1215, 1216, 1217};
// The order is significant: build() matches the kept tax properties to these tags by index.
const QList<quint16> FsCheck::TAX_TAGS = {1102, 1103, 1104, 1105, 1106, 1107};

namespace {

constexpr quint16 FLAG_OFFLINE = 0x002;
constexpr quint16 FLAG_AUTOMAT = 0x004;
constexpr quint16 FLAG_INTERNET = 0x020;

bool hasPrintOnlyItems(const Check &check)
{
    for (const CheckOperation &item : check.operations()) {
        if (item.hasPrintOnlyRequisites())
            return true;
    }
    return false;
}

// Returns the properties in the order of the tag list, not of the map, and leaves out absent and
// null ones, so callers may dereference each result.
QList<PFiscalDocPropertyBase> firstOf(const FDPropertyMap &map, const QList<quint16> &tags)
{
    QList<PFiscalDocPropertyBase> out;
    for (quint16 tag : tags) {
        const auto it = map.constFind(tag);
        if (it != map.constEnd() && it.value())
            out.append(it.value());
    }
    return out;
}

// A money amount from a property value: the {"rm","value"} map or kopecks.
brass::FixNumber moneyOf(const QVariant &value)
{
    brass::FixNumber n(100, qint64(0));
    if (value.type() == QVariant::Map)
        n.setMap(value.toMap());
    else
        n.setValue(value.toLongLong());
    return n;
}

} // namespace

FsCheck::FsCheck(bool bso)
    : BaseFiscalDocument(bso ? DocBso : DocCheck)
{
}

FsCheck::FsCheck(const FsCheck &other)
    : BaseFiscalDocument(other), regData_(other.regData_), check_(other.check_), checkNumber_(other.checkNumber_),
      checkDt_(other.checkDt_), site_(other.site()), fromArchive_(other.fromArchive_),
      fiscalKept_(other.fiscalKept_), fiscalItems_(other.fiscalItems_), fiscalTaxes_(other.fiscalTaxes_)
{
}

// The registration data are copied, not moved: the source's site() below still
// needs its storage module number.
FsCheck::FsCheck(FsCheck &&other) noexcept
    : BaseFiscalDocument(std::move(other)), regData_(other.regData_), check_(std::move(other.check_)),
      checkNumber_(other.checkNumber_), checkDt_(std::move(other.checkDt_)), site_(other.site()),
      fromArchive_(other.fromArchive_), fiscalKept_(other.fiscalKept_), fiscalItems_(std::move(other.fiscalItems_)),
      fiscalTaxes_(std::move(other.fiscalTaxes_))
{
}

FsCheck &FsCheck::operator=(const FsCheck &other)
{
    if (this == &other)
        return *this;
    BaseFiscalDocument::operator=(other);
    regData_ = other.regData_;
    check_ = other.check_;
    checkNumber_ = other.checkNumber_;
    checkDt_ = other.checkDt_;
    site_ = other.site();
    fromArchive_ = other.fromArchive_;
    fiscalKept_ = other.fiscalKept_;
    fiscalItems_ = other.fiscalItems_;
    fiscalTaxes_ = other.fiscalTaxes_;
    return *this;
}

FsCheck &FsCheck::operator=(FsCheck &&other) noexcept
{
    if (this == &other)
        return *this;
    // The site has to be read before regData_ is moved away, because other.site() looks up the
    // storage module number there.
    site_ = other.site();
    BaseFiscalDocument::operator=(std::move(other));
    regData_ = std::move(other.regData_);
    check_ = std::move(other.check_);
    checkNumber_ = other.checkNumber_;
    checkDt_ = std::move(other.checkDt_);
    fromArchive_ = other.fromArchive_;
    fiscalKept_ = other.fiscalKept_;
    fiscalItems_ = std::move(other.fiscalItems_);
    fiscalTaxes_ = std::move(other.fiscalTaxes_);
    return *this;
}

FsCheck::~FsCheck() = default;

// Trimming first keeps surrounding spaces from hiding the prefix.
bool FsCheck::isTestFsNumber(const QString &fsNumber)
{
    return fsNumber.trimmed().startsWith(QLatin1String("9999999999999999"));
}

QString FsCheck::fsNumber() const
{
    return regData_.fsNumber();
}

bool FsCheck::isValid() const
{
    return check_.isOpened();
}

void FsCheck::setCheck(const Check &check, const QDateTime &dt)
{
    check_ = check;
    checkDt_ = dt;
    // The kept items and taxes were made from the previous receipt; without this reset a full
    // build would put them into the document of the new one.
    fiscalKept_ = false;
    fiscalItems_.clear();
    fiscalTaxes_.clear();
}

// A valid date in requisite 1012 wins, so a document read from the archive reports its own time.
// build(false) does not add 1012, and then checkDt_ is the answer.
QDateTime FsCheck::checkDt() const
{
    const auto it = properties_.constFind(1012);
    if (it != properties_.constEnd() && it.value()) {
        const QDateTime stored = it.value()->value().toDateTime();
        if (stored.isValid())
            return stored;
    }
    return checkDt_;
}

QString FsCheck::site() const
{
    return isTestFsNumber(fsNumber()) ? QString() : site_;
}

// The site, the archive flag and the kept lists do not take part, so a copy whose site was emptied
// for a test storage module is not unequal on that account.
bool FsCheck::operator==(const FsCheck &other) const
{
    return BaseFiscalDocument::operator==(other) && regData_ == other.regData_ && check_ == other.check_
        && checkNumber_ == other.checkNumber_ && checkDt_ == other.checkDt_;
}

// Writes into check_ itself, so check() returns the completed receipt afterwards. The registration
// data must be set before this runs.
void FsCheck::prepareCheck()
{
    completeFromRegistration(check_, regData_);
    check_.setUserEMail(fromRegistration(regData_.userEMail(), check_.userEMail()));
    check_.setTaxServiceSite(fromRegistration(regData_.fnsSite(), check_.taxServiceSite()));
    // The automat a receipt names is its own.
    check_.setBoxNumber(isBlank(check_.boxNumber()) ? regData_.boxId() : check_.boxNumber());
}

// Fills the map anew, for the storage module when full is false and for the complete document when
// it is true. Calling it with false first lets the full pass reuse that pass's items and taxes;
// calling it with true alone also works and takes everything from the receipt.
bool FsCheck::build(bool full)
{
    properties_.clear();
    // From here on the total and the settlement sign come from the receipt again, not from stored
    // requisites.
    fromArchive_ = false;
    prepareCheck();
    const CheckContent content = full ? ContentPrint : ContentFiscal;
    const quint16 flags = regData_.cashboxFlags();
    // With flags 0x024 both the automat and the internet bit are set: 1021 and 1203 are left out,
    // 1036 is added if the box number is not empty, and the storage build adds 1108.
    const bool automat = (flags & FLAG_AUTOMAT) != 0;

    addFromCheck(check_, 1048, content);
    addFromCheck(check_, 1009, content);
    if (full) {
        addFromCheck(check_, 1187, content);
        addFromCheck(check_, 1020, content);
        addFromCheck(check_, 1018, content);
        if (const PFiscalDocPropertyBase number = makeProperty(1042, int(checkNumber_))) {
            number->setCaptIdx(0);
            addProperty(number);
        }
        addProperty(makeProperty(1012, checkDt_));
        for (quint16 tag : {1038, 1037, 3003, 3002, 1054, 3005})
            addFromCheck(check_, tag, content);
    } else {
        // The storage writes the registration's place itself: a receipt's
        // own goes to it.
        if (!isBlank(check_.paymentPlace()) && check_.paymentPlace() != regData_.paymentPlace())
            addFromCheck(check_, 1187, content);
        if (isBlank(regData_.userInn()) && !isBlank(check_.userInn()))
            addFromCheck(check_, 1018, content);
        if (flags & FLAG_INTERNET)
            addProperty(makeProperty(1108, 1));
    }
    addFromCheck(check_, 1055, content);
    if (!automat) {
        addFromCheck(check_, 1021, content);
        addFromCheck(check_, 1203, content);
    }
    if (automat && !check_.boxNumber().isEmpty())
        addFromCheck(check_, 1036, content);
    if (!check_.clientPhone().isEmpty())
        addFromCheck(check_, 1008, content);
    // The full build after the storage set's takes over what does not
    // depend on the content from it: the receipt is the same.
    const bool takeOver = full && fiscalKept_;
    // Kept items were made with ContentFiscal, so one item with print-only requisites is enough to
    // have the whole list made again with ContentPrint.
    const QList<PFiscalDocPropertyBase> items =
        takeOver && !hasPrintOnlyItems(check_) ? fiscalItems_ : check_.getOperations(content, CheckOptions());
    for (const PFiscalDocPropertyBase &item : items)
        addProperty(item);
    for (quint16 tag : MONEY_TAGS)
        addFromCheck(check_, tag, content);
    QList<PFiscalDocPropertyBase> taxes;
    // Kept taxes are fetched by position: index 0 is tag 1102 and index 5 is tag 1107. value()
    // yields a null pointer for an index outside the list.
    for (int i = 0; i < TAX_TAGS.size(); ++i) {
        PFiscalDocPropertyBase tax = takeOver ? fiscalTaxes_.value(i) : makeProperty(TAX_TAGS.at(i));
        if (tax && !takeOver)
            check_.getProperty(tax, content, CheckOptions());
        addProperty(tax);
        // Null entries are appended too; skipping them would shift later taxes onto the wrong tag.
        taxes.append(tax);
    }
    // Only the storage pass saves its results. The lists hold pointers, so the full document later
    // contains the same property objects, not copies.
    if (!full) {
        fiscalKept_ = true;
        fiscalItems_ = items;
        fiscalTaxes_ = taxes;
    }
    if (!check_.userEMail().isEmpty())
        addFromCheck(check_, 1117, content);
    for (quint16 tag : {1075, 1044, 1073, 1074, 1026, 1005, 1016})
        addFromCheck(check_, tag, content);
    if (!check_.providerPhone().isEmpty())
        addFromCheck(check_, 1171, content);
    addFromCheck(check_, 1060, content);
    addFromCheck(check_, 1084, content);
    if (!check_.additionalCheckParameter().isEmpty())
        addFromCheck(check_, 1192, content);
    addFromCheck(check_, 1227, content);
    addFromCheck(check_, 1228, content);
    addProperty(makeProperty(1209, 2));
    return true;
}

// Judges the registration data rather than the receipt or the property map. With flags 0x006,
// offline and automat, 1060 and 1117 are not asked for but 1036 is. When skip is set the list is
// emptied and the result is true.
bool FsCheck::checkProperties(QStringList &missing, bool skip) const
{
    missing.clear();
    if (skip)
        return true;
    const quint16 flags = regData_.cashboxFlags();
    requireUserRequisites(missing, regData_);
    if (!(flags & FLAG_OFFLINE)) {
        requireRequisite(missing, 1060, regData_.fnsSite());
        requireRequisite(missing, 1117, regData_.userEMail());
    }
    if (flags & FLAG_AUTOMAT)
        requireRequisite(missing, 1036, regData_.boxId());
    return missing.isEmpty();
}

QList<PFiscalDocPropertyBase> FsCheck::checkMoney() const
{
    return firstOf(properties_, MONEY_TAGS);
}

QList<PFiscalDocPropertyBase> FsCheck::checkTaxes() const
{
    return firstOf(properties_, TAX_TAGS);
}

FDPropertyMap FsCheck::bodyPropertiesProperties() const
{
    FDPropertyMap body = BaseFiscalDocument::bodyPropertiesProperties();
    // buildBeutyMap() appends taxes and money separately after the QR code; left in the body they
    // would appear twice.
    for (const PFiscalDocPropertyBase &p : checkTaxes() + checkMoney())
        body.remove(p->tag());
    const auto number = body.constFind(1042);
    if (number != body.constEnd() && number.value())
        number.value()->setCaptIdx(type() == DocBso ? 1 : 0);
    return body;
}

FDPropertyMap FsCheck::footerProperties() const
{
    FDPropertyMap footer = BaseFiscalDocument::footerProperties();
    const auto site = properties_.constFind(1060);
    if (site != properties_.constEnd()) {
        // Inserted from the document's own map, so the footer carries 1060 whether or not the base
        // put it there.
        footer.remove(1060);
        footer.insert(1060, site.value());
    }
    return footer;
}

void FsCheck::setProperties(const QList<PFiscalDocPropertyBase> &list)
{
    setPropertyList(list);
    // Makes totalText() and settlementSign() prefer the stored 1020 and 1054 until the next
    // build(). checkDt() and documentFiscalCode() consult the map regardless of this flag.
    fromArchive_ = true;
}

// The order of the appends is the order of the resulting list: header, body, custom properties, QR
// code, money, taxes, footer and fiscal sign.
QVariantMap FsCheck::buildBeutyMap(bool withCaptions) const
{
    QVariantList props;
    appendBeutyMaps(props, headerProperties(), withCaptions);
    appendBeutyMaps(props, bodyPropertiesProperties(), withCaptions);
    const QMap<PropertyTag, PFiscalDocPropertyBase> custom = check_.getCustomProperties();
    for (auto it = custom.constBegin(); it != custom.constEnd(); ++it) {
        if (it.value())
            props.append(it.value()->clone()->toBeutyMap(withCaptions));
    }
    if (const PFiscalDocPropertyBase qr = makeProperty(1196, qrCode()))
        props.append(qr->toBeutyMap(withCaptions));
    appendBeutyMaps(props, checkMoney(), withCaptions);
    appendBeutyMaps(props, checkTaxes(), withCaptions);
    appendBeutyMaps(props, footerProperties(), withCaptions);
    appendFiscalSign(props, withCaptions);
    return beutyMap(props);
}

QString FsCheck::totalText() const
{
    // A document read back by number has no receipt behind it: its total is the stored 1020.
    if (fromArchive_) {
        const auto it = properties_.constFind(1020);
        if (it != properties_.constEnd() && it.value())
            return moneyOf(it.value()->value()).toString(QLatin1Char('.'), QChar());
    }
    // Also reached for an archived document whose map has no usable 1020.
    return check_.operationsTotal().toString(QLatin1Char('.'), QChar());
}

quint32 FsCheck::documentFiscalCode() const
{
    // Zero counts as not set: the code is then read from requisite 1077 through its map form.
    // Without that requisite the result stays 0.
    if (fiscalCode_ == 0) {
        const auto it = properties_.constFind(1077);
        if (it != properties_.constEnd() && it.value())
            return it.value()->toBeutyMap(false).value(QStringLiteral("value")).toUInt();
    }
    return fiscalCode_;
}

// Uses the stored 1054 for an archived document and falls back to the receipt's type when it is
// absent.
int FsCheck::settlementSign() const
{
    if (fromArchive_) {
        const auto it = properties_.constFind(1054);
        if (it != properties_.constEnd() && it.value())
            return it.value()->value().toInt();
    }
    return int(check_.type());
}

// Needs the document number and fiscal code to be in place already, since both go into the text. A
// time of 14:07 on 5 March 2024 is written as t=20240305T1407.
QString FsCheck::qrCode() const
{
    if (isTestFsNumber(fsNumber()))
        return QString();
    // All fields at once, so that no field's text is read as a placeholder.
    return QStringLiteral("t=%1&s=%2&fn=%3&i=%4&fp=%5&n=%6")
        .arg(checkDt().toString(QStringLiteral("yyyyMMddThhmm")), totalText(), fsNumber(),
             QString::number(docNumber_), QString::number(documentFiscalCode()),
             QString::number(settlementSign()));
}

QString FsCheck::smsText() const
{
    // Converting the registration number to an integer drops leading zeros: 0000000001234567
    // becomes 1234567. The single quotes in the date format keep the letters literal, giving
    // Д=05.03.2024;Т=14:07.
    return QStringLiteral("ОПЛАТА: К=%1;И=%2;%3;Ф=%4;САЙТ=%5;")
        .arg(QString::number(check_.regNumber().toLongLong()), totalText(),
             checkDt().toString(QStringLiteral("'Д='dd.MM.yyyy';Т='hh:mm")),
             QString::number(documentFiscalCode()), site_);
}

} // namespace pellan
