/*
 * Holds one receipt item and carries it to and from the fiscal property tree and a short variant
 * map. Reading goes through readProperty, one tag at a time, and writing through getProperty; the
 * structured item tag is a loop over one or the other. Price and stored total are brought to
 * kopecks when set or read, which lets the total be compared with price times quantity on raw
 * values; percentage discounts and the VAT are worked out from that total. toItemProperty is the
 * writing path for many items in a row, passing unused template copies from call to call.
 */
#include "checkoperation.h"

#include "checkmoney_p.h"
#include "propertyfill_p.h"
#include "logger/logadaptors.h"
#include "productcodecreator.h"

#include <QDebug>
#include <QtGlobal>

#include <limits>
#include <utility>

namespace pellan {

namespace {

// A stored total counts as a correction of price times quantity by at most
// this many units of its last decimal.
constexpr qint64 TOTAL_TOLERANCE = 2;
constexpr int ADDITIONAL_PARAMETER_LENGTH = 64;
// Counted in bytes before the hex encoding, so a full code takes 64 hex digits in the property.
constexpr int PRODUCT_CODE_LENGTH = 32;

// Both ends are included. Writing, reading and hasPrintOnlyRequisites share this test, so a change
// of the range reaches all three.
bool isBarcodeTag(quint16 tag)
{
    return tag >= 3006 && tag <= 3016;
}

// The raw kopecks, as text or as a number depending on the option: 12.50 becomes "1250" or 1250.
QVariant amountValue(const brass::FixNumber &amount, CheckOptions options)
{
    const qint64 raw = money::kopecks(amount);
    if (options.testFlag(OptionAmountsAsText))
        return QString::number(raw);
    return QVariant(static_cast<qlonglong>(raw));
}

brass::FixNumber kopecksToMoney(qlonglong raw)
{
    return brass::FixNumber(money::MULTIPLIER, static_cast<qint64>(raw));
}

} // namespace

// Zero price and quantity make a new item fail isValid until both are set. The quantity starts at
// multiplier 1000, the scale that reading tag 1023 also aims for.
CheckOperation::CheckOperation()
    : m_method(MethodFullSettlement)
    , m_itemType(ItemService)
    , m_agentFlag(AgentNone)
    , m_price(money::MULTIPLIER, qint64(0))
    , m_quantity(1000, qint64(0))
    , m_totalSum(money::MULTIPLIER, qint64(0))
    , m_section(0)
{
}

// Custom properties are held by pointer, so they are cloned; a plain copy would leave both items
// sharing the same objects. The members are listed by hand here and in the move assignment: one
// added to the class but not here would silently take its default value in the copy.
CheckOperation::CheckOperation(const CheckOperation &other)
    : m_method(other.m_method)
    , m_itemType(other.m_itemType)
    , m_agentFlag(other.m_agentFlag)
    , m_agent(other.m_agent)
    , m_provider(other.m_provider)
    , m_providerInn(other.m_providerInn)
    , m_itemName(other.m_itemName)
    , m_itemUnit(other.m_itemUnit)
    , m_code(other.m_code)
    , m_price(other.m_price)
    , m_quantity(other.m_quantity)
    , m_totalSum(other.m_totalSum)
    , m_additionalParameter(other.m_additionalParameter)
    , m_discount(other.m_discount)
    , m_section(other.m_section)
    , m_sectionName(other.m_sectionName)
    , m_printableData(other.m_printableData)
    , m_barcodes(other.m_barcodes)
    , m_customProperties(clonedProperties(other.m_customProperties))
    , m_tax(other.m_tax)
    , m_countryCode(other.m_countryCode)
    , m_declaration(other.m_declaration)
    , m_tradeMark(other.m_tradeMark)
    , m_excise(other.m_excise)
    , m_unitVat(other.m_unitVat)
    , m_itemVat(other.m_itemVat)
{
}

// Starts as a default item and swaps, so the source is left as a default item that can still be
// assigned to or destroyed.
CheckOperation::CheckOperation(CheckOperation &&other) noexcept
    : CheckOperation()
{
    *this = std::move(other);
}

CheckOperation &CheckOperation::operator=(const CheckOperation &other)
{
    // The copy is complete before anything in this item changes, so an exception while copying
    // leaves the item as it was. The old contents go away with the temporary.
    if (this != &other) {
        CheckOperation copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Exchanges the contents instead of clearing the source, which ends up with this item's former
// values. A new member needs a swap here as well, since copy assignment and the move constructor
// both rest on this operator.
CheckOperation &CheckOperation::operator=(CheckOperation &&other) noexcept
{
    std::swap(m_method, other.m_method);
    std::swap(m_itemType, other.m_itemType);
    std::swap(m_agentFlag, other.m_agentFlag);
    std::swap(m_agent, other.m_agent);
    std::swap(m_provider, other.m_provider);
    m_providerInn.swap(other.m_providerInn);
    m_itemName.swap(other.m_itemName);
    m_itemUnit.swap(other.m_itemUnit);
    m_code.swap(other.m_code);
    std::swap(m_price, other.m_price);
    std::swap(m_quantity, other.m_quantity);
    std::swap(m_totalSum, other.m_totalSum);
    m_additionalParameter.swap(other.m_additionalParameter);
    std::swap(m_discount, other.m_discount);
    std::swap(m_section, other.m_section);
    m_sectionName.swap(other.m_sectionName);
    m_printableData.swap(other.m_printableData);
    m_barcodes.swap(other.m_barcodes);
    m_customProperties.swap(other.m_customProperties);
    std::swap(m_tax, other.m_tax);
    m_countryCode.swap(other.m_countryCode);
    m_declaration.swap(other.m_declaration);
    m_tradeMark.swap(other.m_tradeMark);
    std::swap(m_excise, other.m_excise);
    std::swap(m_unitVat, other.m_unitVat);
    std::swap(m_itemVat, other.m_itemVat);
    return *this;
}

CheckOperation::~CheckOperation() = default;

void CheckOperation::setPrice(const brass::FixNumber &price)
{
    m_price = money::normalized(price);
}

void CheckOperation::setTotalSum(const brass::FixNumber &total)
{
    // Same multiplier as the price: total() and totalIsValid() compare raw values and reject a
    // stored total at another multiplier.
    m_totalSum = money::normalized(total);
}

void CheckOperation::setTaxNumber(const quint8 &rate)
{
    m_tax = Tax(static_cast<TaxRate>(rate));
}

bool CheckOperation::operator==(const CheckOperation &other) const
{
    // The stored total, the print text and the custom properties take no part, so items that
    // differ only in those compare equal.
    return m_method == other.m_method && m_itemType == other.m_itemType
           && m_agentFlag == other.m_agentFlag && m_agent == other.m_agent
           && m_provider == other.m_provider && m_providerInn == other.m_providerInn
           && m_itemName == other.m_itemName && m_itemUnit == other.m_itemUnit
           && m_code == other.m_code && m_price == other.m_price
           && m_quantity == other.m_quantity && m_discount == other.m_discount
           && m_additionalParameter == other.m_additionalParameter
           && m_section == other.m_section && m_sectionName == other.m_sectionName
           && m_barcodes == other.m_barcodes && m_tax.rate() == other.m_tax.rate()
           && m_countryCode == other.m_countryCode && m_declaration == other.m_declaration
           && m_tradeMark == other.m_tradeMark && m_excise == other.m_excise
           && m_unitVat == other.m_unitVat && m_itemVat == other.m_itemVat;
}

bool CheckOperation::equil(const CheckOperation &other) const
{
    // The quantity is left out, so two lines of the same goods in different amounts match.
    return m_itemName == other.m_itemName && m_code == other.m_code
           && m_price == other.m_price && m_section == other.m_section
           && m_tax.rate() == other.m_tax.rate();
}

brass::FixNumber CheckOperation::priceTimesQuantity() const
{
    // Copied for its multiplier: the result stays in the price's units and only the raw value is
    // replaced.
    brass::FixNumber product = m_price;
    const qint64 price = m_price.value();
    const qint64 quantity = m_quantity.value();
    const quint32 divisor = m_quantity.realMultiplier();
    // The integer path below needs a divisor other than zero and a remainder that is not negative,
    // or its rounding test would not hold. Other input goes through floating point.
    if (price < 0 || quantity < 0 || divisor == 0) {
        product.setDouble(m_price.toDouble() * m_quantity.toDouble());
        return product;
    }
    // The exact product in the price's units (kopecks), rounded once, half
    // to even on the whole remainder: 1451 x 0.01 = 14.51 gives 15, 14.50
    // gives 14 and 15.50 gives 16.
    const __int128 exact = static_cast<__int128>(price) * quantity;
    // With the quantity in thousandths, 3.33 x 1.5 is 333 * 1500 = 499500: kept is 499 and dropped
    // 500, a tie on an odd number, so it becomes 500. 99.99 x 1.5 is 14998500: a tie on the even
    // 14998, which stays.
    __int128 kept = exact / divisor;
    const __int128 dropped = exact % divisor;
    if (2 * dropped > divisor || (2 * dropped == divisor && (kept & 1) != 0))
        ++kept;
    // The product of two 64-bit values fits in 128 bits but perhaps not in the result, so it stops
    // at the largest qint64 instead of wrapping round.
    const __int128 most = std::numeric_limits<qint64>::max();
    product.setValue(static_cast<qint64>(kept > most ? most : kept));
    return product;
}

brass::FixNumber CheckOperation::total() const
{
    // The stored total wins only when it is close enough to be a rounding correction. For 33.33 x
    // 3 the product is 9999 kopecks: a stored 10000 is returned as it is, while a stored 10002 is
    // 3 away and gives 9999.
    const brass::FixNumber product = priceTimesQuantity();
    if (m_totalSum.value() > 0 && m_totalSum.realMultiplier() == product.realMultiplier()
        && qAbs(product.value() - m_totalSum.value()) <= TOTAL_TOLERANCE)
        return m_totalSum;
    return product;
}

bool CheckOperation::totalIsValid() const
{
    // An unset total is zero and there is nothing to check. Zero and negative stored totals are
    // also passed over by total(), which then returns the product.
    if (m_totalSum.value() <= 0)
        return true;
    const brass::FixNumber product = priceTimesQuantity();
    if (product.realMultiplier() != m_totalSum.realMultiplier())
        return false;
    return qAbs(product.value() - m_totalSum.value()) <= TOTAL_TOLERANCE;
}

brass::FixNumber CheckOperation::discountSumm() const
{
    // Works from total(), not from the bare product, so a stored total that is accepted also
    // shifts a percentage discount. A discount given as an amount does not depend on it.
    return m_discount.amountFor(total());
}

brass::FixNumber CheckOperation::taxSum() const
{
    return m_tax(total());
}

bool CheckOperation::isValid() const
{
    return bool(m_tax) && !m_itemName.isEmpty() && m_price.value() > 0
           && m_quantity.value() > 0;
}

QVariantMap CheckOperation::toMap() const
{
    QVariantMap map{{QStringLiteral("item"), m_itemName},
                    {QStringLiteral("price"), m_price.toMap()},
                    {QStringLiteral("quant"), m_quantity.toMap()},
                    {QStringLiteral("tax"), static_cast<int>(m_tax.rate())},
                    {QStringLiteral("sect"), static_cast<int>(m_section)},
                    {QStringLiteral("code"), m_code.toHex()}};
    // Written only when above zero; setMap takes a missing entry to mean no discount.
    if (m_discount.isValid())
        map.insert(QStringLiteral("discount"), m_discount.toMap());
    return map;
}

void CheckOperation::setMap(const QVariantMap &map)
{
    m_itemName = map.value(QStringLiteral("item")).toString();
    brass::FixNumber number;
    number.setMap(map.value(QStringLiteral("price")).toMap());
    // Through the setter, so that a price at another multiplier is rounded to kopecks. The
    // quantity below keeps the multiplier found in the map.
    setPrice(number);
    m_quantity.setMap(map.value(QStringLiteral("quant")).toMap());
    // Cleared first, so that an item used again does not keep the discount of an earlier map.
    m_discount = CheckDiscount();
    if (map.contains(QStringLiteral("discount")))
        m_discount.setMap(map.value(QStringLiteral("discount")).toMap());
    m_tax = Tax(static_cast<TaxRate>(map.value(QStringLiteral("tax")).toUInt() & 0xFF));
    m_section = static_cast<quint8>(map.value(QStringLiteral("sect")).toUInt() & 0xFF);
    m_code = QByteArray::fromHex(map.value(QStringLiteral("code")).toString().toLatin1());
    m_sectionName.clear();
}

// A property that is dropped (reset to null) is left as it was before, but
// for the agent structures of an agent's item: toItemProperty relies on that.
PFiscalDocPropertyBase CheckOperation::getProperty(PFiscalDocPropertyBase &property,
                                                   CheckOptions options) const
{
    if (!property)
        return property;
    const quint16 tag = property->tag();
    // Decides on the tags 1222, 1223, 1224 and 1226 together: agent or provider data set on an
    // item without an agent flag stays in the item but is not written.
    const bool agent = m_agentFlag != AgentNone;
    switch (tag) {
    case 1214:
        property->setValue(static_cast<int>(m_method));
        break;
    case 1212:
        property->setValue(static_cast<int>(m_itemType));
        break;
    case 1222:
        if (agent)
            property->setValue(static_cast<int>(m_agentFlag));
        else
            property.reset();
        break;
    case 1223:
        if (agent)
            m_agent.getProperty(property);
        else
            property.reset();
        break;
    case 1224:
        if (agent)
            m_provider.getProperty(property);
        else
            property.reset();
        break;
    case 1226:
        if (agent && !m_providerInn.isEmpty())
            property->setValue(m_providerInn);
        else
            property.reset();
        break;
    case 1030:
        // An advance may come without a name, and its item is then written
        // without one; a name given is written as given, whatever the method.
        if (m_method == MethodAdvance && m_itemName.isEmpty())
            property.reset();
        else
            property->setValue(m_itemName);
        break;
    case 1197:
        setTextOrDrop(property, m_itemUnit);
        break;
    case 1162: {
        const QByteArray trimmed = m_code.trimmed();
        const QByteArray bytes = trimmed.isEmpty()
                                     ? ProductCodeCreator::normalize(trimmed, nullptr)
                                     : m_code.left(PRODUCT_CODE_LENGTH);
        property->setValue(bytes.toHex());
        break;
    }
    case 1079:
        property->setValue(amountValue(m_price, options));
        break;
    case 1023:
        property->setValue(m_quantity.toMap());
        break;
    case 1199:
        property->setValue(static_cast<int>(m_tax.rate()));
        break;
    case 1043:
        // Uses total() and not m_totalSum, so a stored total too far from price times quantity is
        // replaced by the product in the document.
        property->setValue(amountValue(total(), options));
        break;
    case 1198:
    case 1200: {
        // As given; none when the item gives none.
        const qint64 vat = tag == 1198 ? m_unitVat : m_itemVat;
        if (vat < 0)
            property.reset();
        else
            property->setValue(static_cast<qlonglong>(vat));
        break;
    }
    case 1191:
        if (m_additionalParameter.isEmpty())
            property.reset();
        else
            property->setValue(m_additionalParameter.left(ADDITIONAL_PARAMETER_LENGTH));
        break;
    case 1229:
        // The excise amount as given, 0 too; none when the item gives none.
        if (m_excise < 0)
            property.reset();
        else
            property->setValue(static_cast<qlonglong>(m_excise));
        break;
    case 1230:
    case 1231: {
        // Written as given (the request checks refuse a longer text).
        setTextOrDrop(property, (tag == 1230 ? m_countryCode : m_declaration).left(property->size()));
        break;
    }
    case 3000:
    case 3001:
        // One discount object serves both tags: a discount goes to 3000 and a markup to 3001, and
        // the other tag is dropped.
        if ((tag == 3000) != m_discount.isDiscount() || !m_discount.isValid()) {
            property.reset();
        } else {
            // A percentage leaves as money: 10 % off with a total of 90.00 is written as 1000
            // kopecks. When read back it is a fixed amount, since the percentage itself is not
            // written.
            property->setValue(static_cast<qlonglong>(money::kopecks(discountSumm())));
            if (tag == 3000 && !m_discount.name().isEmpty())
                property->setCaptions(QStringList{m_discount.name()});
        }
        break;
    case 3005:
        setTextOrDrop(property, m_printableData);
        break;
    case 3018:
        setTextOrDrop(property, m_tradeMark);
        break;
    default:
        if (isBarcodeTag(tag)) {
            setTextOrDrop(property, m_barcodes.value(static_cast<PropertyTag>(tag)));
        } else if (isCustomTag(tag)) {
            const PFiscalDocPropertyBase stored =
                m_customProperties.value(static_cast<PropertyTag>(tag));
            // Handed out as a clone, so that filling or changing the document does not touch the
            // property the item holds.
            if (stored)
                property = stored->clone();
        }
        break;
    }
    return property;
}

PFiscalDocPropertyBase CheckOperation::toProperty(PFiscalDocPropertyBase &property,
                                                  CheckContent content,
                                                  CheckOptions options) const
{
    if (!property)
        return property;
    // The content choice applies only to the children of a 1059 structure; a single tag is filled
    // whatever the content.
    if (property->tag() != 1059)
        return getProperty(property, options);
    const auto complex = property.dynamicCast<FiscalDocComplexProperty>();
    if (!complex)
        return property;
    fillItemsOrDrop(property, *complex, [&](PFiscalDocPropertyBase &child) {
        // A child from tag 3000 on is turned down before getProperty sees it when the content is
        // fiscal. The null test comes before tag(), and getProperty answers null for a null child.
        return (content != ContentFiscal || !child || child->tag() < 3000) && getProperty(child, options);
    });
    return property;
}

// Kept in step with getProperty for the tags from 3000.
bool CheckOperation::hasPrintOnlyRequisites() const
{
    // A valid discount is enough whichever way it goes, as getProperty writes it to either 3000 or
    // 3001.
    if (m_discount.isValid() || !m_printableData.isEmpty() || !m_tradeMark.isEmpty())
        return true;
    for (auto it = m_barcodes.constBegin(); it != m_barcodes.constEnd(); ++it) {
        // setBarcodes accepts a map with any keys, so those outside the barcode range are skipped
        // here; getProperty does not write them from this map either.
        if (isBarcodeTag(it.key()) && !it.value().isEmpty())
            return true;
    }
    return false;
}

PFiscalDocPropertyBase CheckOperation::toItemProperty(const FiscalDocComplexProperty &itemTemplate,
                                                     QVector<PFiscalDocPropertyBase> &spare,
                                                     CheckContent content) const
{
    const QList<PFiscalDocPropertyBase> templates = itemTemplate.items();
    // Only the number of slots is compared. A spare list therefore belongs to one template: used
    // with another template of the same length, it would supply copies of the wrong properties.
    if (spare.size() != templates.size())
        spare = QVector<PFiscalDocPropertyBase>(templates.size());
    QList<PFiscalDocPropertyBase> kept;
    for (int i = 0; i < templates.size(); ++i) {
        const PFiscalDocPropertyBase &source = templates.at(i);
        if (!source || (content == ContentFiscal && source->tag() >= 3000))
            continue;
        PFiscalDocPropertyBase child = spare.at(i) ? spare.at(i) : source->clone();
        // The slot is emptied before filling: a child that is kept now belongs to the finished
        // document, and the next item must not find it here and overwrite it.
        spare[i].reset();
        // A second reference, because getProperty nulls child when it drops it and the object
        // would be lost for reuse.
        const PFiscalDocPropertyBase copy = child;
        if (getProperty(child, CheckOptions())) {
            kept.append(child);
        } else if (m_agentFlag == AgentNone || !copy.dynamicCast<FiscalDocComplexProperty>()) {
            // getProperty drops a property without changing it first (only
            // the agent structures of an agent's item are filled before they
            // may be dropped), so the copy is still the template's and serves
            // the next item.
            spare[i] = copy;
        }
    }
    // Null tells the caller that there is no structure to add, instead of handing over an empty
    // one.
    if (kept.isEmpty())
        return PFiscalDocPropertyBase();
    PFiscalDocPropertyBase property = itemTemplate.cloneForParsing();
    property.staticCast<FiscalDocComplexProperty>()->setItems(kept);
    return property;
}

bool CheckOperation::setProperty(const PFiscalDocPropertyBase &property)
{
    // The flag is thrown away here, so a false result does not tell a refused value from a tag
    // that is not a standard requisite. The fromProperty overload with refusedTag does.
    bool refused = false;
    return readProperty(property, &refused);
}

// Common reader behind setProperty and fromProperty. The pointer refused must not be null and must
// start as false: it is set to true on a value out of range and otherwise left alone.
bool CheckOperation::readProperty(const PFiscalDocPropertyBase &property, bool *refused)
{
    if (!property)
        return false;
    const quint16 tag = property->tag();
    const QVariant value = property->value();
    switch (tag) {
    case 1023: {
        brass::FixNumber quantity;
        quantity.setMap(value.toMap());
        const quint32 multiplier = quantity.realMultiplier();
        // A quantity too large for thousandths keeps its own multiplier: the
        // value stays exact instead of overflowing.
        const qint64 limit = std::numeric_limits<qint64>::max() / 1000;
        if (multiplier >= 1 && multiplier < 1000 && quantity.value() >= -limit
            && quantity.value() <= limit) {
            // Brings the quantity to thousandths: 1.5 given as 15 at multiplier 10 becomes 15 *
            // 1000 / 10 = 1500. The multiplication comes first to keep the decimals, which is why
            // the limit above is needed.
            quantity.setValue(quantity.value() * 1000 / multiplier);
            quantity.setRealMultiplier(1000);
        }
        m_quantity = quantity;
        return true;
    }
    case 1030:
        m_itemName = value.toString();
        return true;
    case 1043:
        m_totalSum = kopecksToMoney(value.toLongLong());
        return true;
    case 1198:
    case 1200:
        // VAT amounts per unit and per item: kept to be written as given,
        // never read as the item total, which only 1043 carries.
        (tag == 1198 ? m_unitVat : m_itemVat) = value.toLongLong();
        return true;
    case 1079:
        m_price = kopecksToMoney(value.toLongLong());
        return true;
    case 1162: {
        const QByteArray bytes = QByteArray::fromHex(value.toByteArray());
        m_code = ProductCodeCreator::normalize(bytes, nullptr);
        // A product code and a trade mark displace each other: this tag clears the mark, and 3018
        // replaces the code with one made from the mark. When a structure has both, the one read
        // last decides.
        m_tradeMark.clear();
        qWarning() << logbinary(bytes, "UTF-8") << logtab << logbinary(m_code, "UTF-8");
        return true;
    }
    case 1191:
        m_additionalParameter = value.toString();
        return true;
    case 1197:
        m_itemUnit = value.toString();
        return true;
    case 1199:
        m_tax = Tax(static_cast<TaxRate>(value.toUInt() & 0xFF));
        return true;
    case 1212: {
        const quint8 type = static_cast<quint8>(value.toUInt() & 0xFF);
        if (type >= ItemGoods && type <= ItemOther) {
            m_itemType = static_cast<PaymentItemType>(type);
            return true;
        }
        *refused = true;
        return false;
    }
    case 1214: {
        const quint8 method = static_cast<quint8>(value.toUInt() & 0xFF);
        if (method >= MethodFullPrepayment && method <= MethodCreditPayment) {
            m_method = static_cast<PaymentMethod>(method);
            return true;
        }
        *refused = true;
        // The earlier payment method stays in place after a refusal.
        return false;
    }
    case 1222: {
        const quint8 flag = static_cast<quint8>(value.toUInt() & 0xFF);
        // Accepts no flag or exactly one bit. flag & (flag - 1) clears the lowest set bit: 4 & 3
        // is 0 and passes, 6 & 5 is 4 and is refused.
        if (flag == 0 || (flag <= AgentOther && (flag & (flag - 1)) == 0)) {
            m_agentFlag = static_cast<AgentFlag>(flag);
            return true;
        }
        // Unlike a refused payment method, a refused flag also clears the old one, so the item is
        // then written without its agent tags.
        m_agentFlag = AgentNone;
        *refused = true;
        return false;
    }
    case 1223:
        m_agent.setProperty(property);
        return true;
    case 1224:
        m_provider.setProperty(property);
        return true;
    case 1226:
        m_providerInn = value.toString();
        return true;
    case 1229:
        m_excise = value.toLongLong();
        return true;
    case 1230:
        m_countryCode = value.toString().left(property->size());
        return true;
    case 1231:
        m_declaration = value.toString().left(property->size());
        return true;
    case 3000:
    case 3001:
        // The value arrives as an amount in kopecks, so an earlier percentage mode has to be
        // switched off or 1000 would be taken as a percentage instead of 10.00. If both tags are
        // present, the later one overwrites the earlier.
        m_discount.setPercent(false);
        m_discount.setIsDiscount(tag == 3000);
        m_discount.setValue(kopecksToMoney(value.toLongLong()));
        return true;
    case 3005:
        m_printableData.append(QLatin1Char('\n')).append(value.toString());
        return true;
    case 3018: {
        m_code.clear();
        m_tradeMark = value.toString().trimmed();
        ProductCodeCreator creator(nullptr);
        m_code = creator.create(m_tradeMark);
        return false;
    }
    default:
        if (isBarcodeTag(tag)) {
            m_barcodes.insert(static_cast<PropertyTag>(tag), value.toString());
            return true;
        }
        // Kept for getProperty to write back, but not counted as a standard requisite. The result
        // is therefore false and no refusal is reported.
        if (isCustomTag(tag))
            m_customProperties.insert(static_cast<PropertyTag>(tag), property);
        return false;
    }
}

bool CheckOperation::fromProperty(const PFiscalDocPropertyBase &property)
{
    return fromProperty(property, nullptr);
}

bool CheckOperation::fromProperty(const PFiscalDocPropertyBase &property,
                                  PropertyTag *refusedTag)
{
    // Cleared before any return, so the caller never reads a tag left over from an earlier call.
    if (refusedTag)
        *refusedTag = TagNone;
    if (!property)
        return false;
    if (property->tag() != 1059) {
        bool refused = false;
        const bool taken = readProperty(property, &refused);
        if (refused && refusedTag)
            *refusedTag = static_cast<PropertyTag>(property->tag());
        return taken;
    }
    // A structure without 3000 or 3001 means no discount, so the old one goes first. Other fields
    // keep their earlier values when their tags are missing.
    m_discount = CheckDiscount();
    const auto complex = property.dynamicCast<FiscalDocComplexProperty>();
    if (!complex)
        return false;
    bool all = true;
    const auto children = complex->items();
    for (const PFiscalDocPropertyBase &child : children) {
        bool refused = false;
        // Reading goes on after a failure, so the remaining children are still taken. False for
        // the whole means that at least one child was not accepted as a standard requisite, not
        // that the item is unchanged.
        if (!readProperty(child, &refused))
            all = false;
        // The first refusal is kept and later ones are passed over. A null child is safe to meet
        // here, as readProperty returns false for it without setting refused and tag() is not
        // reached.
        if (refused && refusedTag && *refusedTag == TagNone)
            *refusedTag = static_cast<PropertyTag>(child->tag());
    }
    return all;
}

} // namespace pellan
