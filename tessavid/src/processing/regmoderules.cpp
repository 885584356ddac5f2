// Acceptance rules of the receipt mode: whether a receipt may start, each
// payment be added, each item stand, and the receipt be closed.

#include "processing/regmodeexecutor.h"

#include "processing/frstate.h"
#include "wrappers/eepromregisters.h"

#include "check.h"
#include "correctioncheck.h"
#include "cycledata.h"
#include "regdata.h"

#include <QtDebug>

namespace {

// Only the six one-bit values pass: a mask of two systems, such as 3, gives false, and so does 0.
bool isSingleTax(int tax)
{
    return tax == 1 || tax == 2 || tax == 4 || tax == 8 || tax == 16 || tax == 32;
}

// The drawer register holds five bytes of kopecks.
const qint64 MAX_DRAWER = (qint64(1) << 40) - 1;

// Each pass clears the lowest set bit, so the loop runs once per set bit: 6 becomes 4, then 0, and
// the answer is 2.
int bitCount(quint8 value)
{
    int n = 0;
    for (; value; value &= quint8(value - 1))
        ++n;
    return n;
}

// The tag a payment of this money type is sent as.
int paymentTag(quint8 moneyType)
{
    // Indexed by money type. Type 0 and types above 5 give tag 0.
    static const int tags[] = { 0, 1031, 1081, 1215, 1216, 1217 };
    return moneyType <= 5 ? tags[moneyType] : 0;
}

QString money(const brass::FixNumber& amount)
{
    return amount.round(100).toString();
}

// What a refusal of the payments or the tax system names: the entry and the
// amounts it was held against.
void name(QString* text, const QString& what)
{
    if (text)
        *text = what;
}

} // namespace

// The first rule broken sets the code, so the order decides what a request with several faults is
// answered: the mode, then prepare() and the fiscalization check, the flags, the shift's age, the
// receipt kind, and last a receipt already open.
bool RegModeExecutor::canOpenCheck(TaskResult& code, pellan::CheckType kind)
{
    code = 0;
    if (!inRegMode()) {
        code = RESULT_NOT_SUPPORTED;
        return false;
    }
    if (!prepare(code) || !checkFiscalized(code))
        return false;
    // A clear bit 0x02 gets the same code as a wrong mode, so the two can't be told apart by the
    // code alone.
    if (!(registerFlags() & 0x02)) {
        code = RESULT_NOT_SUPPORTED;
        return false;
    }
    QDateTime opened;
    // A shift may be 86399 seconds old at most: at 86400, a full 24 hours, the receipt is refused
    // with 136. The age is judged only when the opening time could be read and is valid.
    if (EepromRegisters(m_key).getCycleOpened(opened) == EepromNoError && opened.isValid()
        && opened.secsTo(registerNow()) > 86399) {
        code = 136;
        return false;
    }
    if (!pellan::VALID_CHECK_TYPES.contains(kind)) {
        code = 106;
        return false;
    }
    if (hasOpenedCheck()) {
        code = 155;
        return false;
    }
    return true;
}

bool RegModeExecutor::validatePayment(TaskResult& code, QVariantMap& map, const pellan::CheckPayment& payment,
                                      QString* text)
{
    code = 0;
    // openedCheck() hands out a deep copy, so the payment added further down changes only that
    // copy. The map shows the balance and change as they would stand with the payment, while the
    // register's entry stays as it was until setOpenedCheck() stores a receipt.
    const QSharedPointer<pellan::BaseCheck> check = openedCheck();
    if (!check || !check->isOpened()) {
        code = 154;
        return false;
    }
    code = paymentRefusal(*check, payment, text);
    if (code != 0)
        return false;
    check->addPayment(payment);
    map.insert(QStringLiteral("balance"), check->balance().toMap());
    map.insert(QStringLiteral("change"), check->change().toMap());
    return true;
}

TaskResult RegModeExecutor::paymentRefusal(const pellan::BaseCheck& check, const pellan::CheckPayment& payment,
                                           QString* text)
{
    const QString entry = QStringLiteral("payment %1 of %2").arg(paymentTag(payment.moneyType())).arg(money(payment.sum()));
    // Shared by the rules on paying too much, so that they all answer 117 and quote the same
    // figures; only the balance left to pay differs.
    const auto beyond = [&](const brass::FixNumber& balance) {
        name(text, QStringLiteral("%1 is more than the %2 left to pay of the receipt total %3")
                           .arg(entry, money(balance), money(check.operationsTotal())));
        return TaskResult(117);
    };
    // With no items or nothing left to pay, even cash on an income receipt is refused. Paying more
    // than the balance is possible only while some balance remains, and the text here quotes 0 as
    // left to pay.
    if (!check.hasOperations() || check.balanceSign() != 1)
        return beyond(brass::FixNumber(100, qint64(0)));
    const brass::FixNumber balance = check.balance();
    const bool cash = payment.moneyType() == pellan::MoneyCash;
    // Holds for every kind of receipt: with 100 left, a card payment of 120 is refused here, while
    // cash of 120 goes on to the rules below.
    if (!cash && balance < payment.sum())
        return beyond(balance);
    const pellan::PaymentType sign = check.type();
    if (sign == pellan::PaymentExpense || sign == pellan::PaymentIncomeReturn) {
        // Cash already on this receipt counts against the drawer too. With 500 in the drawer and
        // 300 on the receipt, another 250 makes 550 and is refused with 115; the text then quotes
        // 200. This comes before the balance rule, so a payment breaking both answers 115.
        if (cash && drawerCash() < check.payment(pellan::MoneyCash).sum() + payment.sum()) {
            name(text, QStringLiteral("%1 paid out is more than the drawer's %2")
                               .arg(entry, money(drawerCash() - check.payment(pellan::MoneyCash).sum())));
            return 115;
        }
        if (balance < payment.sum())
            return beyond(balance);
        return 0;
    }
    // Change is given on an income receipt only (closing takes it off the
    // cash); any other receipt holds what was paid, so it may not be paid
    // beyond its total.
    if (check.checkType() != pellan::CheckIncome && balance < payment.sum())
        return beyond(balance);
    return 0;
}

// The first rule broken gives the code, and only the product code rule fills the text. A price of
// zero is accepted, a quantity of zero is not. A product code of blanks counts as none, and the
// 1e-12 tolerance absorbs the conversion of the quantity to double.
bool RegModeExecutor::validateOperation(TaskResult& code, const pellan::CheckOperation& item, QString* text)
{
    code = 0;
    if (item.itemName().isEmpty() && item.method() != pellan::MethodAdvance)
        code = 17;
    else if (item.price() < brass::FixNumber(100, qint64(0)) || !item.totalIsValid())
        code = 8;
    else if (!(brass::FixNumber(1000, qint64(0)) < item.quantity()))
        code = 10;
    else if (!item.code().trimmed().isEmpty() && qAbs(item.quantity().toDouble() - 1.0) > 1e-12) {
        // A product code (1162) names one marked unit: each unit is an item
        // of its own.
        code = 10;
        name(text, QStringLiteral("item \"%1\" has a product code (1162) and quantity (1023) %2: an item with a "
                                  "product code is one unit, quantity 1")
                           .arg(item.itemName(), item.quantity().toString()));
    }
    return code == 0;
}

bool RegModeExecutor::canCloseCheck(TaskResult& code, quint8 moneyType, const brass::FixNumber& sum, QString* text)
{
    code = 0;
    if (!inCheckMode()) {
        qWarning() << "register" << m_key << ": receipt closing in mode byte" << Qt::hex << modeByte();
        code = RESULT_NOT_SUPPORTED;
        return false;
    }
    if (!prepare(code) || !checkFiscalized(code))
        return false;
    QSharedPointer<pellan::BaseCheck> check = openedCheck();
    if (!check || !check->isOpened()) {
        code = 154;
        return false;
    }
    // closingRefusal() may fill in the tax system, but on a copy of the receipt. The value from
    // before is kept so that the copy is stored only if it changed. It is stored even when the
    // closing is refused, so the next attempt finds the tax system set.
    const quint8 tax = quint8(check->tax());
    code = closingRefusal(*check, moneyType, sum, text);
    if (quint8(check->tax()) != tax)
        setOpenedCheck(check);
    return code == 0;
}

// Unlike the payment rules, nothing here returns early: each block may overwrite the code, so the
// last rule broken is the one answered. A receipt paid short (114) whose tax system is not
// registered ends with 224. Moving a block changes which code wins.
TaskResult RegModeExecutor::closingRefusal(pellan::BaseCheck& receipt, quint8 moneyType, const brass::FixNumber& sum,
                                           QString* text)
{
    TaskResult code = 0;
    // The text names the rule of the code answered (a later rule may
    // replace an earlier one's code).
    QString said;
    TaskResult saidFor = 0;
    // Set the code before calling this, since it remembers the current code as the one the text
    // belongs to.
    const auto say = [&](const QString& what) {
        said = what;
        saidFor = code;
    };
    pellan::BaseCheck* const check = &receipt;
    pellan::RegData reg = loadRegData();
    const brass::FixNumber zero(100, qint64(0));
    const brass::FixNumber balance = check->balance();
    const pellan::PaymentType sign = check->type();
    if (moneyType >= 1 && moneyType <= 5) {
        // With a balance of 70, a sum of 50 gives 114 and leaves 20 unpaid, and a sum of 100
        // passes as cash on an income receipt but gives 129 otherwise. A sum of zero or less goes
        // to the other branch.
        if (zero < sum) {
            // Below the balance the receipt stays unpaid; above it only cash
            // on an income receipt may go (the rest is change).
            if (sum < balance) {
                code = 114;
                say(QStringLiteral("payment %1 of %2 leaves %3 of the receipt total %4 unpaid")
                                   .arg(paymentTag(moneyType))
                                   .arg(money(sum), money(balance - sum), money(check->operationsTotal())));
            }
            else if (balance < sum && !(moneyType == pellan::MoneyCash && check->checkType() == pellan::CheckIncome))
                code = 129;
        } else if (check->balanceSign() == 1 && check->hasPayments()) {
            // Paid short, whatever the receipt's kind: the rest is not taken
            // to be paid in the closing money type (only a receipt without
            // any payment is paid in full by the closing payment).
            code = 114;
            say(QStringLiteral("the payments leave %1 of the receipt total %2 unpaid")
                               .arg(money(balance), money(check->operationsTotal())));
        }
    } else {
        code = 126;
    }

    if ((sign == pellan::PaymentExpense || sign == pellan::PaymentIncomeReturn) && moneyType == pellan::MoneyCash) {
        // A closing without a sum pays the whole balance, so the balance is what the drawer must
        // cover. With 500 in the drawer, 200 cash already on the receipt and a balance of 350, the
        // 550 needed gives 115.
        const brass::FixNumber amount = zero < sum || sum < zero ? sum : balance;
        if (!(amount < zero) && drawerCash() < amount + check->payment(pellan::MoneyCash).sum()) {
            code = 115;
            say(QStringLiteral("cash paid out %1 (1031) is more than the drawer's %2")
                               .arg(money(amount + check->payment(pellan::MoneyCash).sum()), money(drawerCash())));
        }
    }

    const quint8 taxes = reg.taxes();
    const int tax = int(check->tax());
    qWarning() << "register" << m_key << ": receipt tax system" << tax << "single" << isSingleTax(tax)
               << "lotteries" << bool(reg.cashboxRegistrationFlags() & 0x200) << "registered systems"
               << bitCount(taxes & 0x3F) << taxes;
    // A receipt that names no tax system gets the registered one only when there is a single
    // candidate; with several the choice can't be made here.
    if (!isSingleTax(tax) && bitCount(taxes & 0x3F) == 1 && (tax == pellan::TaxUnset || tax == 0))
        check->setTax(quint8(taxes));
    // Reads the tax system from the receipt again, because it may just have been filled in, while
    // the local value still tells whether one was named. With 5 registered (1 and 4), 4 passes and
    // 2 gives 224. A registration mask of 0 skips the rule.
    if (taxes != 0 && !(taxes & quint8(check->tax()))) {
        code = 224;
        const bool unnamed = tax == pellan::TaxUnset || tax == 0;
        say(unnamed ? QStringLiteral("no tax system 1055 given, and the register is registered for several (1062 = %1)")
                              .arg(taxes)
                    : QStringLiteral("tax system 1055 = %1 is not registered for the register (1062 = %2)")
                              .arg(tax)
                              .arg(taxes));
    }

    // A receipt that is not a pellan::Check casts to null and skips the agent rule.
    if (check->checkType() <= 6) {
        auto sale = dynamic_cast<pellan::Check*>(check);
        if (sale && !sale->checkAgentFlags(pellan::AgentFlags(QFlag(reg.agentFlags()))))
            code = 241;
    }
    if (!check->hasOperations() || check->operationsTotal() < zero)
        code = 155;
    const QList<pellan::CheckOperation> items = check->operations();
    // An item with the credit payment method must stand alone: by itself it passes, beside any
    // other item it gives 203.
    if (items.size() > 1)
        for (const pellan::CheckOperation& item : items)
            if (item.method() == pellan::MethodCreditPayment)
                code = 203;
    reg = loadRegData();
    if (reg.cashboxRegistrationFlags() & pellan::RegData::OfflineMode) {
        auto sale = dynamic_cast<pellan::Check*>(check);
        // Ten such items pass, the eleventh is refused. The text is written directly rather than
        // through say(), and the final step leaves it alone because no saved text belongs to code
        // 10.
        if (sale && sale->ffdItemCodeItemsCount() > 10) {
            code = 10;
            if (text)
                *text = QStringLiteral("Превышено максимальное количество позиций с КТ");
        }
    }
    // A saved text is handed over only if its code survived. If 114 was explained and 241 then
    // replaced it, the caller's text stays untouched rather than describing the wrong rule.
    if (text && code != 0 && code == saidFor)
        *text = said;
    return code;
}

// The first rule broken gives the code. The drawer must stay below MAX_DRAWER when cash goes in,
// so reaching that value exactly is already refused, and it may be emptied to exactly zero when
// cash goes out.
bool RegModeExecutor::canMoveCash(TaskResult& code, const brass::FixNumber& sum, bool in)
{
    code = 0;
    if (!inOpenCycle())
        code = RESULT_NOT_SUPPORTED;
    else if (!(brass::FixNumber(100, qint64(0)) < sum))
        code = 8;
    else if (in && ((drawerCash() + sum).value() >= MAX_DRAWER || (drawerCash() + sum).value() < 0))
        code = 11;
    else if (!in && drawerCash() < sum)
        code = 152;
    else if (hasOpenedCheck())
        code = 155;
    return code == 0;
}

bool RegModeExecutor::canCashIn(TaskResult& code, const brass::FixNumber& sum)
{
    return canMoveCash(code, sum, true);
}

bool RegModeExecutor::canCashOut(TaskResult& code, const brass::FixNumber& sum)
{
    return canMoveCash(code, sum, false);
}

bool RegModeExecutor::cashIn(const FiscTask& task, FiscTaskResult& result)
{
    return moveCash(task, result, true);
}

bool RegModeExecutor::cashOut(const FiscTask& task, FiscTaskResult& result)
{
    return moveCash(task, result, false);
}

bool RegModeExecutor::moveCash(const FiscTask& task, FiscTaskResult& result, bool in)
{
    brass::FixNumber sum(100);
    sum.setMap(task.data().value(QStringLiteral("sum")).toMap());
    TaskResult code = 0;
    brass::FixNumber cash = drawerCash();
    if (canMoveCash(code, sum, in)) {
        if (in)
            cash += sum;
        else
            cash -= sum;
        // The limits are tested again on the amount about to be written, since canMoveCash() read
        // the drawer on its own.
        if (cash.value() >= MAX_DRAWER)
            code = 11;
        else if (cash.value() < 0)
            code = 152;
    }
    // Nothing is written unless every rule passed; a refusal leaves the drawer, the totals and the
    // counts as they were.
    if (code == 0) {
        EepromRegisters eeprom(m_key);
        brass::FixNumber total(100);
        quint16 count = 0;
        // An unreadable register counts from zero.
        if (in) {
            eeprom.getIntroductionsSum(total);
            eeprom.getIntroductionsCount(count);
        } else {
            eeprom.getPayoutsSum(total);
            eeprom.getPayoutsCount(count);
        }
        total += sum;
        ++count;
        eeprom.setCash(cash);
        if (in) {
            eeprom.setIntroductionsSum(total);
            eeprom.setIntroductionsCount(count);
        } else {
            eeprom.setPayoutsSum(total);
            eeprom.setPayoutsCount(count);
        }
        // The shift data held in memory gets the same values as the registers, so the two agree
        // after a move. Without it only the registers are updated.
        if (m_cycleData) {
            m_cycleData->setCash(cash);
            if (in) {
                m_cycleData->setIntroductionsSumm(total);
                m_cycleData->setIntroductions(count);
            } else {
                m_cycleData->setPayoutsSumm(total);
                m_cycleData->setPayouts(count);
            }
        }
    }
    result.setResult(code);
    return code == 0;
}
