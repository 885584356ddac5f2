#include "processing/regmodeexecutor.h"

#include "processing/archivetotals.h"
#include "processing/frstate.h"
#include "processing/answercheck.h"
#include "processing/fsresultcode.h"
#include "processing/requestvalidator.h"
#include "wrappers/cycletotals.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"

#include "check.h"
#include "correctioncheck.h"
#include "cycledata.h"
#include "fiscaldocpropertytemplateloader.h"
#include "fiscalstorageanswer.h"
#include "fscheck.h"
#include "fscorrectioncheck.h"
#include "fscycleopeningreport.h"
#include "fsstatus.h"
#include "regdata.h"

#include <QElapsedTimer>

#include <algorithm>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QtDebug>

namespace {

QMutex registryMutex;
QHash<QString, QSharedPointer<pellan::BaseCheck>>& registry()
{
    static QHash<QString, QSharedPointer<pellan::BaseCheck>> checks;
    return checks;
}

// Settlement sign of each receipt kind 1 to 9.
const pellan::PaymentType SIGN_OF_KIND[9] = {
    pellan::PaymentIncome,  pellan::PaymentIncomeReturn, pellan::PaymentTypeUnset,
    pellan::PaymentExpense, pellan::PaymentExpenseReturn, pellan::PaymentTypeUnset,
    pellan::PaymentIncome,  pellan::PaymentTypeUnset,     pellan::PaymentExpense };

pellan::PaymentType signOfKind(quint8 kind)
{
    return kind >= 1 && kind <= 9 ? SIGN_OF_KIND[kind - 1] : pellan::PaymentTypeUnset;
}

// The largest amount the storage's amount fields carry (5 bytes of kopecks).
const quint64 MAX_AMOUNT = (quint64(1) << 40) - 1;

// A client number of the request: absent gives `absent`; anything but a
// whole number from 0 to `max` fails.
bool requestNumber(const QVariantMap& map, const QString& name, quint64 max, quint64 absent, quint64& out)
{
    const auto it = map.constFind(name);
    if (it == map.cend()) {
        out = absent;
        return true;
    }
    switch (it->userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        if (it->toLongLong() < 0)
            return false;
        out = quint64(it->toLongLong());
        return out <= max;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        out = it->toULongLong();
        return out <= max;
    case QMetaType::Double: {
        const double d = it->toDouble();
        if (!(d >= 0) || d > double(max) || d != double(quint64(d)))
            return false;
        out = quint64(d);
        return true;
    }
    default:
        return false;
    }
}

} // namespace

RegModeExecutor::RegModeExecutor(FsWorker* worker, const QString& key) : BaseModeExecutor(worker, key) {}

RegModeExecutor::~RegModeExecutor() = default;

quint8 RegModeExecutor::modeByte() const
{
    return FrState::current(m_key).modeByte();
}

bool RegModeExecutor::inRegMode()
{
    return modeByte() == 0x10;
}

bool RegModeExecutor::inCheckMode()
{
    const quint8 mode = modeByte();
    return mode == 0x10 || mode == 0x14;
}

bool RegModeExecutor::inOpenCycle()
{
    FrState state = FrState::current(m_key);
    return state.modeByte() == 0x10 && (state.flags() & 0x02);
}

bool RegModeExecutor::canLeaveMode()
{
    const quint8 mode = modeByte();
    return mode < 0x14 || mode > 0x16;
}

bool RegModeExecutor::isSupported(quint8 type)
{
    if (isBaseCommand(type))
        return true;
    return (type == 2 || type == 3 || type == 14) && inRegMode();
}

bool RegModeExecutor::doExecute(const FiscTask& task, FiscTaskResult& result)
{
    if (BaseModeExecutor::doExecute(task, result))
        return true;
    switch (task.type()) {
    case 3:
        return processOpenCycle(task, result);
    case 14:
        return checkCheck(task, result);
    case 2: {
        QElapsedTimer timer;
        timer.start();
        const bool done = processCheck(task, result);
        qWarning().noquote() << QStringLiteral("CHECK_PROCESSED BY %1 ms [%2]").arg(timer.elapsed()).arg(result.result());
        return done;
    }
    default:
        result.setResult(RESULT_NOT_SUPPORTED);
        return false;
    }
}

QSharedPointer<pellan::BaseCheck> RegModeExecutor::openedCheck(const QString& key)
{
    QMutexLocker lock(&registryMutex);
    const QSharedPointer<pellan::BaseCheck> stored = registry().value(key);
    if (!stored)
        return {};
    if (auto check = stored.dynamicCast<pellan::Check>())
        return QSharedPointer<pellan::BaseCheck>(new pellan::Check(*check));
    if (auto correction = stored.dynamicCast<pellan::CorrectionCheck>())
        return QSharedPointer<pellan::BaseCheck>(new pellan::CorrectionCheck(*correction));
    return {};
}

QSharedPointer<pellan::BaseCheck> RegModeExecutor::openedCheck()
{
    return openedCheck(m_key);
}

void RegModeExecutor::setOpenedCheck(const QSharedPointer<pellan::BaseCheck>& check)
{
    QMutexLocker lock(&registryMutex);
    if (check)
        registry().insert(m_key, check);
    else
        registry().remove(m_key);
}

bool RegModeExecutor::hasOpenedCheck()
{
    const QSharedPointer<pellan::BaseCheck> check = openedCheck();
    return check && check->isOpened();
}

bool RegModeExecutor::cancelCheck(const FiscTask&, FiscTaskResult& result)
{
    if (!inCheckMode()) {
        result.setResult(RESULT_NOT_SUPPORTED);
        return false;
    }
    const TaskResult code = hasOpenedCheck() ? 0 : 154;
    setOpenedCheck({});
    FrState::current(m_key).setModeByte(0x10, m_key);
    result.setResult(code);
    return code == 0;
}

bool RegModeExecutor::makesBso(const pellan::RegData& reg)
{
    return reg.cashboxRegistrationFlags() & pellan::RegData::MakeBso;
}

bool RegModeExecutor::documentComplete(const pellan::BaseCheck& check, const pellan::RegData& reg,
                                       QStringList& missing)
{
    missing.clear();
    if (const auto* sale = dynamic_cast<const pellan::Check*>(&check)) {
        pellan::FsCheck doc(makesBso(reg));
        doc.setRegData(reg);
        doc.setCheck(*sale, QDateTime::currentDateTime());
        return !doc.build(false) || doc.checkProperties(missing, false);
    }
    if (const auto* correction = dynamic_cast<const pellan::CorrectionCheck*>(&check)) {
        pellan::FsCorrectionCheck doc(makesBso(reg));
        doc.setRegData(reg);
        doc.setCheck(*correction, QDateTime::currentDateTime());
        return !doc.build(false) || doc.checkProperties(missing, false);
    }
    return true;
}

brass::FixNumber RegModeExecutor::drawerCash()
{
    // The drawer is what the board's totals say once they are compared with
    // the archive: a comparison begun at start ends first.
    ArchiveTotals(m_worker, m_key, m_cycleData).finishCompare();
    brass::FixNumber cash(100);
    EepromRegisters(m_key).getCash(cash);
    return cash;
}

bool RegModeExecutor::processCheck(const FiscTask& task, FiscTaskResult& result)
{
    QElapsedTimer timer;
    timer.start();
    const pellan::FsStatus status = pellan::FsStatusW::status(m_key);
    QVariantMap answer;
    const QVariantMap document = task.data().value(QStringLiteral("document")).toMap();
    const bool brief = document.value(QStringLiteral("brief")).toBool();
    const QVariantMap data = document.value(QStringLiteral("data")).toMap();
    answer.insert(QStringLiteral("sessionId"), task.sessionId());
    bool registered = false;

    auto end = [&](TaskResult code) {
        if (registered)
            setOpenedCheck({});
        result.setData(answer);
        result.setResult(code);
        qWarning() << "register" << m_key << ": receipt refused with" << code << result.resultDescription();
        return false;
    };
    auto refuse = [&](TaskResult code, const QString& text) {
        result.setResultDescription(resultCodeText(code) + QLatin1Char(' ') + text);
        return end(code);
    };

    // The request's own values, checked before the storage is addressed.
    quint64 kindValue = 0, moneyValue = 1, sumValue = 0, taxValue = 0;
    if (!requestNumber(data, QStringLiteral("type"), 0xFF, 0, kindValue))
        return refuse(106, QStringLiteral("\"type\" must be a receipt kind number"));
    if (!requestNumber(data, QStringLiteral("moneyType"), 0xFF, 1, moneyValue))
        return refuse(126, QStringLiteral("\"moneyType\" must be a money type number"));
    if (!requestNumber(data, QStringLiteral("sum"), MAX_AMOUNT, 0, sumValue))
        return refuse(8, QStringLiteral("\"sum\" must be a whole number of kopecks the storage can carry"));
    if (!requestNumber(data, QStringLiteral("tax"), 0xFF, 0, taxValue))
        return refuse(RESULT_FORMAT, QStringLiteral("\"tax\" must be a VAT rate number"));
    // "tax" is the rate of the one item a correction is made with; a
    // receipt's items carry their own rates, so one given there would go
    // unread.
    if (kindValue <= 6 && data.contains(QStringLiteral("tax")))
        return refuse(RESULT_FORMAT, QStringLiteral("\"tax\" is the VAT rate of a correction's one item; a receipt's "
                                                    "items carry their own rates (1199): leave \"tax\" out"));
    const QVariant fiscprops = data.value(QStringLiteral("fiscprops"));
    if (fiscprops.isValid() && fiscprops.userType() != QMetaType::QVariantList)
        return refuse(242, QStringLiteral("\"fiscprops\" must be a list"));
    const QVariantList props = fiscprops.toList();
    const quint8 kind = quint8(kindValue);
    // Nothing outside the fiscal data format reaches the storage, not even
    // the shift opening below; the receipt is read from the list once.
    RequestRefusal refusal;
    QSharedPointer<pellan::BaseCheck> check;
    if (!RequestValidator::check(kind, props, qint64(sumValue), taxValue, refusal, check))
        return refuse(refusal.code, refusal.text());

    if (!m_worker)
        return end(RESULT_NO_STORAGE);
    if (!status.isValid() && (!m_worker->readFsInfo() || !pellan::FsStatusW::status(m_key).isValid()))
        return end(RESULT_NO_STORAGE);

    // A retry of a receipt the storage already made: the rules ran when it
    // was made, and what they look at (the drawer, the shift) that receipt
    // changed. They run again for what they set on the receipt, but refuse
    // nothing; the document road answers it from the archive.
    // The request's identity on this register, as its note and journal name it.
    const QString identity = requestIdentity(task);
    const bool again = madeEarlier(identity, kind <= 6 ? 0x15 : 0x17);

    if (check->userInn().isEmpty())
        check->setUserInn(task.inn());
    if (check->regNumber().isEmpty())
        check->setRegNumber(task.regNumber());
    // The receipt names this register and its taxpayer: judged before the
    // shift opening below, so that a refused receipt opens no shift (an
    // unregistered register is refused by the checks after it, as before).
    pellan::RegData reg = loadRegData();
    if (reg.isValid()) {
        const QString number = check->regNumber().trimmed();
        if (!number.isEmpty() && number != reg.regNumeber().trimmed())
            return end(RESULT_BAD_DOCUMENT);
        if (check->userInn().trimmed() != reg.userInn().trimmed())
            return end(167);
        // The values the registration gives too: a receipt's own, or the
        // registration's, or refused naming them.
        if (!again && !RequestValidator::checkReceiptRegistration(kind, props, reg, refusal))
            return refuse(refusal.code, refusal.text());
        // The requisites the document needs from the registration or the
        // receipt (the user, the place, with an operator its site and
        // e-mail, an automat's number): a receipt missing one is refused
        // here, before the shift opening, as the document would be.
        QStringList missing;
        if (!again && !documentComplete(*check, reg, missing)) {
            result.setResultDescription(resultCodeText(RESULT_BAD_DOCUMENT) + QLatin1Char(' ')
                                        + missing.join(QStringLiteral(", ")));
            return end(RESULT_BAD_DOCUMENT);
        }
    }

    quint8 moneyType = quint8(moneyValue);
    brass::FixNumber sum(100, qint64(sumValue));
    const brass::FixNumber zero(100, qint64(0));

    if (kind >= 7 && !check->hasOperations()) {
        // A correction without items: one item of the whole amount.
        brass::FixNumber price = sum;
        for (const pellan::CheckPayment& p : check->payments())
            price += p.sum();
        pellan::CheckOperation item;
        item.setQuantity(brass::FixNumber(1000, qint64(1000)));
        item.setPrice(price);
        item.setTaxNumber(quint8(taxValue));
        if (zero < sum)
            check->addPayment(pellan::CheckPayment(pellan::MoneyType(moneyType), sum));
        check->addOperation(item);
        sum = zero;
    }

    // Only cash may go beyond the balance (its excess is the change), so it
    // is checked after every other kind of payment.
    QList<pellan::CheckPayment> payments = check->payments().values();
    std::stable_partition(payments.begin(), payments.end(),
                          [](const pellan::CheckPayment& p) { return p.moneyType() != pellan::MoneyCash; });
    quint8 closingMoneyType = moneyType;
    if (kind >= 2 && kind <= 6 && zero < sum) {
        payments.append(pellan::CheckPayment(pellan::MoneyType(moneyType), sum));
        sum = zero;
        closingMoneyType = 1;
    }

    // A receipt that opens its own shift is judged in full first: a refused
    // one makes no document at all, not even the opening. The payment and
    // closing rules read the registration and the drawer only, which the
    // opening does not change, so they give here what they would give after
    // it. A register the rules cannot yet judge (not registered, in another
    // mode, its clock behind) is left to the checks after the opening.
    if (!again && !(registerFlags() & 0x02) && reg.isValid() && inRegMode()
        && pellan::VALID_CHECK_TYPES.contains(pellan::CheckType(kind))) {
        TaskResult state = 0;
        if (prepare(state) && checkFiscalized(state)) {
            QSharedPointer<pellan::BaseCheck> probe = check->clone();
            probe->setIsOpened(true);
            probe->setCheckType(pellan::CheckType(kind));
            probe->setType(signOfKind(kind));
            probe->cleanPayments();
            for (const pellan::CheckPayment& payment : payments) {
                QString why;
                if (const TaskResult refused = paymentRefusal(*probe, payment, &why))
                    return refuse(refused, why);
                probe->addPayment(payment);
            }
            QString text;
            if (const TaskResult refused = closingRefusal(*probe, closingMoneyType, sum, &text)) {
                if (!text.trimmed().isEmpty()) {
                    qWarning() << "register" << m_key << ":" << text;
                    result.setResultDescription(resultCodeText(refused) + QLatin1Char(' ') + text);
                }
                return end(refused);
            }
        }
    }

    // The counters the document adds to (the shift totals and the gross
    // total of its kind, the drawer) are judged on the receipt as it would
    // close, before anything is made, the shift opening included: a counter
    // taken past its five bytes could never be settled again, and the
    // register would refuse every later document.
    if (!again && pellan::VALID_CHECK_TYPES.contains(pellan::CheckType(kind))) {
        QSharedPointer<pellan::BaseCheck> probe = check->clone();
        probe->setIsOpened(true);
        probe->setCheckType(pellan::CheckType(kind));
        probe->setType(signOfKind(kind));
        probe->cleanPayments();
        for (const pellan::CheckPayment& payment : payments)
            probe->addPayment(payment);
        if (moneyType >= 1 && moneyType <= 5)
            probe->addPayment(pellan::CheckPayment(pellan::MoneyType(moneyType),
                                                   kind <= 6 && zero < sum ? sum : probe->balance()));
        probe->close();
        const QString beyond = CycleTotals(m_key, m_cycleData).overflow(*probe, !(registerFlags() & 0x02));
        if (!beyond.isEmpty()) {
            qWarning() << "register" << m_key << ":" << beyond;
            return refuse(11, beyond);
        }
    }

    // A receipt needs an open shift: open one first.
    if (!again && !(registerFlags() & 0x02)) {
        pellan::Check dated;
        QString ignored;
        dated.parseProperties(props, ignored);
        TaskResult code = 0;
        pellan::FsCycleOpeningReport report;
        if (!openCycle(code, report, dated.getPreferedDate(), identity)) {
            pellan::FsCycleOpeningReport again;
            openCycle(code, again, QDate(), identity);
        }
        // The shift left closed: the receipt is answered with what became of
        // its opening (233 for a storage not reached, nothing made; the
        // storage's own refusal), not with the closed shift's "another mode".
        if (code != 0 && !(registerFlags() & 0x02))
            return end(code);
    }

    {
        FiscTask none;
        FiscTaskResult dropped;
        cancelCheck(none, dropped);
        qWarning().noquote() << QStringLiteral("PREV_CHECK_CANCELED ") + QString::number(timer.elapsed());
    }

    TaskResult code = 0;
    if (!canOpenCheck(code, pellan::CheckType(kind)) && !again)
        return end(code);

    reg = loadRegData();
    // A request addressed by model and serial names no registration number
    // when the register's was not yet known to the router (just after a
    // start): the receipt is made under the register's own.
    if (check->regNumber().trimmed().isEmpty())
        check->setRegNumber(reg.regNumeber());
    if (check->regNumber().trimmed() != reg.regNumeber().trimmed())
        return end(RESULT_BAD_DOCUMENT);
    if (check->userInn().trimmed() != reg.userInn().trimmed())
        return end(167);
    pellan::CycleData cycle;
    if (!reg.isValid() || EepromRegisters(m_key).getCycleData(cycle) != EepromNoError)
        return end(190);

    check->setPrintable(true);
    check->setIsOpened(true);
    check->setCheckType(pellan::CheckType(kind));
    check->setType(signOfKind(kind));
    if (check->cashier().trimmed().isEmpty()) {
        check->setCashier(m_cashier.name());
        check->setCashierInn(m_cashier.inn());
    }
    check->setCycleNumber(cycle.number());
    // A receipt's own settlement address and place are its own (checked
    // with the request); the registration's otherwise.
    if (check->paymentAddress().trimmed().isEmpty())
        check->setPaymentAddress(reg.paymentAddress());
    if (check->paymentPlace().trimmed().isEmpty())
        check->setPaymentPlace(reg.paymentPlace());
    check->setRegNumber(reg.regNumeber());
    check->setUserInn(reg.userInn());
    if (!reg.userName().trimmed().isEmpty())
        check->setUserName(reg.userName());

    check->cleanPayments();
    {
        QSharedPointer<pellan::BaseCheck> entry = check->clone();
        entry->setIsOpened(true);
        setOpenedCheck(entry);
        registered = true;
    }

    for (const pellan::CheckPayment& payment : payments) {
        QVariantMap ignored;
        QString why;
        if (!validatePayment(code, ignored, payment, &why) && !again)
            return why.isEmpty() ? end(code) : refuse(code, why);
        QSharedPointer<pellan::BaseCheck> copy = openedCheck();
        copy->addPayment(payment);
        setOpenedCheck(copy);
    }

    QString text;
    if (!canCloseCheck(code, closingMoneyType, sum, &text) && !again) {
        if (!text.trimmed().isEmpty()) {
            qWarning() << "register" << m_key << ":" << text;
            result.setResultDescription(resultCodeText(code) + QLatin1Char(' ') + text);
        }
        return end(code);
    }
    reg = loadRegData();
    const bool bso = makesBso(reg);

    // Builds the document's requisites; false with the code on a gap.
    auto buildRequisites = [&](pellan::BaseFiscalDocument& doc) {
        QStringList missing;
        if (!doc.build(false) || !doc.checkProperties(missing, false)) {
            if (!missing.isEmpty())
                result.setResultDescription(resultCodeText(RESULT_BAD_DOCUMENT) + QLatin1Char(' ')
                                            + missing.join(QStringLiteral(", ")));
            return false;
        }
        return true;
    };
    auto extraProperties = [&](FDPropertyMultiMap& map, quint32 fiscalSign) {
        pellan::FiscalDocPropertyTemplateLoader loader;
        if (!map.contains(1077)) {
            pellan::PFiscalDocPropertyBase sign = loader[quint16(1077)];
            if (sign && sign->tag() == 1077) {
                sign->setValue(qulonglong(fiscalSign));
                map.insert(1077, sign);
            }
        }
        for (const auto& own : { qMakePair(quint16(41001), task.sessionId()),
                                 qMakePair(quint16(41002), task.clientId()) }) {
            pellan::PFiscalDocPropertyBase p = loader.customProperty(own.first);
            p->setPropertyType(pellan::PropertyType(1));
            p->setValue(own.second);
            map.insert(own.first, p);
        }
    };
    // The shift totals after a made document: its update is worked out once
    // and written, a second time after a failure (the same values, so never
    // counted twice); a document the totals already hold is not counted
    // again. When the board cannot tell how far an earlier update got, or
    // the writes fail, the totals are settled from the storage archive.
    auto countDocument = [&](const std::function<TotalsUpdate()>& prepare, quint32 docNumber,
                             const brass::FixNumber& total) {
        const TotalsUpdate update = prepare();
        if (update.state == TotalsUpdate::Counted)
            return;
        if (update.state == TotalsUpdate::Ready
            && writeAfterDocument([&] { return CycleTotals(m_key, m_cycleData).apply(update); }, "shift totals",
                                  docNumber, QString::number(total.toDouble(), 'f', 2)))
            return;
        qWarning() << "register" << m_key << ": the shift totals of document" << docNumber
                   << (update.state == TotalsUpdate::Unknown ? "are in doubt (an update was cut)"
                                                             : "could not be written")
                   << "; settled from the storage archive";
        settleTotals(ArchiveTotals::Rebuild);
    };

    // The completing command of a receipt or correction (16h).
    auto makeReceipt = [&](const auto& doc) {
        return [&](quint8& c, MadeDocument& m) {
            return m_worker->makeCheck(doc.checkDt(), quint8(doc.check().type()), doc.check().operationsTotal(), c,
                                       m.checkNumber, m.docNumber, m.fiscalSign);
        };
    };
    QVariantMap documentAnswer;
    // The made receipt takes its numbers, joins the shift totals (unless an
    // earlier run of the task got that far) and gives the answer.
    auto recordReceipt = [&](auto& doc, const MadeDocument& made, const std::function<TotalsUpdate()>& add) {
        doc.setCheckNumber(made.checkNumber);
        doc.setDocNumber(made.docNumber);
        doc.setFiscalCode(made.fiscalSign);
        if (made.mayCount()) {
            noteStage(DocumentNote::Counting, made.docNumber);
            countDocument(add, made.docNumber, doc.check().operationsTotal());
        } else {
            levelLastDocument(made.docNumber);
        }
        // A receipt an earlier run of the task made is answered and stored
        // as the storage signed it.
        if (made.recovered)
            doc.setProperties(made.archived);
        else
            doc.build(true);
        documentAnswer = doc.buildBeutyMap(!brief);
    };
    // The answer shows what the storage holds: held against the records
    // written for the document; should it differ, it is made from the
    // document read back from the storage archive.
    auto answerAsStored = [&](auto& doc, const MadeDocument& made, const WrittenRecords& written) {
        if (made.recovered)
            return;
        const QList<quint16> differing = written.differences(documentAnswer);
        if (differing.isEmpty())
            return;
        qCritical() << "register" << m_key << ": the answer to document" << made.docNumber
                    << "differs from the records written to the storage in the tags" << differing;
        quint16 type = 0;
        QList<pellan::PFiscalDocPropertyBase> archived;
        quint8 readCode = 0;
        if (readBack(made.docNumber, type, archived, readCode)) {
            doc.setProperties(archived);
            documentAnswer = doc.buildBeutyMap(!brief);
        } else {
            qCritical() << "register" << m_key << ": document" << made.docNumber
                        << "could not be read back for the answer, code" << readCode;
        }
    };
    if (kind <= 6) {
        QSharedPointer<pellan::BaseCheck> copy = openedCheck();
        copy->addPayment(pellan::CheckPayment(pellan::MoneyType(moneyType), zero < sum ? sum : copy->balance()));
        setOpenedCheck(copy);
        pellan::Check receipt = *openedCheck().staticCast<pellan::Check>();
        const QList<pellan::CheckOperation> items = receipt.operations();
        receipt.setTaxServiceSite(reg.fnsSite());
        receipt.close();
        if (!reg.isValid() || reg.cashBoxSerial().isEmpty())
            return end(RESULT_NO_SERIAL);
        for (const pellan::CheckOperation& item : items) {
            QString why;
            if (!validateOperation(code, item, &why) && !again)
                return why.isEmpty() ? end(code) : refuse(code, why);
        }

        pellan::FsCheck doc(bso);
        doc.setRegData(reg);
        doc.setCheck(receipt, registerNow());
        bool redated = false;
        const QDate preferred = receipt.getPreferedDate();
        if (preferred.isValid() && preferred < doc.checkDt().date()) {
            qWarning() << "register" << m_key << ": receipt for" << preferred.toString(Qt::ISODate) << "dated"
                       << doc.checkDt().toString(Qt::RFC2822Date);
            pellan::FsStatus fresh;
            if (!m_worker->updateFsStatus(fresh))
                return end(148);
            qWarning() << "register" << m_key << ": last document of the storage at"
                       << fresh.lastDocDt().toString(Qt::RFC2822Date);
            doc.setCheck(receipt, fresh.lastDocDt().addSecs(2));
            redated = true;
        }
        if (!buildRequisites(doc))
            return end(RESULT_BAD_DOCUMENT);

        bool rebuildFailed = false;
        MadeDocument made;
        expectContent(bso ? 4 : 3, quint8(doc.check().type()), doc.check().operationsTotal().value());
        code = makeDocument(
                identity, 0x15,
                [&](quint8& c) {
                    if (m_worker->beginCheck(doc.checkDt(), c))
                        return true;
                    if (!redated || fsResultCode(c) != 149)
                        return false;
                    // The storage refused the earlier date: date it now.
                    cancelOpenDocument();
                    doc.setCheck(receipt, registerNow());
                    if (!buildRequisites(doc)) {
                        rebuildFailed = true;
                        return false;
                    }
                    qWarning() << "register" << m_key << ": receipt dated again"
                               << doc.checkDt().toString(Qt::RFC2822Date);
                    c = 0xFF;
                    return m_worker->beginCheck(doc.checkDt(), c);
                },
                [&] { return requisitesInOrder(doc.properties()); },
                makeReceipt(doc), made);
        if (rebuildFailed)
            return end(RESULT_BAD_DOCUMENT);
        if (code != 0)
            return end(code);

        const WrittenRecords written(requisitesInOrder(doc.properties()));
        recordReceipt(doc, made, [&] { return CycleTotals(m_key, m_cycleData).prepareCheck(doc); });
        answerAsStored(doc, made, written);

        FDPropertyMultiMap map = doc.properties();
        if (!map.contains(1196)) {
            pellan::PFiscalDocPropertyBase qr = pellan::FiscalDocPropertyTemplateLoader()[quint16(1196)];
            if (qr && qr->tag() == 1196) {
                qr->setValue(doc.qrCode());
                map.insert(1196, qr);
            }
        }
        extraProperties(map, made.fiscalSign);
        if (made.maySave())
            saveDocument(made.docNumber, bso ? 4 : 3, made.fiscalSign, doc.checkDt(), map);
        setOpenedCheck({});
        registered = false;
        FrState::current(m_key).setModeByte(0x10, m_key);
        pellan::FiscalStorageAnswer exchange;
        m_worker->readOfdExchangeStatus(exchange);
        noteStage(DocumentNote::Saved);
    } else {
        pellan::CorrectionCheck correction = *openedCheck().staticCast<pellan::CorrectionCheck>();
        correction.addPayment(pellan::CheckPayment(pellan::MoneyType(moneyType), correction.balance()));
        if (!reg.isValid() || reg.cashBoxSerial().isEmpty())
            return end(RESULT_NO_SERIAL);
        pellan::FsCorrectionCheck doc(bso);
        doc.setRegData(reg);
        doc.setCheck(correction, registerNow());
        if (!buildRequisites(doc))
            return end(RESULT_BAD_DOCUMENT);

        MadeDocument made;
        expectContent(bso ? 41 : 31, quint8(doc.check().type()), doc.check().operationsTotal().value());
        code = makeDocument(
                identity, 0x17, [&](quint8& c) { return m_worker->beginCorrectionCheck(doc.checkDt(), c); },
                [&] { return requisitesInOrder(doc.properties()); },
                makeReceipt(doc), made);
        if (code != 0)
            return end(code);

        setOpenedCheck({});
        registered = false;
        FrState::current(m_key).setModeByte(0x10, m_key);
        const WrittenRecords written(requisitesInOrder(doc.properties()));
        recordReceipt(doc, made, [&] { return CycleTotals(m_key, m_cycleData).prepareCorrectionCheck(doc); });
        answerAsStored(doc, made, written);

        FDPropertyMultiMap map = doc.headerProperties();
        const FDPropertyMultiMap body = doc.bodyPropertiesProperties();
        const FDPropertyMultiMap footer = doc.footerProperties();
        for (const FDPropertyMultiMap* part : { &body, &footer })
            for (const quint16 tag : part->uniqueKeys()) {
                const QList<pellan::PFiscalDocPropertyBase> entries = part->values(tag);
                for (auto it = entries.crbegin(); it != entries.crend(); ++it)
                    map.insert(tag, *it);
            }
        extraProperties(map, made.fiscalSign);
        if (made.maySave())
            saveDocument(made.docNumber, bso ? 41 : 31, made.fiscalSign, doc.checkDt(), map);
        noteStage(DocumentNote::Saved);
    }

    answer.insert(QStringLiteral("data"), documentAnswer);
    result.setData(answer);
    result.setResult(0);
    return true;
}
