/*
 * Closes the shift for task type 4, or without a task for callers that need only success or
 * failure. The closing methods all go through close(), which checks the mode and flags, makes the
 * document through makeDocument(), then brings the EEPROM record, the shared shift data, the saved
 * copy and the answer into line with it. The mode byte goes to 0x32 once the document is made and
 * back to 0x30 at the end step. A closing cut off earlier takes the same road after a different
 * entry check.
 */
#include "processing/zmodeexecutor.h"

#include "processing/frstate.h"
#include "wrappers/cycletotals.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"

#include "cycledata.h"
#include "fiscaldoccomplexproperty.h"
#include "fscycleclosingreport.h"
#include "fsstatus.h"
#include "regdata.h"

#include <QtDebug>

namespace {
const quint8 MODE_CLOSING = 0x30;
const quint8 MODE_CLOSING_MADE = 0x32;
const quint8 KIND_CLOSING = 0x13;
}

ZModeExecutor::ZModeExecutor(FsWorker* worker, const QString& key) : BaseModeExecutor(worker, key) {}

ZModeExecutor::~ZModeExecutor() = default;

bool ZModeExecutor::isSupported(quint8 type)
{
    return BaseModeExecutor::isSupported(type) || type == 4;
}

bool ZModeExecutor::doExecute(const FiscTask& task, FiscTaskResult& result)
{
    if (BaseModeExecutor::doExecute(task, result))
        return true;
    if (task.type() == 4)
        return closeCycle(task, result);
    result.setResult(RESULT_NOT_SUPPORTED);
    return false;
}

bool ZModeExecutor::inCloseMode()
{
    return FrState::current(m_key).modeByte() == MODE_CLOSING;
}

bool ZModeExecutor::canCloseCycle(TaskResult& code)
{
    code = 0;
    // Flag 0x02 must be set here, while closingCutOff() needs it clear, so for one register state
    // at most one of the two entry checks passes.
    if (!inCloseMode() || !(registerFlags() & 0x02)) {
        code = RESULT_NOT_SUPPORTED;
        return false;
    }
    // checkFiscalized() runs only after prepare() has succeeded; the verdict is then read from
    // `code`, which starts at 0.
    if (prepare(code))
        checkFiscalized(code);
    return code == 0;
}

bool ZModeExecutor::closingCutOff()
{
    const DocumentNote note = DocumentNote::load(m_key);
    return note.kind == KIND_CLOSING && note.stage != DocumentNote::None && !note.settled()
        && inCloseMode() && !(registerFlags() & 0x02);
}

bool ZModeExecutor::closeCycle(const FiscTask& task, FiscTaskResult& result)
{
    QVariantMap data;
    bool answered = false;
    const TaskResult code = close(&task, data, answered);
    // close() can return before its end step; the result then gets the code alone, with no data
    // set.
    if (answered)
        result.setData(data);
    result.setResult(code);
    return code == 0;
}

bool ZModeExecutor::closeCycleSilent()
{
    QVariantMap data;
    bool answered = false;
    // With no task the request identity is empty and the report takes its brief form; the answer
    // is dropped and only the code counts.
    return close(nullptr, data, answered) == 0;
}

bool ZModeExecutor::closeCycleAndResetTotals(const FiscTask& task, FiscTaskResult& result)
{
    if (!closeCycle(task, result))
        return false;
    // The reset must follow a successful closing: close() reads the totals for its answer, and
    // after a failure the totals are still needed.
    CycleTotals(m_key, m_cycleData).resetTotals(true);
    return true;
}

TaskResult ZModeExecutor::close(const FiscTask* task, QVariantMap& data, bool& answered)
{
    TaskResult code = 0;
    FrState state = FrState::current(m_key);
    pellan::FsCycleClosingReport report;
    QSharedPointer<pellan::FiscalDocComplexProperty> totals;
    // Restores mode 0x30 and marks the answer as given; a code other than 0 leaves the data empty.
    // `totals` is null until the document is made, so code 0 may be passed only after that.
    auto endStep = [&](TaskResult result) {
        state.setModeByte(MODE_CLOSING, m_key);
        answered = true;
        data.clear();
        if (result == 0) {
            report.setTotalCycleData(totals.staticCast<pellan::FiscalDocPropertyBase>());
            data.insert(QStringLiteral("data"), report.toBeutyMap(task ? task->brief() : true));
        }
        return result;
    };

    // A closing cut off after the storage made it is finished from the
    // archive (makeDocument finds it) instead of refused for the closed shift.
    const bool cutOff = closingCutOff();
    if (cutOff) {
        qWarning() << "register" << m_key << ": the last shift closing was cut off; finishing it";
        // canCloseCycle() would refuse here because flag 0x02 is already clear, so only its other
        // two checks are repeated.
        if (prepare(code))
            checkFiscalized(code);
        if (code != 0)
            return endStep(code);
    } else if (!canCloseCycle(code)) {
        return endStep(code);
    }

    if (!m_worker)
        return RESULT_NO_STORAGE;
    pellan::FsStatus status = pellan::FsStatusW::status(m_key);
    if (!status.isValid()) {
        if (!m_worker->readFsInfo())
            return RESULT_NO_STORAGE;
        status = pellan::FsStatusW::status(m_key);
        if (!status.isValid())
            return RESULT_NO_STORAGE;
    }

    const pellan::RegData reg = loadRegData();
    EepromRegisters eeprom(m_key);
    pellan::CycleData cycle;
    if (reg.cashBoxSerial().isEmpty() || eeprom.getCycleData(cycle) != EepromNoError)
        return RESULT_NO_SERIAL;

    const bool bso = reg.cashboxRegistrationFlags() & pellan::RegData::MakeBso;
    // When a cut-off closing is finished, the record may already say closed because of that same
    // closing, so the flag is not taken as a shift closed beforehand.
    const bool closedBefore = !cutOff && (cycle.flags() & pellan::CycleData::CycleClosed);

    // On or after the storage's expiry day the storage takes no later date
    // than its last document's: close just after it.
    QDateTime closing = registerNow();
    const QDate expiry = status.lifeTime().expirationDt();
    // The expiry day itself counts: with expiry on the 10th, a closing on the 10th gives 0 days
    // and is expired, one on the 9th gives -1 and is not.
    const bool expired = expiry.isValid() && expiry.daysTo(closing.date()) >= 0;
    // The status kept may predate the last document (its minute): a closing
    // dated from it would lie before that document, which the storage
    // refuses. Taken from the storage now, the lifetime read with it kept.
    if (expired)
        m_worker->updateFsStatus(status);
    if (expired && status.lastDocDt().isValid()) {
        qWarning() << "register" << m_key << ": storage expired on" << expiry
                   << ", shift closed at its last document's time";
        // A last document at 14:05:00 gives a closing at 14:05:02. Without a valid last document
        // time the register's own time stands.
        closing = status.lastDocDt().addSecs(2);
    }
    cycle.setClosed(closing);

    report.setCashierInn(m_cashier.inn());
    report.setCashierName(m_cashier.name());
    report.setData(reg);
    report.setCycle(cycle);
    if (!report.build(false))
        return RESULT_BAD_DOCUMENT;

    MadeDocument made;
    // `closing` is captured after the expiry correction, so the document begins with the same time
    // the report was built with.
    code = makeDocument(
            task ? requestIdentity(*task) : QString(), KIND_CLOSING,
            [&](quint8& c) { return m_worker->beginCycleClose(closing, c); },
            [&] { return requisitesInOrder(report.properties()); },
            [&](quint8& c, MadeDocument& m) {
                return m_worker->finishCycleClose(c, m.cycleNumber, m.docNumber, m.fiscalSign);
            },
            made);
    if (code != 0)
        return code;
    // Taken once the document is made: the road may have settled the
    // totals with the archive first.
    totals = CycleTotals(m_key, m_cycleData).makeTotalsProperty(closedBefore, false, bso);

    // The document may be an earlier closing found in the archive, so its time and shift number
    // replace the planned ones. The record's own number stays when cycleNumber is 0.
    closing = made.dateTime(closing);
    cycle.setClosed(closing);
    cycle.setNumber(made.cycleNumber ? made.cycleNumber : cycle.number());
    cycle.setFlags(pellan::CycleData::CycleClosed);
    report.setCycle(cycle);
    report.setDocNumber(made.docNumber);
    report.setFiscalCode(made.fiscalSign);
    if (made.mayCount()) {
        // The stage is noted before the EEPROM writes, so an interruption among them leaves the
        // note at Counting. When counting is not allowed, the shift record and the shared copy
        // stay untouched.
        noteStage(DocumentNote::Counting, made.docNumber);
        writeAfterDocument([&] { return eeprom.setCycleData(cycle) == EepromNoError; }, "closed shift record",
                           made.docNumber, QString::number(cycle.number()));
        writeAfterDocument([&] { return eeprom.setLastDocNumber(qint32(made.docNumber)) == EepromNoError; },
                           "last document number", made.docNumber);
        if (m_cycleData)
            *m_cycleData = cycle;
    } else {
        levelLastDocument(made.docNumber);
    }
    state.setModeByte(MODE_CLOSING_MADE, m_key);

    quint16 type = 0;
    QList<pellan::PFiscalDocPropertyBase> props;
    // The document is in the storage by now, so missing signed requisites do not fail the closing;
    // those of the rebuilt report are saved and answered instead.
    if (signedDocument(made, pellan::DocCycleClosing, "shift closing report", type, props)) {
        report.setProperties(props);
    } else {
        report.build(true);
        props = requisitesInOrder(report.properties());
    }
    if (made.maySave())
        saveDocument(made.docNumber, type, made.fiscalSign, closing, props);
    noteStage(DocumentNote::Saved);
    return endStep(0);
}
