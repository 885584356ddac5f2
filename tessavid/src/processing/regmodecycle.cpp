// Shift opening and the test receipt of the receipt mode.

#include "processing/regmodeexecutor.h"

#include "processing/archivetotals.h"
#include "processing/frstate.h"
#include "wrappers/cycletotals.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"

#include "check.h"
#include "cycledata.h"
#include "fscycleopeningreport.h"
#include "fsstatus.h"
#include "regdata.h"

#include <QElapsedTimer>
#include <QtDebug>

// On false, `code` holds the reason. 156 stands for a shift already open, the one refusal
// openCycle() may overrule.
bool RegModeExecutor::canOpenCycle(TaskResult& code)
{
    code = 0;
    if (!inRegMode()) {
        code = RESULT_NOT_SUPPORTED;
        return false;
    }
    // The open-shift flag counts only once both checks pass; when one fails, the code it set is
    // returned instead of 156.
    if (prepare(code) && checkFiscalized(code) && (registerFlags() & 0x02)) {
        code = 156;
        return false;
    }
    return code == 0;
}

// Tells an explicit opening that was interrupted from a shift that is simply open: the caller has
// no task id, and the unsettled note of kind 0x11 has none either. A note with a receipt's
// identity leaves the 156 refusal standing.
bool RegModeExecutor::openingCutOff(const QString& taskId)
{
    if (!taskId.isEmpty())
        return false;
    const DocumentNote note = DocumentNote::load(m_key);
    return note.kind == 0x11 && note.taskId.isEmpty() && !note.isNull() && !note.settled() && (registerFlags() & 0x02);
}

// On true the storage has made the opening document, even if an EEPROM write after it failed. On
// false `code` tells why. An invalid `preferred` means the register's clock dates the shift.
bool RegModeExecutor::openCycle(TaskResult& code, pellan::FsCycleOpeningReport& report, const QDate& preferred,
                                const QString& taskId)
{
    // An explicit opening cut off after the storage made it finds the shift
    // open (the register's start takes the storage's word for it): it is
    // finished from the archive below, not refused for the open shift.
    if (!canOpenCycle(code) && !(code == 156 && openingCutOff(taskId)))
        return false;
    // Drops the 156 left by an opening that is being finished.
    code = 0;
    FrState state = FrState::current(m_key);
    if (!m_worker) {
        code = RESULT_NO_STORAGE;
        return false;
    }
    // An invalid cached status gets one fresh read before the storage is reported absent.
    if (!pellan::FsStatusW::status(m_key).isValid()
        && (!m_worker->readFsInfo() || !pellan::FsStatusW::status(m_key).isValid())) {
        code = RESULT_NO_STORAGE;
        return false;
    }

    const pellan::RegData reg = loadRegData();
    EepromRegisters eeprom(m_key);
    pellan::CycleData cycle;
    if (!reg.isValid() || reg.cashBoxSerial().isEmpty() || eeprom.getCycleData(cycle) != EepromNoError) {
        code = RESULT_NO_SERIAL;
        return false;
    }
    // The member takes the record as read, before the number goes up, so a failure below leaves it
    // describing the previous shift.
    if (m_cycleData)
        *m_cycleData = cycle;

    // Provisional: 41 becomes 42 here, and a nonzero number returned with the made document
    // replaces it.
    cycle.setNumber(quint16(cycle.number() + 1));
    QDateTime opened = registerNow();
    const QString version = state.version();
    // A shift wanted for a day before the clock's is dated 65 seconds after the storage's last
    // document, provided that document is not later than the wanted day. With 3 May wanted and the
    // last document at 18:00:00 on 2 May, the opening gets 18:01:05 on 2 May; a last document of 4
    // May, or a failed status read, keeps the clock's time.
    if (preferred.isValid() && preferred < opened.date()) {
        qWarning() << "register" << m_key << ": shift for" << preferred.toString(Qt::ISODate) << "opened on"
                   << opened.toString(Qt::RFC2822Date);
        pellan::FsStatus fresh;
        if (m_worker->updateFsStatus(fresh) && fresh.lastDocDt().isValid()
            && !(preferred < fresh.lastDocDt().date()))
            opened = fresh.lastDocDt().addSecs(65);
    }
    cycle.setOpened(opened);

    report.setCashierInn(m_cashier.inn());
    report.setCashierName(m_cashier.name());
    report.setRegData(reg, version);
    report.setCycle(cycle);
    // Built before makeDocument() so that a report with a gap ends here, with no opening begun.
    if (!report.build(false)) {
        code = RESULT_BAD_DOCUMENT;
        return false;
    }

    MadeDocument made;
    code = makeDocument(
            taskId, 0x11, [&](quint8& c) { return m_worker->beginCycleOpen(opened, c); },
            [&] { return requisitesInOrder(report.properties()); },
            [&](quint8& c, MadeDocument& m) {
                return m_worker->finishCycleOpen(c, m.cycleNumber, m.docNumber, m.fiscalSign);
            },
            made);
    if (code != 0)
        return false;

    // From here the made document's values replace the provisional ones in the record and the
    // report.
    opened = made.dateTime(opened);
    cycle.setOpened(opened);
    if (made.cycleNumber)
        cycle.setNumber(made.cycleNumber);
    cycle.setFlags(pellan::CycleData::Flags());
    report.setCycle(cycle);
    report.setDocNumber(made.docNumber);
    report.setFiscalCode(made.fiscalSign);
    if (made.mayCount()) {
        // Noted before the first EEPROM write, so a run cut among the writes below has already
        // left this stage behind.
        noteStage(DocumentNote::Counting, made.docNumber);
        writeAfterDocument([&] { return eeprom.setCycleData(cycle) == EepromNoError; }, "opened shift record",
                           made.docNumber, QString::number(cycle.number()));
        // Must precede the totals reset below, which is given this member.
        if (m_cycleData)
            *m_cycleData = cycle;
        writeAfterDocument([&] { return eeprom.setLastDocNumber(qint32(made.docNumber)) == EepromNoError; },
                           "last document number", made.docNumber);
        // The new shift's totals start from zero; the drawer and the gross
        // totals carry over. Failing twice, the totals are settled from the
        // archive, whose open shift now begins with this document.
        if (!writeAfterDocument([&] { return CycleTotals(m_key, m_cycleData).openShift(made.docNumber); },
                                "shift totals reset", made.docNumber))
            settleTotals(ArchiveTotals::Rebuild);
    } else {
        // The document is not to be counted, so neither the shift record is written nor the totals
        // reset: a second reset would lose what the shift has gathered since.
        if (m_cycleData)
            *m_cycleData = cycle;
        levelLastDocument(made.docNumber);
    }
    // The outcome is ignored: the document exists whether or not the status can be read again.
    pellan::FsStatus fresh;
    m_worker->updateFsStatus(fresh);

    quint16 type = 0;
    QList<pellan::PFiscalDocPropertyBase> props;
    // The report shows the signed document's own requisites when they can be had; otherwise it is
    // rebuilt, now with the document number and fiscal sign set above.
    if (signedDocument(made, pellan::DocCycleOpening, "shift opening report", type, props)) {
        report.setProperties(props);
        report.addRequisitesForPrint();
    } else {
        report.build(true);
    }
    if (made.maySave())
        saveDocument(made.docNumber, type, made.fiscalSign, opened, report.properties());
    // Comes last, after the copy is stored, and is noted also when maySave() ruled the storing
    // out.
    noteStage(DocumentNote::Saved);
    code = 0;
    return true;
}

bool RegModeExecutor::processOpenCycle(const FiscTask& task, FiscTaskResult& result)
{
    TaskResult code = 0;
    pellan::FsCycleOpeningReport report;
    // An explicit opening has no request id a retry could bring again (each
    // call gets a fresh one): its note carries none, so that the next
    // explicit opening knows a cut-off one as its own.
    openCycle(code, report, QDate(), QString());
    QVariantMap data;
    // The outcome is judged by `code`, so a failed opening answers with an empty map.
    if (code == 0)
        data.insert(QStringLiteral("data"), report.toBeutyMap(task.brief()));
    result.setData(data);
    result.setResult(code);
    return code == 0;
}

// Takes a made-up receipt through the opening and closing checks of a real one, but never calls
// makeDocument() for it. A closed shift is really opened on the way and stays open afterwards.
bool RegModeExecutor::checkCheck(const FiscTask& task, FiscTaskResult& result)
{
    QElapsedTimer timer;
    timer.start();
    QVariantMap answer;
    // The exits go through here, so data and code are set together; "dt" is added only on success.
    auto end = [&](TaskResult code) {
        result.setData(answer);
        result.setResult(code);
        return code == 0;
    };
    if (!m_worker)
        return end(RESULT_NO_STORAGE);
    if (!pellan::FsStatusW::status(m_key).isValid()
        && (!m_worker->readFsInfo() || !pellan::FsStatusW::status(m_key).isValid()))
        return end(RESULT_NO_STORAGE);

    if (!(registerFlags() & 0x02)) {
        TaskResult code = 0;
        pellan::FsCycleOpeningReport report;
        // A failed opening is the answer, as for a receipt that opens its
        // shift on its way.
        openCycle(code, report, QDate(), requestIdentity(task));
        // An opening that reports an error but leaves the shift open does not end the test; the
        // checks below decide.
        if (code != 0 && !(registerFlags() & 0x02))
            return end(code);
    }
    {
        // Drops a receipt left open earlier and returns to mode 0x10. Its result is discarded,
        // since 154, nothing open, is no failure here.
        FiscTask none;
        FiscTaskResult dropped;
        cancelCheck(none, dropped);
    }
    TaskResult code = 0;
    if (!canOpenCheck(code, pellan::CheckIncome))
        return end(code);

    pellan::Check check;
    pellan::CheckOperation item;
    item.setItemName(QStringLiteral("TESST"));
    // The price is 1 in hundredths and the quantity 1000 in thousandths: one unit at 0.01.
    item.setPrice(brass::FixNumber(100, qint64(1)));
    item.setQuantity(brass::FixNumber(1000, qint64(1000)));
    item.setTaxNumber(1);
    item.setItemType(pellan::ItemGoods);
    item.setMethod(pellan::MethodFullSettlement);
    check.addOperation(item);
    const pellan::RegData reg = loadRegData();
    check.setRegNumber(reg.regNumeber());
    check.setUserInn(reg.userInn());
    quint8 tax = 64;
    // Takes the lowest registered bit: taxes of 6 (2 and 4) give 2. With none of the six set, 64
    // stays.
    for (const quint8 candidate : { 1, 2, 4, 8, 16, 32 })
        if (reg.taxes() & candidate) {
            tax = candidate;
            break;
        }
    qWarning() << "register" << m_key << ": test receipt under tax system" << tax << "of" << reg.taxes();
    check.setTax(pellan::FDTax(tax));

    pellan::CycleData cycle;
    // Read after the possible opening above, so the receipt carries the number of the shift now
    // open.
    if (!reg.isValid() || EepromRegisters(m_key).getCycleData(cycle) != EepromNoError)
        return end(190);
    check.setPrintable(true);
    check.setIsOpened(true);
    check.setCheckType(pellan::CheckIncome);
    check.setType(pellan::PaymentIncome);
    if (check.cashier().trimmed().isEmpty()) {
        check.setCashier(m_cashier.name());
        check.setCashierInn(m_cashier.inn());
    }
    check.setCycleNumber(cycle.number());
    check.setPaymentAddress(reg.paymentAddress());
    check.setPaymentPlace(reg.paymentPlace());
    check.setRegNumber(reg.regNumeber());
    check.setUserInn(reg.userInn());
    check.setUserName(reg.userName());

    // canCloseCheck() is handed no receipt, so the test one is put in the registry under this
    // register's key, without payments, as processCheck() does.
    QSharedPointer<pellan::BaseCheck> entry = check.clone();
    entry->setIsOpened(true);
    entry->cleanPayments();
    setOpenedCheck(entry);

    QString text;
    const bool closes = canCloseCheck(code, pellan::MoneyCash, brass::FixNumber(100, qint64(0)), &text);
    // Removed before the verdict is looked at, so that neither outcome leaves the test receipt
    // counting as open.
    setOpenedCheck({});
    if (!closes) {
        qWarning() << "register" << m_key << ": test receipt refused with" << code << text;
        // A blank text leaves the description unset, and the code alone explains the refusal.
        if (!text.trimmed().isEmpty())
            result.setResultDescription(resultCodeText(code) + QLatin1Char(' ') + text);
        return end(code);
    }
    // The moment of the test in the register's own zone, the zone of its
    // documents' date-time (1012) and of its status.
    answer.insert(QStringLiteral("dt"), FrState::current(m_key).currentDateTime().toString(Qt::RFC2822Date));
    qWarning() << "register" << m_key << ": test receipt passed in" << timer.elapsed() << "ms";
    return end(0);
}
