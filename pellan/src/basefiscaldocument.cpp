/*
 * Holds a fiscal document as a map of tagged properties and turns it into a header, a body and a
 * footer, or into a variant map for output. A static table gives each known document type its
 * names and tag list. Properties enter the map one by one, from a receipt or from registration
 * data, and are created from per-tag templates, with a null pointer where no template fits. The
 * header and footer are picked out by tag, and the body is whatever remains, so a tag appears in
 * just one section. Receipts are completed from registration data before their values are copied,
 * because the copy reads the receipt as it stands at that moment.
 */
#include "basefiscaldocument.h"

#include "basecheck.h"
#include "fiscaldocpropertytemplateloader.h"
#include "regdata.h"

#include <QHash>
#include <QSet>

#include <utility>

namespace pellan {

namespace {

// Receipts and strict-reporting forms share one tag list, as do their two correction forms, and
// the cycle closing shares its list with the closing of the fiscal storage. An edit to one of
// these lists therefore changes two document types.
QHash<quint8, DocumentTypeEntry> buildTypeTable()
{
    const QList<quint16> registration = {
        1000, 1209, 1048, 1018, 1062, 1012, 1037, 1002, 1221, 1110, 1056, 1001, 1108, 1036, 1207, 1109, 1193,
        1126, 1057, 1013, 1021, 1203, 1009, 1187, 1017, 1046, 1188, 1189, 1190, 1213, 1040, 1041, 1077};
    // Extends the registration list rather than repeating it, so a tag added above reaches both
    // reports.
    const QList<quint16> reRegistration = registration + QList<quint16>{1101, 1205, 1157};
    const QList<quint16> cycleOpening = {
        1000, 1209, 1048, 1018, 1021, 1203, 1009, 1187, 1012, 1038, 1037, 1053, 1051, 1052, 1050, 1206, 1188,
        1189, 1140, 1041, 1077};
    const QList<quint16> cycleState = {
        1000, 1209, 1048, 1018, 1009, 1187, 1012, 1038, 1002, 1116, 1097, 1098, 1037, 1157, 1158, 1040, 1041,
        1077};
    const QList<quint16> check = {
        1000, 1209, 1048, 1018, 1042, 1012, 1038, 1054, 1055, 1021, 1203, 1037, 1036, 1009, 1187, 1008, 1059,
        1020, 1031, 1081, 1215, 1216, 1217, 1102, 1103, 1104, 1105, 1106, 1107, 1108, 1117, 1057, 1075, 1044,
        1073, 1074, 1026, 1005, 1016, 1171, 1060, 1192, 1084, 1040, 1041, 1077, 1196, 3006, 3007, 3008, 3009,
        3010, 3011, 3012, 3013, 3014, 3015, 3016, 3017};
    const QList<quint16> correction = {
        1000, 1209, 1048, 1018, 1042, 1012, 1038, 1054, 1055, 1009, 1187, 1021, 1203, 1037, 1173, 1174, 1020,
        1031, 1081, 1215, 1216, 1217, 1102, 1103, 1104, 1105, 1106, 1107, 1040, 1041, 1077};
    const QList<quint16> cycleClosing = {
        1000, 1209, 1048, 1018, 1021, 1203, 1009, 1187, 1012, 1038, 1037, 1118, 1111, 1097, 1098, 1053, 1051,
        1052, 1050, 1206, 1194, 1157, 1213, 1040, 1041, 1077};
    const QList<quint16> confirmation = {1000, 1017, 1041, 1040, 1012, 1068, 1206, 1078};

    const DocumentTypeEntry entries[] = {
        {DocRegistration, QStringLiteral("Отчет о регистрации"), QStringLiteral("Отчет о рег."), registration},
        {DocReRegistration, QStringLiteral("Отчет об изменении параметров регистрации"),
         QStringLiteral("Отчет о перерег."), reRegistration},
        {DocCycleOpening, QStringLiteral("Отчет об открытии смены"), QStringLiteral("Отчет об откр. см."),
         cycleOpening},
        {DocCycleState, QStringLiteral("Отчет о текущем состоянии расчетов"), QStringLiteral("Отчет о расч."),
         cycleState},
        {DocCheck, QStringLiteral("Кассовый чек"), QStringLiteral("Кассовый чек"), check},
        {DocCorrectionCheck, QStringLiteral("Кассовый чек коррекции"), QStringLiteral("Чек коррекции"), correction},
        {DocBso, QStringLiteral("Бланк строгой отчетности"), QStringLiteral("БСО"), check},
        {DocCorrectionBso, QStringLiteral("Бланк строгой отчетности коррекции"), QStringLiteral("БСО коррекции"),
         correction},
        {DocCycleClosing, QStringLiteral("Отчет о закрытии смены"), QStringLiteral("Отч. о закр. см."), cycleClosing},
        {DocFsClosing, QStringLiteral("Отчет о закрытии фискального накопителя"), QStringLiteral("Отч. о закр. ФН"),
         cycleClosing},
        {DocOperatorConfirmation, QStringLiteral("Подтверждение оператора"), QStringLiteral("Подтверждение"),
         confirmation},
    };
    QHash<quint8, DocumentTypeEntry> table;
    for (const DocumentTypeEntry &e : entries)
        table.insert(e.type, e);
    return table;
}

// Built while the library is loaded; only read afterwards.
const QHash<quint8, DocumentTypeEntry> &typeTable()
{
    // A function-local static is built by the first caller, so the table is usable even if another
    // static initializer asks for it before this file's own constants are set up.
    static const QHash<quint8, DocumentTypeEntry> table = buildTypeTable();
    return table;
}
// Calling the accessor here forces the build during static initialization instead of at the first
// document.
const bool typeTableReady = !typeTable().isEmpty();

// Moving a tag into this list also takes it out of the body, since the body leaves out whatever
// the header returned.
const quint16 HEADER_TAGS[] = {1048, 1018, 1009, 1187, 1021, 1203};

} // namespace

// A type that is not in the table is still accepted; the document then keeps the default name and
// caption, and its tag list is empty.
BaseFiscalDocument::BaseFiscalDocument(DocumentType type)
    : docType_(type)
{
    Q_UNUSED(typeTableReady)
    const auto it = typeTable().constFind(type);
    if (it != typeTable().constEnd()) {
        name_ = it->longName;
        printCaption_ = it->shortName;
    }
}

BaseFiscalDocument::~BaseFiscalDocument() = default;

DocumentType BaseFiscalDocument::type() const
{
    return docType_;
}

QString BaseFiscalDocument::name() const
{
    return name_;
}

QString BaseFiscalDocument::printCaption() const
{
    return printCaption_;
}

// The base accepts any content and leaves `missing` untouched.
bool BaseFiscalDocument::checkProperties(QStringList &missing, bool skip) const
{
    Q_UNUSED(missing)
    Q_UNUSED(skip)
    return true;
}

// Takes one entry per tag, the newest when a tag was added several times. Tags that are not stored
// are simply absent; nothing is made up for them here.
FDPropertyMap BaseFiscalDocument::headerProperties() const
{
    FDPropertyMap header;
    if (properties_.isEmpty())
        return header;
    for (quint16 tag : HEADER_TAGS) {
        const auto it = properties_.constFind(tag);
        if (it != properties_.constEnd())
            header.insert(tag, it.value());
    }
    return header;
}

// Stored entries win. The storage number (1041) and document number (1040) can be made from the
// document's own fields when they are not stored, while 1037 and 1077 are given only if stored.
// The made properties go into the result alone and never into `properties_`. A document without
// any stored property gets an empty footer even if its number is known.
FDPropertyMap BaseFiscalDocument::footerProperties() const
{
    FDPropertyMap footer;
    if (properties_.isEmpty())
        return footer;
    auto it = properties_.constFind(1041);
    if (it != properties_.constEnd()) {
        footer.insert(1041, it.value());
    } else if (!fsNumber().isEmpty()) {
        if (const PFiscalDocPropertyBase made = makeProperty(1041, fsNumber()))
            footer.insert(1041, made);
    }
    it = properties_.constFind(1037);
    if (it != properties_.constEnd())
        footer.insert(1037, it.value());
    it = properties_.constFind(1040);
    if (it != properties_.constEnd()) {
        // Zero means that no number has been assigned yet, so no 1040 is made from it.
        footer.insert(1040, it.value());
    } else if (docNumber_ != 0) {
        if (const PFiscalDocPropertyBase made = makeProperty(1040, QVariant::fromValue<uint>(docNumber_)))
            footer.insert(1040, made);
    }
    it = properties_.constFind(1077);
    if (it != properties_.constEnd())
        footer.insert(1077, it.value());
    return footer;
}

FDPropertyMap BaseFiscalDocument::bodyPropertiesProperties() const
{
    // The tags are collected from the finished sections, so what is skipped here always matches
    // what those two methods return.
    QSet<quint16> skipped;
    const FDPropertyMap header = headerProperties();
    const FDPropertyMap footer = footerProperties();
    for (auto it = header.constBegin(); it != header.constEnd(); ++it)
        skipped.insert(it.key());
    for (auto it = footer.constBegin(); it != footer.constEnd(); ++it)
        skipped.insert(it.key());

    FDPropertyMap body;
    // The map lists a tag's entries newest first; inserting each before the
    // ones already taken restores the order in which they were added.
    for (auto it = properties_.constBegin(); it != properties_.constEnd(); ++it) {
        const PFiscalDocPropertyBase &p = it.value();
        if (!p || skipped.contains(p->tag()))
            continue;
        // For items added as A, B, C the map lists C, B, A, and after three inserts the body lists
        // A, B, C.
        body.insert(p->tag(), p);
    }
    return body;
}

FDPropertyMap BaseFiscalDocument::properties() const
{
    return properties_;
}

bool BaseFiscalDocument::isValid() const
{
    return false;
}

bool BaseFiscalDocument::build(bool full)
{
    Q_UNUSED(full)
    return false;
}

bool BaseFiscalDocument::isService() const
{
    return false;
}

// `brief` is the inverse of the captions flag passed down: a brief map carries no captions.
QVariantMap BaseFiscalDocument::toBeutyMap(bool brief) const
{
    QVariantList props;
    appendBeutyMaps(props, headerProperties(), !brief);
    appendBeutyMaps(props, bodyPropertiesProperties(), !brief);
    appendBeutyMaps(props, footerProperties(), !brief);
    return beutyMap(props);
}

QVariantMap BaseFiscalDocument::beutyMap(const QVariantList &props) const
{
    QVariantMap result;
    result.insert(QStringLiteral("docType"), static_cast<uint>(type()));
    result.insert(QStringLiteral("docNumber"), static_cast<uint>(docNumber_));
    result.insert(QStringLiteral("name"), name());
    result.insert(QStringLiteral("fiscprops"), props);
    return result;
}

// With `onlyMissing` a tag already stored keeps its value, even an empty one; otherwise every
// listed tag is overwritten. A tag without a template yields null, which `replaceProperty`
// ignores, so an older entry survives.
void BaseFiscalDocument::putShiftRequisites(const RegData &regData, const QDateTime &dt, quint16 cycleNumber,
                                            bool onlyMissing)
{
    const std::pair<quint16, QVariant> requisites[] = {
        {1012, dt},
        {1038, int(cycleNumber)},
        {1018, regData.userInn()},
        {1037, regData.regNumeber()},
        {1048, regData.userName()},
        {1009, regData.paymentAddress()},
        {1187, regData.paymentPlace()}};
    for (const auto &r : requisites) {
        if (!onlyMissing || !properties_.contains(r.first))
            replaceProperty(makeProperty(r.first, r.second));
    }
}

// Fills gaps in the caller's header map only. The test is for the tag's presence, so an entry with
// a blank value is left alone.
void BaseFiscalDocument::completeUserHeader(FDPropertyMap &header, const RegData &regData)
{
    const std::pair<quint16, QString> made[] = {
        {1048, regData.userName()}, {1009, regData.paymentAddress()}, {1187, regData.paymentPlace()}};
    for (const auto &m : made) {
        if (!header.contains(m.first)) {
            if (const PFiscalDocPropertyBase p = makeProperty(m.first, m.second))
                header.insert(m.first, p);
        }
    }
}

// A stored 1077 already comes out with the footer, so adding another here would list the sign
// twice.
void BaseFiscalDocument::appendFiscalSign(QVariantList &props, bool withCaptions) const
{
    if (properties_.contains(1077))
        return;
    if (const PFiscalDocPropertyBase sign = makeProperty(1077, QVariant::fromValue<uint>(fiscalCode_)))
        props.append(sign->toBeutyMap(withCaptions));
}

// Compares identity, not content: two documents with the same type, number and fiscal code are
// equal even when their properties differ.
bool BaseFiscalDocument::operator==(const BaseFiscalDocument &other) const
{
    return docType_ == other.docType_ && docNumber_ == other.docNumber_ && fiscalCode_ == other.fiscalCode_;
}

QList<quint16> BaseFiscalDocument::tagList(DocumentType type)
{
    const auto it = typeTable().constFind(type);
    return it != typeTable().constEnd() ? it->tags : QList<quint16>();
}

// Only the low byte selects the type, so 259 (0x0103) is looked up as 3. Returns the short name,
// or an empty string for an unknown type.
QString BaseFiscalDocument::docName(quint16 type)
{
    const auto it = typeTable().constFind(static_cast<quint8>(type & 0xFF));
    return it != typeTable().constEnd() ? it->shortName : QString();
}

PFiscalDocPropertyBase BaseFiscalDocument::makeProperty(quint16 tag)
{
    FiscalDocPropertyTemplateLoader loader;
    PFiscalDocPropertyBase p = loader[tag];
    // The loader's answer counts only if it carries the requested tag; callers must be ready for
    // null.
    if (!p || p->tag() != tag)
        return PFiscalDocPropertyBase();
    return p;
}

PFiscalDocPropertyBase BaseFiscalDocument::makeProperty(quint16 tag, const QVariant &value)
{
    PFiscalDocPropertyBase p = makeProperty(tag);
    if (p)
        p->setValue(value);
    return p;
}

// Keeps earlier entries of the same tag, which lets a repeated requisite such as 1059 occur once
// per item. Use `replaceProperty` where a single value is wanted.
void BaseFiscalDocument::addProperty(const PFiscalDocPropertyBase &property)
{
    if (property)
        properties_.insert(property->tag(), property);
}

void BaseFiscalDocument::replaceProperty(const PFiscalDocPropertyBase &property)
{
    if (!property)
        return;
    // Removes all entries of the tag, not just the newest, so exactly one remains afterwards.
    properties_.remove(property->tag());
    properties_.insert(property->tag(), property);
}

void BaseFiscalDocument::setPropertyList(const QList<PFiscalDocPropertyBase> &list)
{
    properties_.clear();
    for (const PFiscalDocPropertyBase &p : list)
        addProperty(p);
}

// Follows the map's own order, which is why the body is rebuilt oldest first before it gets here.
void BaseFiscalDocument::appendBeutyMaps(QVariantList &out, const FDPropertyMap &map, bool withCaptions)
{
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (it.value())
            out.append(it.value()->toBeutyMap(withCaptions));
    }
}

void BaseFiscalDocument::appendBeutyMaps(QVariantList &out, const QList<PFiscalDocPropertyBase> &list,
                                         bool withCaptions)
{
    for (const PFiscalDocPropertyBase &p : list) {
        if (p)
            out.append(p->toBeutyMap(withCaptions));
    }
}

// A prefix test: ten leading zeros are enough, so it covers 10-digit and 12-digit numbers alike,
// and a shorter string never matches.
bool BaseFiscalDocument::isPlaceholderInn(const QString &inn)
{
    return inn.startsWith(QLatin1String("0000000000"));
}

void BaseFiscalDocument::addFromCheck(const BaseCheck &check, quint16 tag, CheckContent content)
{
    PFiscalDocPropertyBase p = makeProperty(tag);
    if (!p)
        return;
    // The empty property tells the receipt which tag to fill. The receipt resets the pointer to
    // null when it has nothing to write, and `addProperty` then drops it.
    check.getProperty(p, content, CheckOptions());
    addProperty(p);
}

// The registered value takes precedence and the receipt's own is only a fallback. If both are
// blank, the registered one is returned as it is.
QString BaseFiscalDocument::fromRegistration(const QString &registered, const QString &own)
{
    if (!isBlank(registered))
        return registered;
    return isBlank(own) ? registered : own;
}

void BaseFiscalDocument::completeFromRegistration(BaseCheck &check, const RegData &regData)
{
    check.setUserName(fromRegistration(regData.userName(), check.userName()));
    check.setUserInn(fromRegistration(regData.userInn(), check.userInn()));
    // The settlement address and place are the receipt's own when it gives
    // them (a courier's delivery, a trip): the registration's otherwise.
    check.setPaymentAddress(isBlank(check.paymentAddress()) ? regData.paymentAddress() : check.paymentAddress());
    check.setPaymentPlace(isBlank(check.paymentPlace()) ? regData.paymentPlace() : check.paymentPlace());
    if (check.tax() == TaxUnset) {
        // Picks the lowest registered tax system: with `taxes()` equal to 6, bit 1 does not match,
        // bit 2 does, and 2 is set. If none of the six bits is present, the tax stays unset.
        for (quint8 bit = 1; bit <= 32; bit <<= 1) {
            if (regData.taxes() & bit) {
                check.setTax(bit);
                break;
            }
        }
    }
    if (check.cashier().isEmpty())
        check.setCashier(regData.cashier());
    if (check.regNumber().isEmpty())
        check.setRegNumber(regData.regNumeber());
}

// A requisite is satisfied by a registered value or by a non-blank stored one; a null entry counts
// as missing. The tag number is appended as text.
void BaseFiscalDocument::requireRequisite(QStringList &missing, quint16 tag, const QString &registered) const
{
    if (!isBlank(registered))
        return;
    const auto it = properties_.constFind(tag);
    if (it != properties_.constEnd() && it.value() && !isBlank(it.value()->value().toString()))
        return;
    missing.append(QString::number(tag));
}

// Adds to `missing` without clearing it, so results of several checks can be gathered in one list.
void BaseFiscalDocument::requireUserRequisites(QStringList &missing, const RegData &regData) const
{
    requireRequisite(missing, 1048, regData.userName());
    requireRequisite(missing, 1018, regData.userInn());
    requireRequisite(missing, 1009, regData.paymentAddress());
    requireRequisite(missing, 1187, regData.paymentPlace());
}

} // namespace pellan
