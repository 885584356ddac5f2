/*
 * Converts a sale receipt to and from tagged properties and settles its overpayment. setProperty()
 * and getProperty() first route agent tags and barcode tags to their containers, then switch on
 * the receipt's own tags and hand the rest to BaseCheck. The totals, the shared agent flag and the
 * discount queries are computed from the inherited item list on demand. close() rewrites the
 * inherited payments and fixes the change given, so it belongs after the items and payments are
 * entered and before tags 3002 and 3003 are read.
 */
#include "check.h"

#include "checkmoney_p.h"
#include "phonenumber_p.h"
#include "propertyfill_p.h"

#include <utility>

namespace pellan {

namespace {

// Tags kept in the agent data. Both property methods test this before their switch, so a tag
// listed here never reaches a case there or the base class.
bool isAgentTag(quint16 tag)
{
    switch (tag) {
    case 1005:
    case 1016:
    case 1026:
    case 1044:
    case 1073:
    case 1074:
    case 1075:
        return true;
    default:
        return false;
    }
}

// The range stops at 3016 because 3017 has its own case, where one text carries two fields.
bool isBarcodeTag(quint16 tag)
{
    return tag >= 3006 && tag <= 3016;
}

constexpr quint16 PREFERED_DATE_TAG = 40963;
const char PREFERED_DATE_FORMAT[] = "yyyy-MM-dd";

} // namespace

Check::Check()
    : m_agentFlag(AgentNone)
    , m_changeGiven(money::zero())
{
}

Check::Check(const Check &other) = default;

// The base constructor moves only the BaseCheck part, so the members of this class are still
// intact in the source when swapCheck() takes them. The source is left with this object's fresh
// defaults, which is why flag and change are initialised before the swap.
Check::Check(Check &&other) noexcept
    : BaseCheck(std::move(other))
    , m_agentFlag(AgentNone)
    , m_changeGiven(money::zero())
{
    swapCheck(other);
}

Check &Check::operator=(const Check &other) = default;

// Unlike the move constructor, this leaves the target's former values of this class's members in
// the source.
Check &Check::operator=(Check &&other) noexcept
{
    BaseCheck::operator=(std::move(other));
    swapCheck(other);
    return *this;
}

Check::~Check() = default;

// Swaps just the members declared in this class; callers move the BaseCheck part themselves. A new
// member must be added here and in operator==, or moves would lose it and comparison would ignore
// it.
void Check::swapCheck(Check &other) noexcept
{
    m_userEMail.swap(other.m_userEMail);
    std::swap(m_agentFlag, other.m_agentFlag);
    std::swap(m_agent, other.m_agent);
    m_providerPhone.swap(other.m_providerPhone);
    m_taxServiceSite.swap(other.m_taxServiceSite);
    std::swap(m_additionalUserParameter, other.m_additionalUserParameter);
    std::swap(m_checkDiscount, other.m_checkDiscount);
    m_additionalCheckParameter.swap(other.m_additionalCheckParameter);
    m_boxNumber.swap(other.m_boxNumber);
    m_clientPhone.swap(other.m_clientPhone);
    std::swap(m_changeGiven, other.m_changeGiven);
    m_barcodes.swap(other.m_barcodes);
    m_egaisSign.swap(other.m_egaisSign);
    m_egaisUrl.swap(other.m_egaisUrl);
    m_buyer.swap(other.m_buyer);
    m_buyerInn.swap(other.m_buyerInn);
    std::swap(m_preferedDate, other.m_preferedDate);
}

QSharedPointer<BaseCheck> Check::clone() const
{
    return QSharedPointer<BaseCheck>(new Check(*this));
}

bool Check::operator==(const Check &other) const
{
    return BaseCheck::operator==(other) && m_userEMail == other.m_userEMail
           && m_agentFlag == other.m_agentFlag && m_agent == other.m_agent
           && m_providerPhone == other.m_providerPhone
           && m_taxServiceSite == other.m_taxServiceSite
           && m_additionalUserParameter == other.m_additionalUserParameter
           && m_checkDiscount == other.m_checkDiscount
           && m_additionalCheckParameter == other.m_additionalCheckParameter
           && m_boxNumber == other.m_boxNumber && m_clientPhone == other.m_clientPhone
           && m_changeGiven == other.m_changeGiven && m_barcodes == other.m_barcodes
           && m_egaisSign == other.m_egaisSign && m_egaisUrl == other.m_egaisUrl
           && m_buyer == other.m_buyer && m_buyerInn == other.m_buyerInn
           && m_preferedDate == other.m_preferedDate;
}

// Works in whole kopecks. With a total of 100.00, cash of 20.00 and an electronic payment of
// 110.00, the excess is 3000: cash gives 2000 as change and is removed, then the electronic
// payment is cut by 1000 to 10000. Call it once per set of payments, since a second call clears
// the change given and starts from payments already reduced.
void Check::close()
{
    // Cleared before the early returns, so other receipt kinds and receipts without excess end
    // with no change.
    m_changeGiven = money::zero();
    if (checkType() != CheckIncome && checkType() != CheckExpenseReturn)
        return;
    qint64 excess = money::kopecks(change());
    if (excess <= 0)
        return;

    // The change is handed out of the cash the buyer gave, all of it if need
    // be; the cash payment keeps what stays in the till.
    auto cash = m_payments.find(MoneyCash);
    if (cash != m_payments.end() && cash->sum().value() > 0) {
        const qint64 cashRaw = money::kopecks(cash->sum());
        // Change cannot exceed the cash received; what is left of the excess goes on to the loop
        // below.
        const qint64 given = qMin(excess, cashRaw);
        m_changeGiven = brass::FixNumber(money::MULTIPLIER, given);
        excess -= given;
        // A payment used up completely is erased rather than kept with a zero sum.
        if (cashRaw - given > 0)
            cash->setSum(brass::FixNumber(money::MULTIPLIER, cashRaw - given));
        else
            m_payments.erase(cash);
    }

    // What other payments exceed the total cannot be given back as change:
    // they are cut to the amount due, so the receipt never records more paid
    // than the total.
    for (MoneyType type : {MoneyElectronic, MoneyPrepayment, MoneyPostpayment,
                           MoneyCounterProvision}) {
        // The list order decides which payment is cut first, and the loop stops once the excess is
        // used up.
        if (excess <= 0)
            break;
        auto it = m_payments.find(type);
        if (it == m_payments.end() || it->sum().value() <= 0)
            continue;
        const qint64 raw = money::kopecks(it->sum());
        const qint64 cut = qMin(excess, raw);
        excess -= cut;
        if (raw - cut > 0)
            it->setSum(brass::FixNumber(money::MULTIPLIER, raw - cut));
        else
            m_payments.erase(it);
    }
}

// Sums are brought to the money multiplier before adding, so items with differently scaled amounts
// can be totalled. The receipt-level discount is not included.
brass::FixNumber Check::discounts() const
{
    brass::FixNumber sum = money::zero();
    for (const CheckOperation &item : m_operations) {
        if (item.discount().isDiscount())
            sum += money::normalized(item.discountSumm());
    }
    return sum;
}

brass::FixNumber Check::increases() const
{
    brass::FixNumber sum = money::zero();
    for (const CheckOperation &item : m_operations) {
        // Whatever is not a discount counts here, so each item's sum lands in exactly one of
        // discounts() and increases().
        if (!item.discount().isDiscount())
            sum += money::normalized(item.discountSumm());
    }
    return sum;
}

// Items must agree completely: one item with a different flag, or with none, makes the result
// AgentNone, as does an empty receipt.
AgentFlag Check::calcAgentFlag() const
{
    if (m_operations.isEmpty())
        return AgentNone;
    const AgentFlag first = m_operations.first().agentFlag();
    for (const CheckOperation &item : m_operations) {
        if (item.agentFlag() != first)
            return AgentNone;
    }
    return first;
}

bool Check::checkAgentFlags(const AgentFlags &flags)
{
    Q_UNUSED(flags)
    return true;
}

int Check::ffdItemCodeItemsCount() const
{
    int count = 0;
    for (const CheckOperation &item : m_operations) {
        // A code made of white space alone does not count as a code.
        if (!item.code().trimmed().isEmpty())
            ++count;
    }
    return count;
}

bool Check::hasCheckDiscount() const
{
    return m_checkDiscount.value().value() > 0;
}

bool Check::hasDiscount() const
{
    // Without items the answer is false even if a receipt discount has been set.
    if (!hasOperations())
        return false;
    for (const CheckOperation &item : m_operations) {
        if (item.hasDiscount())
            return true;
    }
    return hasCheckDiscount();
}

void Check::setLastOperationDiscount(const CheckDiscount &discount)
{
    if (!m_operations.isEmpty())
        m_operations.last().setDiscount(discount);
}

// Returns false for a null property; for tags handled here it returns true without validating the
// value, and for other tags the base class decides.
bool Check::setProperty(const PFiscalDocPropertyBase &property)
{
    if (!property)
        return false;
    const quint16 tag = property->tag();
    const QVariant value = property->value();
    if (isAgentTag(tag)) {
        m_agent.setProperty(property);
        return true;
    }
    if (isBarcodeTag(tag)) {
        m_barcodes.insert(static_cast<PropertyTag>(tag), value.toString());
        return true;
    }
    switch (tag) {
    case 1008:
        // Phones arriving as properties are normalised on entry, whereas setClientPhone() and
        // setProviderPhone() store the text as given.
        m_clientPhone = normalizedPhone(value.toString());
        return true;
    case 1171:
        m_providerPhone = normalizedPhone(value.toString());
        return true;
    case 1036:
        m_boxNumber = value.toString();
        return true;
    case 1060:
        m_taxServiceSite = value.toString();
        return true;
    case 1117:
        m_userEMail = value.toString();
        return true;
    case 1192:
        m_additionalCheckParameter = value.toString();
        return true;
    case 1227:
        m_buyer = value.toString();
        return true;
    case 1228:
        m_buyerInn = value.toString();
        return true;
    case 1057:
        // Only the low byte is kept, so 0x0104 would be read as 4; the same mask applies to tags
        // 1054 and 1055.
        m_agentFlag = static_cast<AgentFlag>(value.toUInt() & 0xFF);
        return true;
    case 1054:
        setType(static_cast<quint8>(value.toUInt() & 0xFF));
        return true;
    case 1055:
        setTax(static_cast<quint8>(value.toUInt() & 0xFF));
        return true;
    case 1084:
        m_additionalUserParameter.fromProperty(property);
        return true;
    case 3017: {
        const QString text = value.toString();
        // Only the first line break separates the parts: "A\nB\nC" gives the sign "A" and the
        // address "B\nC". Text without a break fills both fields, because getProperty() drops the
        // tag when either is empty.
        const int lineBreak = text.indexOf(QLatin1Char('\n'));
        if (lineBreak < 0) {
            m_egaisSign = text;
            m_egaisUrl = text;
        } else {
            m_egaisSign = text.left(lineBreak);
            m_egaisUrl = text.mid(lineBreak + 1);
        }
        return true;
    }
    case PREFERED_DATE_TAG:
        // Text that does not match the format yields an invalid QDate, which replaces the earlier
        // date.
        m_preferedDate =
            QDate::fromString(value.toString(), QLatin1String(PREFERED_DATE_FORMAT));
        return true;
    default:
        return BaseCheck::setProperty(property);
    }
}

// Fills the caller's property in place and returns the same pointer. A requisite with no value may
// reset that pointer, so callers must check for null before using it.
PFiscalDocPropertyBase Check::getProperty(PFiscalDocPropertyBase &property, CheckContent content,
                                          CheckOptions options) const
{
    Q_UNUSED(options)
    if (!property)
        return property;
    const quint16 tag = property->tag();
    if (isAgentTag(tag)) {
        m_agent.getProperty(property);
        return property;
    }
    if (isBarcodeTag(tag)) {
        setTextOrDrop(property, m_barcodes.value(static_cast<PropertyTag>(tag)));
        return property;
    }
    switch (tag) {
    case 1008:
        // Normalised again on output because the plain setter may have stored an unformatted
        // number.
        setTextOrDrop(property, m_clientPhone.isEmpty() ? QString() : normalizedPhone(m_clientPhone));
        break;
    case 1171:
        setTextOrDrop(property, m_providerPhone.isEmpty() ? QString() : normalizedPhone(m_providerPhone));
        break;
    case 1036:
        setTextOrDrop(property, m_boxNumber);
        break;
    case 1060:
        setTextOrDrop(property, m_taxServiceSite);
        break;
    case 1117:
        setTextOrDrop(property, m_clientPhone.isEmpty() ? QString() : m_userEMail);
        break;
    case 1192:
        property->setValue(m_additionalCheckParameter);
        break;
    case 1227:
        setTextOrDrop(property, m_buyer.trimmed().isEmpty() ? QString() : m_buyer);
        break;
    case 1228: {
        const QString trimmed = m_buyerInn.trimmed();
        // toLongLong() gives 0 for an all-zero INN such as "0000000000" and also for text that is
        // not a number, so both are treated as absent. Trimming serves the test only; the stored
        // text is what gets passed on.
        setTextOrDrop(property, trimmed.isEmpty() || trimmed.toLongLong() == 0 ? QString() : m_buyerInn);
        break;
    }
    case 1057: {
        // Derived from the items at the time of the call, not taken from the flag stored by
        // setProperty() or setAgentFlag().
        const AgentFlag flag = calcAgentFlag();
        if (flag == AgentNone)
            property.reset();
        else
            property->setValue(static_cast<int>(flag));
        break;
    }
    case 1020:
        property->setValue(static_cast<qlonglong>(money::kopecks(operationsTotal())));
        break;
    case 1084:
        m_additionalUserParameter.toProperty(property);
        break;
    case 3002:
    case 3003: {
        // Change of even one kopeck is printed; the amount received is what
        // the payments record plus the change handed back.
        const qint64 given = money::kopecks(m_changeGiven);
        // Needs close() to have run, as the change is zero before. For a total of 700.00 paid with
        // 1000.00 in cash, close() leaves 70000 in payments and 30000 as change, so 3002 gives
        // 30000 and 3003 gives 100000.
        if (given <= 0)
            property.reset();
        else if (tag == 3002)
            property->setValue(static_cast<qlonglong>(given));
        else
            property->setValue(static_cast<qlonglong>(given + money::kopecks(paymentsTotal())));
        break;
    }
    case 3017:
        if (m_egaisSign.isEmpty() || m_egaisUrl.isEmpty())
            property.reset();
        else
            property->setValue(QStringLiteral("%1\n%2").arg(m_egaisSign, m_egaisUrl));
        break;
    default: {
        PFiscalDocPropertyBase result = BaseCheck::getProperty(property, content, CheckOptions());
        // Written back so that the caller's pointer and the return value agree, including when the
        // base returns null.
        property = result;
        break;
    }
    }
    return property;
}

} // namespace pellan
