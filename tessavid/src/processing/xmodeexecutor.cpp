/*
 * Answers task types 5 and 6, after the base executor has had the first try. Both routes take the
 * register data and the shift record through loadReportData(), fill a report object and return its
 * map form under "data". Type 5 makes a storage document through makeDocument() and then records
 * its number, sign and requisites. Type 6 makes no storage document, but it settles totals marked
 * as unsettled before it reads them.
 */
#include "processing/xmodeexecutor.h"

#include "processing/frstate.h"
#include "wrappers/cycletotals.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"

#include "cycledata.h"
#include "fiscaldoccomplexproperty.h"
#include "fscyclestatereport.h"
#include "fscyclexreport.h"
#include "fsstatus.h"
#include "regdata.h"

#include <QCoreApplication>
#include <QtDebug>

XModeExecutor::XModeExecutor(FsWorker* worker, const QString& key) : BaseModeExecutor(worker, key) {}

XModeExecutor::~XModeExecutor() = default;

bool XModeExecutor::isSupported(quint8 type)
{
    return BaseModeExecutor::isSupported(type) || type == 5 || type == 6;
}

bool XModeExecutor::doExecute(const FiscTask& task, FiscTaskResult& result)
{
    // A false from the base does not end the task. The report methods start from a fresh result,
    // so nothing the base left in it survives for types 5 and 6.
    if (BaseModeExecutor::doExecute(task, result))
        return true;
    if (task.type() == 5)
        return calcReport(task, result);
    if (task.type() == 6)
        return processXReport(task, result);
    result.setResult(RESULT_NOT_SUPPORTED);
    return false;
}

TaskResult XModeExecutor::loadReportData(pellan::RegData& reg, pellan::CycleData& cycle)
{
    if (!m_worker)
        return RESULT_NO_STORAGE;
    // The status kept for this key is used when valid. Otherwise one read is tried and the status
    // looked up again, since a successful read alone does not prove it valid.
    if (!pellan::FsStatusW::status(m_key).isValid()
        && (!m_worker->readFsInfo() || !pellan::FsStatusW::status(m_key).isValid()))
        return RESULT_NO_STORAGE;
    reg = loadRegData();
    // The EEPROM is read only when the register data has a serial number; both failures give the
    // same code.
    if (reg.cashBoxSerial().isEmpty() || EepromRegisters(m_key).getCycleData(cycle) != EepromNoError)
        return RESULT_NO_SERIAL;
    return 0;
}

bool XModeExecutor::calcReport(const FiscTask& task, FiscTaskResult& result)
{
    result = FiscTaskResult();
    pellan::RegData reg;
    pellan::CycleData cycle;
    TaskResult code = loadReportData(reg, cycle);
    pellan::FsCycleStateReport report;
    if (code == 0) {
        report.setRegData(reg);
        report.setCycle(cycle);
        // The report is built before the storage is asked for anything, so one that cannot be
        // built is refused with no document begun.
        if (!report.build(false))
            code = RESULT_BAD_DOCUMENT;
    }
    if (code != 0) {
        result.setResult(code);
        return false;
    }

    // Taken once, so that the document's start and the copy saved below carry the same time.
    const QDateTime dt = registerNow();
    MadeDocument made;
    // The steps go in as callbacks: begin, requisites, finish. The finishing one fills in the
    // document number and fiscal sign, which the rest of the method reads from `made`.
    code = makeDocument(
            requestIdentity(task), 0x18, [&](quint8& c) { return m_worker->beginCalcReport(dt, c); },
            [&] { return requisitesInOrder(report.properties()); },
            [&](quint8& c, MadeDocument& m) {
                QDate firstUnsent;
                return m_worker->makeCalcReport(c, 0, firstUnsent, m.docNumber, m.fiscalSign);
            },
            made);
    if (code != 0) {
        result.setResult(code);
        return false;
    }

    quint16 type = 0;
    QList<pellan::PFiscalDocPropertyBase> props;
    // The requisites of the signed document are preferred; without them the report is built again
    // and its own are used. Either way the answer and the saved copy hold the same requisites, and
    // the task still succeeds, because the document already exists.
    if (signedDocument(made, pellan::DocCycleState, "settlements report", type, props)) {
        report.setProperties(props);
    } else {
        report.build(true);
        props = requisitesInOrder(report.properties());
    }
    report.setDocNumber(made.docNumber);
    report.setFiscalCode(made.fiscalSign);
    noteStage(DocumentNote::Counting, made.docNumber);
    levelLastDocument(made.docNumber);
    if (made.maySave())
        saveDocument(made.docNumber, type, made.fiscalSign, dt, props);
    noteStage(DocumentNote::Saved);

    result.setData({ { QStringLiteral("data"), report.toBeutyMap(task.brief()) } });
    result.setResult(0);
    return true;
}

bool XModeExecutor::processXReport(const FiscTask& task, FiscTaskResult& result)
{
    const QVariant value = task.params().value(QStringLiteral("full"));
    bool full = false;
    // A missing "full" gives an invalid QVariant, whose type is UnknownType, and means the brief
    // report.
    switch (value.userType()) {
    case QMetaType::UnknownType:
        break;
    case QMetaType::Bool:
        full = value.toBool();
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        // Whole numbers from 0 up pass: 0 gives the brief report, 1 or 2.0 the full one. 1.5 and
        // -1 fall through to the format refusal, where a string also ends.
        if (value.toDouble() >= 0 && value.toDouble() == qint64(value.toDouble())) {
            full = value.toDouble() != 0;
            break;
        }
        Q_FALLTHROUGH();
    default:
        result = FiscTaskResult();
        result.setResult(RESULT_FORMAT);
        result.setResultDescription(QStringLiteral("\"full\" must be a boolean or an unsigned number"));
        return false;
    }
    return xReport(task, result, full);
}

bool XModeExecutor::xReport(const FiscTask& task, FiscTaskResult& result, bool full)
{
    result = FiscTaskResult();
    // Totals that disagree with the storage archive are not shown.
    if (ArchiveTotals::unsettled(m_key) && !settleTotals(ArchiveTotals::Quick)) {
        result.setResult(RESULT_MAINTENANCE);
        return false;
    }
    pellan::RegData reg;
    pellan::CycleData cycle;
    const TaskResult code = loadReportData(reg, cycle);
    if (code != 0) {
        result.setResult(code);
        return false;
    }
    const QDateTime now = registerNow();
    const bool closed = cycle.flags() & pellan::CycleData::CycleClosed;
    if (closed) {
        // The report shows the coming shift.
        cycle.setOpened(QDateTime());
        // Only the local copy changes: with shift 41 closed in the record, the report shows 42
        // without an opening time, while the EEPROM keeps 41.
        cycle.setNumber(quint16(cycle.number() + 1));
    }
    // The report runs up to the present moment, so this copy gets a closing time even while the
    // shift is open.
    cycle.setClosed(now);

    pellan::FsCycleXReport report;
    report.setData(reg);
    report.setCycle(cycle);
    report.setCaption(full ? QCoreApplication::translate("XModeExecutor", "X Report")
                           : QCoreApplication::translate("XModeExecutor", "X Report brief"));
    const bool bso = reg.cashboxRegistrationFlags() & pellan::RegData::MakeBso;
    report.setTotalCycleData(CycleTotals(m_key, m_cycleData)
                                     .makeTotalsProperty(closed, full, bso)
                                     .staticCast<pellan::FiscalDocPropertyBase>());
    if (!report.build(true)) {
        result.setResult(RESULT_BAD_DOCUMENT);
        return false;
    }
    result.setData({ { QStringLiteral("data"), report.toBeutyMap(task.brief()) } });
    result.setResult(0);
    return true;
}
