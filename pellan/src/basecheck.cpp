/*
 * Keeps the state of one receipt, with its items and its payments by money type, works out totals,
 * balance and change, and converts the receipt to and from tagged fiscal properties.
 * parseProperties() checks a client's list entry by entry and passes each accepted property to
 * setProperty(), which stores it. toProperties() goes the other way: it asks getProperty() for the
 * tags of the document type, then getOperations() for the items. Totals are not cached, so each
 * query adds up the current items or payments.
 */
#include "basecheck.h"

#include "basefiscaldocument.h"
#include "checkmoney_p.h"
#include "fiscaldoccomplexproperty.h"
#include "fiscaldocpropertytemplateloader.h"
#include "propertyfill_p.h"
#include "requestvalue.h"

#include <QObject>

#include <cmath>
#include <limits>

#include <utility>

namespace pellan {

const QSet<CheckType> VALID_CHECK_TYPES{CheckIncome, CheckIncomeReturn, CheckExpense,
                                        CheckExpenseReturn, CheckIncomeCorrection,
                                        CheckExpenseCorrection};

namespace {

// Bounds the recursion over nested lists that come from a client. The top level is depth 0, so
// depth 16 is still read and depth 17 is refused.
constexpr int MAX_NESTING = 16;

bool isPaymentTag(quint16 tag)
{
    return tag == 1031 || tag == 1081 || tag == 1215 || tag == 1216 || tag == 1217;
}

// Must cover the same tags as isPaymentTag(): setProperty() uses the result as a map key without
// checking it, so a tag missing here would file its payment under MoneyInvalid.
MoneyType moneyTypeOfTag(quint16 tag)
{
    switch (tag) {
    case 1031: return MoneyCash;
    case 1081: return MoneyElectronic;
    case 1215: return MoneyPrepayment;
    case 1216: return MoneyPostpayment;
    case 1217: return MoneyCounterProvision;
    default: return MoneyInvalid;
    }
}

bool isVatTag(quint16 tag)
{
    return tag >= 1102 && tag <= 1107;
}

bool validMoneyType(MoneyType type)
{
    // A range test, so an enum value added between these two would count as a valid payment type
    // too.
    return type >= MoneyCash && type <= MoneyCounterProvision;
}

// Requisites that are not part of the client's answer list: the items come
// separately; the total, date-time, document and receipt numbers, format
// versions, shift number and VAT amounts are left out.
const QSet<quint16> &excludedAnswerTags()
{
    // Built on the first call and then shared. Tags 1020 and 1038 and the VAT amounts do get
    // values from getProperty(), so for them this list is what keeps them out of the answer.
    static const QSet<quint16> tags{1059, 1020, 1012, 1040, 1190, 1209, 1038,
                                    1042, 1102, 1103, 1104, 1105, 1106, 1107};
    return tags;
}

// Counts the entries of a requisite list, nested "fiscprops" included, and
// stops as soon as the count passes `limit`.
int countEntries(const QVariantList &list, int limit, int depth)
{
    // Too deep a list is reported as too long, so the caller needs just one comparison to refuse
    // both.
    if (depth > MAX_NESTING)
        return limit + 1;
    int count = list.size();
    for (const QVariant &entry : list) {
        if (count > limit)
            break;
        if (entry.userType() != QMetaType::QVariantMap
            && entry.userType() != QMetaType::QVariantHash)
            continue;
        const QVariantMap map = entry.toMap();
        const auto it = map.constFind(QStringLiteral("fiscprops"));
        // The nested call gets only the allowance that is left: with a limit of 100 and 40 counted
        // so far it receives 60, and a result of 61 brings the count to 101, which ends the loop.
        // A list's size is added whole, so the result may pass the limit by more than one.
        if (it != map.constEnd())
            count += countEntries(it.value().toList(), limit - count, depth + 1);
    }
    return count;
}

// Quantities are kept in thousandths; valueFits() uses this to see whether a rescaled quantity
// still fits.
constexpr quint32 QUANTITY_MULTIPLIER = 1000;

// The tag number of a requisite entry, read as every reader of a request
// reads it (a fraction, a sign or a blank would otherwise make another tag).
bool readTag(const QVariant &value, quint16 *tag)
{
    return requestTag(value, tag);
}

// Whether a structured requisite's "fiscprops" is a list whose every entry,
// nested lists included, is an object carrying a tag number that fits 16
// bits. The property layer would drop an entry without a tag, read anything
// but a list as no children, and cut a larger number into another tag; a
// client's list must not lose or change entries unseen.
bool childEntriesWellFormed(const QVariant &children, int depth)
{
    if (depth > MAX_NESTING || children.userType() != QMetaType::QVariantList)
        return false;
    const QVariantList list = children.toList();
    for (const QVariant &entry : list) {
        if (entry.userType() != QMetaType::QVariantMap
            && entry.userType() != QMetaType::QVariantHash)
            return false;
        const QVariantMap map = entry.toMap();
        const auto tag = map.constFind(QStringLiteral("tag"));
        if (tag == map.constEnd())
            return false;
        quint16 number = 0;
        if (!readTag(tag.value(), &number))
            return false;
        const auto nested = map.constFind(QStringLiteral("fiscprops"));
        // A missing "fiscprops" marks a plain value and passes. One that is present must be a
        // list, so a number or a text there fails the whole structure.
        if (nested != map.constEnd() && !childEntriesWellFormed(nested.value(), depth + 1))
            return false;
    }
    return true;
}

// Whether `value` is a whole, non-negative number below 256 to the power of
// `bytes` (any 64-bit number for 8 bytes and more). A fractional number is
// refused rather than rounded: it cannot be a count of kopecks.
bool fitsAmount(const QVariant &value, ushort bytes)
{
    // A limit of 0 stands for no upper bound. One byte gives 256 and four bytes give 4294967296;
    // eight bytes are left out because shifting a 64-bit number by 64 is undefined. A size of 0 is
    // unbounded as well.
    const quint64 limit = bytes > 0 && bytes < 8 ? quint64(1) << (8 * bytes) : 0;
    qint64 number = 0;
    if (!requestWholeNumber(value, &number) || number < 0)
        return false;
    return limit == 0 || quint64(number) < limit;
}

// Whether a requisite read from a client's list holds a value its tag can
// carry: numbers where the format has unsigned numbers, a decimal number for
// quantities, no structure where a text is expected. Values that pass are
// still converted by the usual rules; this only keeps a malformed value from
// being taken as zero or as an empty text without a word.
bool valueFits(const PFiscalDocPropertyBase &property, int depth = 0)
{
    if (!property || depth > MAX_NESTING)
        return false;
    // A structure is judged by its children alone, and one bad child refuses all of it. With no
    // children there is nothing to refuse, so it passes.
    if (const auto complex = property.dynamicCast<FiscalDocComplexProperty>()) {
        const auto children = complex->items();
        for (const PFiscalDocPropertyBase &child : children) {
            if (!valueFits(child, depth + 1))
                return false;
        }
        return true;
    }
    const QVariant value = property->value();
    const int type = value.userType();
    const bool structure = type == QMetaType::QVariantMap || type == QMetaType::QVariantList
                           || type == QMetaType::QVariantHash;
    bool ok = false;
    switch (property->propertyType()) {
    case String:
        return !structure;
    case Bytes:
        // A single byte is treated as a number from 0 to 255; longer byte fields accept whatever
        // is not a structure.
        if (property->size() != 1)
            return !structure;
        return fitsAmount(value, 1);
    case Vln:
        // Amounts in kopecks: a whole number that the tag's bytes can hold,
        // so that sums of a receipt's amounts stay exact.
        return fitsAmount(value, property->size());
    case UInt32:
    case UInt16:
    case ByteFlags:
        return fitsAmount(value, property->size());
    case UnixTime:
        // A date inside a structure (the correction basis date, 1178) that
        // does not read as a date-time would be dropped from the document
        // without a word; refuse it instead. At the top level a date-time is
        // not a receipt requisite and is answered as unsupported.
        return depth == 0 || value.toDateTime().isValid();
    case Fvln: {
        if (type != QMetaType::QVariantMap)
            return false;
        const QVariantMap map = value.toMap();
        // Both numbers are read through their text, so a fraction fails to parse; converting a
        // double directly would round it. A multiplier of zero is refused because no quantity can
        // be expressed with it.
        const uint multiplier = map.value(QStringLiteral("rm")).toString().toUInt(&ok);
        if (!ok || multiplier == 0)
            return false;
        const qint64 raw = map.value(QStringLiteral("value")).toString().toLongLong(&ok);
        if (!ok)
            return false;
        // A quantity in fewer decimals is rescaled to thousandths; it must
        // still fit a 64-bit number there.
        const qint64 limit = std::numeric_limits<qint64>::max() / QUANTITY_MULTIPLIER;
        // With "rm" 1 the raw number grows a thousandfold, so 9223372036854775 is the largest that
        // fits. The same bound is used for each multiplier below 1000, although "rm" 100 needs
        // only a tenfold step. From 1000 up nothing is scaled up, so no bound is needed.
        return multiplier >= QUANTITY_MULTIPLIER || (raw >= -limit && raw <= limit);
    }
    default:
        return true;
    }
}

} // namespace

// Starts as an unopened, printable income receipt with no tax system chosen. The move constructor
// relies on this state, since it is what the source is left with.
BaseCheck::BaseCheck()
    : m_isOpened(false)
    , m_printable(true)
    , m_type(PaymentIncome)
    , m_checkType(CheckIncome)
    , m_tax(TaxUnset)
    , m_cycleNumber(0)
{
}

// Custom properties are held by pointer, so they are cloned; a plain copy would let a change made
// through one receipt show in the other. A new member has to be added here, in the copy assignment
// and in swapBase().
BaseCheck::BaseCheck(const BaseCheck &other)
    : m_isOpened(other.m_isOpened)
    , m_printable(other.m_printable)
    , m_userName(other.m_userName)
    , m_userInn(other.m_userInn)
    , m_type(other.m_type)
    , m_checkType(other.m_checkType)
    , m_tax(other.m_tax)
    , m_cashier(other.m_cashier)
    , m_cashierInn(other.m_cashierInn)
    , m_regNumber(other.m_regNumber)
    , m_paymentAddress(other.m_paymentAddress)
    , m_paymentPlace(other.m_paymentPlace)
    , m_operations(other.m_operations)
    , m_payments(other.m_payments)
    , m_cycleNumber(other.m_cycleNumber)
    , m_printableData(other.m_printableData)
    , m_customProperties(clonedProperties(other.m_customProperties))
{
}

BaseCheck::BaseCheck(BaseCheck &&other) noexcept
    : BaseCheck()
{
    // This object is freshly constructed at this point, so after the swap the source is an empty
    // receipt that can be used again.
    swapBase(other);
}

BaseCheck &BaseCheck::operator=(const BaseCheck &other)
{
    if (this == &other)
        return *this;
    m_isOpened = other.m_isOpened;
    m_printable = other.m_printable;
    m_userName = other.m_userName;
    m_userInn = other.m_userInn;
    m_type = other.m_type;
    m_checkType = other.m_checkType;
    m_tax = other.m_tax;
    m_cashier = other.m_cashier;
    m_cashierInn = other.m_cashierInn;
    m_regNumber = other.m_regNumber;
    m_paymentAddress = other.m_paymentAddress;
    m_paymentPlace = other.m_paymentPlace;
    m_operations = other.m_operations;
    m_payments = other.m_payments;
    m_cycleNumber = other.m_cycleNumber;
    m_printableData = other.m_printableData;
    m_customProperties = clonedProperties(other.m_customProperties);
    return *this;
}

BaseCheck &BaseCheck::operator=(BaseCheck &&other) noexcept
{
    // Unlike after move construction, the source now holds this receipt's former contents, which
    // live on until it is destroyed or assigned again.
    swapBase(other);
    return *this;
}

BaseCheck::~BaseCheck() = default;

// Both move operations depend on this list: a member left out would silently stay behind in the
// source. Swapping exchanges handles and plain values without allocating, which is what allows
// noexcept.
void BaseCheck::swapBase(BaseCheck &other) noexcept
{
    std::swap(m_isOpened, other.m_isOpened);
    std::swap(m_printable, other.m_printable);
    m_userName.swap(other.m_userName);
    m_userInn.swap(other.m_userInn);
    std::swap(m_type, other.m_type);
    std::swap(m_checkType, other.m_checkType);
    std::swap(m_tax, other.m_tax);
    m_cashier.swap(other.m_cashier);
    m_cashierInn.swap(other.m_cashierInn);
    m_regNumber.swap(other.m_regNumber);
    m_paymentAddress.swap(other.m_paymentAddress);
    m_paymentPlace.swap(other.m_paymentPlace);
    m_operations.swap(other.m_operations);
    m_payments.swap(other.m_payments);
    std::swap(m_cycleNumber, other.m_cycleNumber);
    m_printableData.swap(other.m_printableData);
    m_customProperties.swap(other.m_customProperties);
}

void BaseCheck::setType(quint8 type)
{
    // A value outside the range replaces the current type with PaymentTypeUnset; the earlier type
    // is not kept.
    m_type = type >= PaymentIncome && type <= PaymentExpenseReturn ? static_cast<PaymentType>(type)
                                                                   : PaymentTypeUnset;
}

void BaseCheck::setTax(quint8 tax)
{
    // Accepted values are listed one by one, so any other number, a combination of them included,
    // resets the tax system to TaxUnset.
    switch (tax) {
    case TaxGeneral:
    case TaxSimplifiedIncome:
    case TaxSimplifiedIncomeExpense:
    case TaxImputedIncome:
    case TaxAgricultural:
    case TaxPatent:
        m_tax = static_cast<FDTax>(tax);
        break;
    default:
        m_tax = TaxUnset;
        break;
    }
}

// Gives back a copy of the first item that equil() accepts, so changing it does not touch the
// receipt. With no match the result is a default item, not an error.
CheckOperation BaseCheck::findOperation(const CheckOperation &operation) const
{
    for (const CheckOperation &item : m_operations) {
        if (item.equil(operation))
            return item;
    }
    return CheckOperation();
}

// Takes a quantity back from the first matching item only and never spreads it over several. From
// an item of 5, taking 2 leaves 3, taking 5 removes the item, and taking 6 changes nothing.
void BaseCheck::stornoOperation(const CheckOperation &operation)
{
    // A negative quantity would be subtracted and so increase the item.
    if (operation.quantity().value() <= 0)
        return;
    for (int i = 0; i < m_operations.size(); ++i) {
        CheckOperation &item = m_operations[i];
        if (!item.equil(operation))
            continue;
        if (item.quantity() >= operation.quantity()) {
            const brass::FixNumber rest = item.quantity() - operation.quantity();
            if (rest.value() > 0)
                item.setQuantity(rest);
            else
                m_operations.removeAt(i);
        }
        // Stops at the first match even if it was too small. After removeAt() the reference `item`
        // is dangling, so the loop must not go on.
        return;
    }
}

void BaseCheck::setPayments(const QMap<MoneyType, CheckPayment> &payments)
{
    m_payments.clear();
    // The map is rebuilt from each payment's own type and the incoming key is ignored. If two
    // payments name the same type, the one with the later key wins; they are not added together.
    for (const CheckPayment &payment : payments) {
        const MoneyType type = payment.moneyType();
        if (validMoneyType(type))
            m_payments.insert(type, CheckPayment(type, money::normalized(payment.sum())));
    }
}

void BaseCheck::addPayment(const CheckPayment &payment)
{
    const MoneyType type = payment.moneyType();
    if (!validMoneyType(type))
        return;
    const brass::FixNumber sum = money::normalized(payment.sum());
    // Keeps one entry per money type: a second cash payment raises the first one's sum, whereas
    // setPayments() replaces.
    auto it = m_payments.find(type);
    if (it != m_payments.end())
        it->addSum(sum);
    else
        m_payments.insert(type, CheckPayment(type, sum));
}

CheckPayment BaseCheck::payment(MoneyType type) const
{
    // An absent type yields a zero payment that still carries the requested type, so
    // stornoPayment() can compare it without a separate lookup.
    return m_payments.value(type, CheckPayment(type, money::zero()));
}

// Takes back the whole amount or nothing. From 500 paid, 200 leaves 300, 500 removes the entry,
// and 600 leaves the payment as it was.
void BaseCheck::stornoPayment(const CheckPayment &payment)
{
    const MoneyType type = payment.moneyType();
    const brass::FixNumber amount = money::normalized(payment.sum());
    if (!validMoneyType(type) || amount.value() <= 0)
        return;
    CheckPayment current = this->payment(type);
    if (!(current.sum() >= amount))
        return;
    current.setSum(money::normalized(current.sum() - amount));
    // An entry that reaches zero is removed, not kept, because hasPayments() only asks whether the
    // map is empty.
    if (current.sum().value() > 0)
        m_payments.insert(type, current);
    else
        m_payments.remove(type);
}

bool BaseCheck::hasPayments() const
{
    return !m_payments.isEmpty();
}

bool BaseCheck::hasOperations() const
{
    return !m_operations.isEmpty();
}

brass::FixNumber BaseCheck::totalSum(MoneyType type) const
{
    const auto it = m_payments.constFind(type);
    return it != m_payments.constEnd() ? it->sum() : money::zero();
}

brass::FixNumber BaseCheck::operationsTotal() const
{
    brass::FixNumber total = money::zero();
    for (const CheckOperation &item : m_operations)
        total += item.total();
    return total;
}

brass::FixNumber BaseCheck::paymentsTotal() const
{
    brass::FixNumber total = money::zero();
    for (const CheckPayment &payment : m_payments)
        total += payment.sum();
    return total;
}

// What is still to be paid, cut off at zero. Items of 1000 with 700 paid give 300; with 1200 paid
// the difference is -200 and the result 0, while change() reports the 200. At most one of the two
// is above zero.
brass::FixNumber BaseCheck::balance() const
{
    brass::FixNumber result = operationsTotal() - paymentsTotal();
    if (result.value() < 0)
        result.setValue(0);
    return result;
}

// Mirrors balance() with the operands exchanged, so an underpaid receipt has zero change and not a
// negative one.
brass::FixNumber BaseCheck::change() const
{
    brass::FixNumber result = paymentsTotal() - operationsTotal();
    if (result.value() < 0)
        result.setValue(0);
    return result;
}

// Returns 0 when items and payments match, 1 when money is still owed and 2 when too much was
// paid. Comparing raw values requires both totals to have the same multiplier; both start from
// money::zero().
quint8 BaseCheck::balanceSign() const
{
    const qint64 operations = operationsTotal().value();
    const qint64 payments = paymentsTotal().value();
    if (operations == payments)
        return 0;
    return operations < payments ? 2 : 1;
}

// A zero result can mean that no item has this tag or that the tax of those items comes to zero.
// getProperty() tells the two apart with taxesTags().
brass::FixNumber BaseCheck::taxSum(PropertyTag tag) const
{
    brass::FixNumber sum = money::zero();
    for (const CheckOperation &item : m_operations) {
        if (item.taxTag() == tag)
            sum += item.taxSum();
    }
    return sum;
}

QSet<PropertyTag> BaseCheck::taxesTags() const
{
    QSet<PropertyTag> tags;
    for (const CheckOperation &item : m_operations)
        tags.insert(item.taxTag());
    return tags;
}

bool BaseCheck::operator==(const BaseCheck &other) const
{
    return m_isOpened == other.m_isOpened && m_printable == other.m_printable
           && m_userName == other.m_userName && m_userInn == other.m_userInn
           && m_cycleNumber == other.m_cycleNumber && m_type == other.m_type
           && m_checkType == other.m_checkType && m_tax == other.m_tax
           && m_cashier == other.m_cashier && m_cashierInn == other.m_cashierInn
           && m_regNumber == other.m_regNumber && m_paymentAddress == other.m_paymentAddress
           && m_paymentPlace == other.m_paymentPlace && m_operations == other.m_operations
           && m_payments == other.m_payments && m_printableData == other.m_printableData;
}

// Fills the caller's property in place and returns it. When there is nothing to report for the
// tag, the caller's own pointer is reset too, so it must not be used afterwards without a null
// test. `content` affects only tag 3005 here.
PFiscalDocPropertyBase BaseCheck::getProperty(PFiscalDocPropertyBase &prop, CheckContent content,
                                              CheckOptions options) const
{
    Q_UNUSED(options)
    if (!prop)
        return prop;
    const quint16 tag = prop->tag();
    switch (tag) {
    case 1009:
        prop->setValue(m_paymentAddress);
        break;
    case 1018:
        prop->setValue(m_userInn);
        break;
    case 1020:
        // The receipt total is taken from the items, so an overpayment that leads to change does
        // not raise it.
        prop->setValue(static_cast<qlonglong>(money::kopecks(operationsTotal())));
        break;
    case 1021:
        // An empty cashier name drops the property, whereas the address, registration number and
        // user name are written even when empty.
        setTextOrDrop(prop, m_cashier);
        break;
    case 1037:
        prop->setValue(m_regNumber);
        break;
    case 1038:
        prop->setValue(static_cast<int>(m_cycleNumber));
        break;
    case 1048:
        prop->setValue(m_userName);
        break;
    case 1054:
        prop->setValue(static_cast<int>(m_type));
        break;
    case 1055:
        prop->setValue(static_cast<int>(m_tax));
        break;
    case 1187:
        prop->setValue(m_paymentPlace);
        break;
    case 1203:
        // An INN that begins with ten zeros is handled like an empty one, and the property is
        // dropped.
        if (m_cashierInn.isEmpty() || m_cashierInn.trimmed().startsWith(QStringLiteral("0000000000")))
            prop.reset();
        else
            prop->setValue(m_cashierInn);
        break;
    case 3005:
        // The extra text goes only into print and JSON output; for other content the tag is left
        // out. The stored lines become one text with line breaks.
        if (m_printableData.isEmpty() || (content != ContentPrint && content != ContentJson))
            prop.reset();
        else
            prop->setValue(m_printableData.join(QLatin1Char('\n')));
        break;
    default:
        if (isPaymentTag(tag)) {
            // A payment tag is written even when nothing was paid that way, with 0 as its value; a
            // negative sum is written as 0 too.
            const qint64 raw = money::kopecks(totalSum(moneyTypeOfTag(tag)));
            prop->setValue(static_cast<qlonglong>(raw > 0 ? raw : 0));
        } else if (isVatTag(tag)) {
            const brass::FixNumber sum = taxSum(static_cast<PropertyTag>(tag));
            // A zero amount is still reported if some item has this VAT tag; the property is
            // dropped only when no item uses it.
            if (sum.value() == 0 && !taxesTags().contains(static_cast<PropertyTag>(tag)))
                prop.reset();
            else
                prop->setValue(static_cast<qlonglong>(money::kopecks(sum)));
        } else if (isCustomTag(tag)) {
            const PFiscalDocPropertyBase stored =
                m_customProperties.value(static_cast<PropertyTag>(tag));
            // Hands out a clone so that the caller can change the result without altering the
            // stored property.
            if (stored)
                prop = stored->clone();
            else
                prop.reset();
        } else {
            prop.reset();
        }
        break;
    }
    return prop;
}

// Stores one property and returns false for null, an unsupported tag or a refused item. Repeating
// a tag has different effects: single requisites are overwritten, payments of one type are added
// up, and items and printable lines are appended.
bool BaseCheck::setProperty(const PFiscalDocPropertyBase &prop)
{
    if (!prop)
        return false;
    const quint16 tag = prop->tag();
    const QVariant value = prop->value();
    switch (tag) {
    case 1048:
        m_userName = value.toString();
        return true;
    case 1018:
        m_userInn = value.toString();
        return true;
    case 1021:
        m_cashier = value.toString();
        return true;
    case 1203:
        m_cashierInn = value.toString();
        return true;
    case 1037:
        m_regNumber = value.toString();
        return true;
    case 1009:
        m_paymentAddress = value.toString();
        return true;
    case 1187:
        m_paymentPlace = value.toString();
        return true;
    case 1054:
        setType(static_cast<quint8>(value.toUInt() & 0xFF));
        return true;
    case 1055:
        setTax(static_cast<quint8>(value.toUInt() & 0xFF));
        return true;
    case 1059: {
        // An item whose payment method, subject type or agent flag is refused
        // is not taken: replacing the value by a default would record a
        // different settlement than the one asked for.
        CheckOperation item;
        PropertyTag refused = TagNone;
        item.fromProperty(prop, &refused);
        if (refused != TagNone)
            return false;
        // The item was built apart from the list, so a refused one leaves the receipt's items
        // unchanged.
        m_operations.append(item);
        return true;
    }
    case 3005:
        // Each call adds one entry. A text produced by getProperty() therefore comes back as a
        // single entry with the line breaks inside it.
        m_printableData.append(value.toString());
        return true;
    default:
        if (isPaymentTag(tag)) {
            const MoneyType type = moneyTypeOfTag(tag);
            // The property carries kopecks, so its number is used directly as the raw value, with
            // no scaling.
            const brass::FixNumber sum(money::MULTIPLIER, static_cast<qint64>(value.toLongLong()));
            auto it = m_payments.find(type);
            if (it != m_payments.end())
                it->addSum(sum);
            else if (sum.value() > 0)
                m_payments.insert(type, CheckPayment(type, sum));
            return true;
        }
        if (isCustomTag(tag)) {
            // Keeps the pointer it was given, not a clone, so the caller goes on sharing this
            // object with the receipt. The last property of a tag wins.
            m_customProperties.insert(static_cast<PropertyTag>(tag), prop);
            return true;
        }
        return false;
    }
}

bool BaseCheck::setOperationProperty(const PFiscalDocPropertyBase &prop)
{
    if (m_operations.isEmpty())
        return false;
    // Applies to the item added last, so the item must be in place before its properties are sent;
    // with no items the call fails.
    return m_operations.last().fromProperty(prop);
}

QList<PFiscalDocPropertyBase> BaseCheck::getOperations(CheckContent content,
                                                       CheckOptions options) const
{
    Q_UNUSED(options)
    QList<PFiscalDocPropertyBase> result;
    FiscalDocPropertyTemplateLoader loader;
    // The template is looked up once for all items. Without one the result is an empty list, not
    // an error.
    const PFiscalDocPropertyBase itemTemplate = loader[static_cast<quint16>(1059)];
    if (!itemTemplate)
        return result;
    const auto structure = itemTemplate.dynamicCast<FiscalDocComplexProperty>();
    QVector<PFiscalDocPropertyBase> spare;
    for (const CheckOperation &item : m_operations) {
        if (structure && itemTemplate->tag() == 1059) {
            // An item that yields no property is skipped, so the result can be shorter than the
            // item list.
            if (PFiscalDocPropertyBase property = item.toItemProperty(*structure, spare, content))
                result.append(property);
            continue;
        }
        // Used when the template is not a structure. The result keeps pointers, so each item needs
        // its own clone; filling the template itself would make all entries show the last item.
        PFiscalDocPropertyBase property = itemTemplate->clone();
        if (item.toProperty(property, content, CheckOptions()))
            result.append(property);
    }
    return result;
}

// Reads the entries in order and stops at the first bad one with `error` set. Entries before it
// are already stored by then, so a caller that needs all or nothing should parse into a copy. An
// empty list succeeds and changes nothing.
bool BaseCheck::parseProperties(const QList<QVariant> &list, QString &error)
{
    error.clear();
    FiscalDocPropertyTemplateLoader loader;
    if (list.isEmpty())
        return true;
    // Runs before any property is built, so an oversized list costs no more than a bounded count.
    if (countEntries(list, MAX_PROPERTY_ENTRIES, 0) > MAX_PROPERTY_ENTRIES) {
        error = QObject::tr("Too many properties (more than %1 entries)").arg(MAX_PROPERTY_ENTRIES);
        return false;
    }
    for (int i = 0; i < list.size(); ++i) {
        const QVariantMap entry = list.at(i).toMap();
        const auto tagIt = entry.constFind(QStringLiteral("tag"));
        // An entry that is not an object turns into an empty map and is refused here as well. The
        // message counts from 1, so the first entry is reported as entry 1.
        if (tagIt == entry.constEnd()) {
            error = QObject::tr("Property without tag (entry %1)").arg(i + 1);
            return false;
        }
        quint16 tag = 0;
        if (!readTag(tagIt.value(), &tag)) {
            error = QObject::tr("Invorrect property tag %1").arg(tagIt.value().toString());
            return false;
        }
        // Dropped below unless parseMap() fills it.
        PFiscalDocPropertyBase prop = loader.forParsing(tag);
        // A template that carries another tag is treated as unknown; otherwise the value would be
        // stored under a tag the client did not send.
        if (!prop || prop->tag() != tag) {
            error = QObject::tr("Invorrect property tag %1").arg(tag);
            return false;
        }
        const auto children = entry.constFind(QStringLiteral("fiscprops"));
        const bool childrenFit = children == entry.constEnd()
                                 || childEntriesWellFormed(children.value(), 1);
        // The order matters: the raw children are checked first, because entries lost in parsing
        // can no longer be noticed, and valueFits() runs last, on a property that parseMap() has
        // accepted.
        if (!childrenFit || !prop->parseMap(entry) || !valueFits(prop)) {
            error = QObject::tr("Invorrect property data (tag  %1)").arg(tag);
            return false;
        }
        if (!setProperty(prop)) {
            // Tag 1059 is supported, so its refusal means bad item data; for other tags a refusal
            // means that the receipt does not take them.
            error = tag == 1059 ? QObject::tr("Invorrect property data (tag  %1)").arg(tag)
                                : QObject::tr("Unsupported property (tag  %1)").arg(tag);
            return false;
        }
    }
    return true;
}

QVariantList BaseCheck::toProperties(bool bso, bool withCaptions) const
{
    DocumentType documentType = bso ? DocBso : DocCheck;
    // Relies on the correction types having the highest enum values; an ordinary type added after
    // them would be answered as a correction document.
    if (m_checkType >= CheckIncomeCorrection)
        documentType = bso ? DocCorrectionBso : DocCorrectionCheck;
    QVariantList result;
    FiscalDocPropertyTemplateLoader loader;
    const QSet<quint16> &excluded = excludedAnswerTags();
    const QList<quint16> tags = BaseFiscalDocument::tagList(documentType);
    for (const quint16 tag : tags) {
        if (excluded.contains(tag))
            continue;
        PFiscalDocPropertyBase prop = loader[tag];
        // A tag without a template gives a null property, which getProperty() returns unchanged,
        // so it is skipped just like a requisite with nothing to report.
        if (getProperty(prop, ContentJson, CheckOptions()))
            result.append(prop->toBeutyMap(withCaptions));
    }
    // Items follow all the other requisites, in the order in which they were added to the receipt.
    const QList<PFiscalDocPropertyBase> items = getOperations(ContentJson, CheckOptions());
    for (const PFiscalDocPropertyBase &item : items)
        result.append(item->toBeutyMap(withCaptions));
    return result;
}

} // namespace pellan
