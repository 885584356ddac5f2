/*
 * Carries out the register commands that concern the fiscal storage itself: registering and
 * re-registering it, closing it, and presenting an archived document by number. Commands that make
 * a document first check the request, the board data and the storage phase, then hand their steps
 * to makeDocument(), and only afterwards bring the board records, the document note and the saved
 * copy up to date. The same checks can run alone through judge(). The last part works the other
 * way round and rebuilds lost or stale board records from what the storage holds.
 */
#include "processing/fsmodeexecutor.h"

#include "processing/frstate.h"
#include "processing/fsarchivereport.h"
#include "processing/fsresultcode.h"
#include "processing/requestvalidator.h"
#include "wrappers/cycletotals.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"

#include "cycledata.h"
#include "fiscaldocpropertytemplateloader.h"
#include "fiscalstorageanswer.h"
#include "fscheck.h"
#include "fscorrectioncheck.h"
#include "fscycleclosingreport.h"
#include "fscycleopeningreport.h"
#include "fscyclestatereport.h"
#include "fsfsclosingreport.h"
#include "fsregistrationreport.h"
#include "fsreregistrationreport.h"
#include "regnumbervalidator.h"

#include <QDataStream>
#include <QtDebug>
#include <QtEndian>

namespace {

// The mode byte shows what the register is busy with. Code that sets it to registering or reading
// has to bring it back to rest on each way out, the error returns included.
const quint8 MODE_REST = 0x60;
const quint8 MODE_REGISTERING = 0x62;
const quint8 MODE_READING = 0x63;

// Written into the document note together with the request identity, so that an interrupted
// registration is not taken for an interrupted storage closing.
const quint8 KIND_REGISTRATION = 0x02;
const quint8 KIND_STORAGE_CLOSING = 0x04;

QVariant valueOf(const QMap<quint16, pellan::PFiscalDocPropertyBase>& map, quint16 tag)
{
    // QMap::value() gives a null pointer for an absent tag, which becomes an invalid QVariant;
    // callers that must tell absence from zero check for the tag first.
    const pellan::PFiscalDocPropertyBase p = map.value(tag);
    return p ? p->value() : QVariant();
}

QVariant valueOf(const QList<pellan::PFiscalDocPropertyBase>& list, quint16 tag)
{
    // Takes the first requisite with the tag; later ones with the same tag are not looked at.
    for (const pellan::PFiscalDocPropertyBase& p : list)
        if (p && p->tag() == tag)
            return p->value();
    return QVariant();
}

quint8 lowByte(const QVariant& v)
{
    // A byte string gives its first byte, a number its lowest: the text "0A" gives 10, the number
    // 0x0102 gives 2. An empty byte string counts as 0.
    if (v.type() == QVariant::ByteArray) {
        // Byte-string requisites hold their bytes as hexadecimal text.
        const QByteArray b = QByteArray::fromHex(v.toByteArray());
        return b.isEmpty() ? 0 : quint8(b.at(0));
    }
    return quint8(v.toULongLong() & 0xFF);
}

// A whole unsigned 32-bit number from a request parameter, or nothing.
bool documentNumber(const QVariant& v, quint32& number)
{
    number = 0;
    // A missing number is accepted and comes out as 0; only a value that is present and unusable
    // is refused.
    if (!v.isValid() || v.isNull())
        return true;
    bool ok = false;
    qulonglong n = 0;
    switch (int(v.type())) {
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = v.toDouble();
        // The range is tested before the cast because converting an out-of-range double to an
        // integer is undefined. The last comparison refuses fractions: 7.5 becomes 7 and no longer
        // equals itself. NaN fails at the first comparison.
        ok = d >= 0 && d <= 4294967295.0 && d == qulonglong(d);
        n = ok ? qulonglong(d) : 0;
        break;
    }
    case QMetaType::Int:
    case QMetaType::LongLong:
        // The sign is judged here, since the cast on the next line turns -1 into a huge positive
        // number.
        ok = v.toLongLong() >= 0;
        n = qulonglong(v.toLongLong());
        break;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        n = v.toULongLong(&ok);
        break;
    default:
        // Other types go through their text, so " 42 " is accepted as 42 while "42a" or an empty
        // string is refused.
        n = v.toString().trimmed().toULongLong(&ok, 10);
        break;
    }
    // The integer and text branches have not checked the upper bound yet; without this, 4294967296
    // would be cut down to document 0.
    if (!ok || n > 0xFFFFFFFFull)
        return false;
    number = quint32(n);
    return true;
}

bool paramIsTrue(const QVariant& v)
{
    // Text is compared by hand because QVariant::toBool() takes nearly any non-empty string as
    // true; here "yes" is false and " TRUE " is true.
    if (v.type() == QVariant::String) {
        const QString s = v.toString().trimmed().toLower();
        return s == QLatin1String("true") || s == QLatin1String("1");
    }
    return v.toBool();
}

} // namespace

FsModeExecutor::FsModeExecutor(FsWorker* worker, const QString& key) : BaseModeExecutor(worker, key) {}

FsModeExecutor::~FsModeExecutor() = default;

bool FsModeExecutor::isSupported(quint8 type)
{
    if (isBaseCommand(type))
        return true;
    if (type == 7)
        return true;
    // Registration and storage closing are offered only while flag 0x02 of the register state is
    // clear; presenting a document does not depend on it.
    if (type == 1 || type == 12)
        return !(FrState::current(m_key).flags() & 0x02);
    return false;
}

bool FsModeExecutor::doExecute(const FiscTask& task, FiscTaskResult& result)
{
    // The base class gets the task first. A false from it does not end the matter: the types
    // handled here are tried next, and only a type unknown to both is answered as not supported.
    if (BaseModeExecutor::doExecute(task, result))
        return true;
    switch (task.type()) {
    case 7:
        return printDocumentExternal(task, result);
    case 12:
        return closeFs(task, result);
    case 1: {
        FrState state = FrState::current(m_key);
        // The mode is set around the whole call, so the many early returns inside activate() and
        // reRegister() need not restore it; the line after the call does so for success and
        // refusal alike.
        state.setModeByte(MODE_REGISTERING, m_key);
        const bool done = activate(task, result);
        FrState::current(m_key).setModeByte(MODE_REST, m_key);
        return done;
    }
    default:
        result.setResult(RESULT_NOT_SUPPORTED);
        return false;
    }
}

bool FsModeExecutor::madeByEarlierRun(const FiscTask& task, quint8 kind)
{
    // The same request again after its answer was lost: the storage has moved
    // on to the document and no longer takes the state checks; the document
    // road answers it from the archive.
    const DocumentNote note = DocumentNote::load(m_key);
    // All three conditions are needed: the note belongs to this request and kind, it does not say
    // the document was not made, and the storage has moved past the number noted. With 41 in the
    // note, a storage at 42 has made the document and one still at 41 has not.
    return note.matches(requestIdentity(task), kind) && !note.notMade
           && pellan::FsStatusW::status(m_key).lastDocNumber() > note.lastDoc;
}

bool FsModeExecutor::statusGuard(TaskResult& code, pellan::FsStatus& status)
{
    // The code is preset to the failure, so each early return already carries it; it becomes 0
    // only when a valid status has been obtained.
    code = RESULT_NO_STORAGE;
    if (!m_worker)
        return false;
    status = pellan::FsStatusW::status(m_key);
    // The kept status is used when it is valid, and the storage is read only when it is not.
    // Callers therefore may see a status older than the last document.
    if (!status.isValid()) {
        if (!m_worker->readFsInfo())
            return false;
        status = pellan::FsStatusW::status(m_key);
        if (!status.isValid())
            return false;
    }
    code = 0;
    return true;
}

// --- fiscalisation and re-registration ------------------------------------

bool FsModeExecutor::judge(const FiscTask& task, FiscTaskResult& result)
{
    // Judging runs the same checks as the real command and stops before anything is made, so both
    // give the same refusals up to that point. Types without such checks pass.
    switch (task.type()) {
    case 1:
        return activate(task, result, true);
    case 12:
        return closeFs(task, result, true);
    default:
        return true;
    }
}

bool FsModeExecutor::activate(const FiscTask& task, FiscTaskResult& result, bool judgeOnly)
{
    // Clears whatever the base class left in the result before this command fills it.
    result = FiscTaskResult();
    QVariantMap answer;
    // The session id enters the answer before the first check, so refusals carry it back to the
    // caller as well.
    if (!task.sessionId().isEmpty())
        answer.insert(QStringLiteral("sessionId"), task.sessionId());
    // Ends the command in one expression: sets the code, attaches the answer gathered so far and
    // returns the false that the caller passes on.
    auto fail = [&](TaskResult code) {
        result.setResult(code);
        result.setData(answer);
        return false;
    };
    auto refuse = [&](const RequestRefusal& refusal) {
        qWarning() << "register" << m_key << ": registration refused with" << refusal.code << refusal.text();
        result.setResultDescription(resultCodeText(refusal.code) + QLatin1Char(' ') + refusal.text());
        return fail(refusal.code);
    };
    if (!judgeOnly) {
        qInfo() << "register" << m_key << ": fiscalisation" << task.data();
        // The cached registration data is dropped because it is about to change. Judging leaves
        // the cache alone, as it changes nothing.
        if (m_regData)
            *m_regData = pellan::RegData();
    }

    // Nothing outside the fiscal data format reaches the storage: a
    // registration cannot be taken back.
    RequestRefusal refusal;
    if (!RequestValidator::checkRegistration(task, refusal))
        return refuse(refusal);

    TaskResult code = 0;
    pellan::FsStatus status;
    if (!statusGuard(code, status))
        return fail(code);

    EepromRegisters eeprom(m_key);
    pellan::RegData reg;
    // The serial is needed twice below: to see that the request means this register, and to check
    // the registration number, which is calculated from it.
    if (eeprom.getRegData(reg) != EepromNoError || reg.cashBoxSerial().trimmed().isEmpty()) {
        qWarning() << "register" << m_key << ": board registration data unreadable or without serial";
        return fail(RESULT_NO_SERIAL);
    }

    // The register the request names: in its data, else where the request
    // was addressed (the document or the query), which chose this board.
    FrState state = FrState::current(m_key);
    // A key present in the data wins even when its value is empty, and the comparison below then
    // fails; the address of the request is used only when the key is absent.
    const QVariant modelValue = task.data().value(QStringLiteral("frmodel"));
    const QVariant serialValue = task.data().value(QStringLiteral("frserial"));
    const QString model = (modelValue.isValid() ? modelValue.toString() : task.model()).trimmed();
    const QString serial = (serialValue.isValid() ? serialValue.toString() : task.serial()).trimmed();
    // Both are compared as text, so a model given as "057" does not match code 57.
    if (QString::number(state.modelCode()) != model || reg.cashBoxSerial().trimmed() != serial) {
        qWarning() << "register" << m_key << ": fiscalisation for another register: serial" << reg.cashBoxSerial()
                   << "board serial record" << eeprom.getSerial() << reg.toBeutyMap() << "task model" << model
                   << "model code" << state.modelCode() << "task serial" << serial;
        return fail(RESULT_WRONG_SERIAL);
    }

    pellan::FDPropertyMap props;
    pellan::FiscalDocPropertyTemplateLoader loader;
    // The properties are parsed by the templates, and an element for which the loader gives no
    // property is left out here.
    for (const QVariant& element : task.data().value(QStringLiteral("fiscprops")).toList()) {
        const pellan::PFiscalDocPropertyBase p = loader.parseMap(element.toMap());
        if (p)
            props.insert(p->tag(), p);
    }

    // Any non-zero reason makes this a re-registration. The tag may occur several times, so its
    // values are all looked at, not just the latest.
    for (const pellan::PFiscalDocPropertyBase& p : props.values(1101))
        if (lowByte(p->value()) != 0)
            return reRegister(task, result, props, reg, answer, judgeOnly);
    // Only zero reasons can be left at this point; they are removed so that a first registration
    // carries no reason requisite.
    props.remove(1101);

    pellan::FsRegistrationReport report;
    // The report starts from the data on the board and the request is laid over it, so a value the
    // request leaves out comes from the board.
    report.setData(reg, state.version(), state.currentDateTime());
    pellan::FDPropertyMap changes;
    for (auto it = props.cbegin(); it != props.cend(); ++it)
        changes.insert(it.key(), it.value());
    if (!report.changeProperties(changes))
        return fail(RESULT_BAD_DOCUMENT);
    // Compares the request with the merged report, which catches a value that was accepted but
    // ended up recorded differently.
    if (!RequestValidator::checkRegistrationRecord(task.data().value(QStringLiteral("fiscprops")), reg, report.data(),
                                                   false, refusal))
        return refuse(refusal);
    // Judged on the merged data, since the tax systems may come from the request or from the
    // board.
    if (!RequestValidator::taxSystemsHold(report.data().taxes()))
        return refuse({ RESULT_FORMAT, 1062, QStringLiteral("a registration names the tax systems") });
    // Besides checking, this puts the cashier into the report and builds its requisites, which
    // registerStorage() later hands to the storage. It must therefore follow the last change of
    // the properties.
    code = checkRegistration(report);
    if (code)
        return fail(code);
    // A request whose document already exists must skip the phase checks: its own registration has
    // moved the storage on, and it would otherwise be refused for its own success.
    const bool repeated = madeByEarlierRun(task, KIND_REGISTRATION);
    // A register in fiscal mode is re-registered, never registered anew: a
    // request without its reason is refused for good (no state of the
    // storage will pass it), naming what it lacks.
    if (!repeated && status.phase() == 3)
        return refuse({ RESULT_INCOMPLETE, 1101,
                        QStringLiteral("the register is fiscalised already: a re-registration names its reason") });
    // Only phases 0 and 1 take a first registration. Phase 3 has had its lasting refusal above, so
    // for example phase 2 ends here with the plain phase error.
    if (!repeated && status.phase() != 0 && status.phase() != 1)
        return fail(RESULT_WRONG_PHASE);
    if (!report.data().isValid())
        return fail(RESULT_INCOMPLETE);
    // Up to here nothing has been sent that changes the storage; the next call begins the
    // document.
    if (judgeOnly)
        return true;
    // registerStorage() leaves its code in the result, and fail() repeats that code to attach the
    // answer with the session id.
    if (!registerStorage(task, result, report, pellan::FiscalisationType::Registration, 0, true, answer))
        return fail(result.result());
    return true;
}

TaskResult FsModeExecutor::checkRegistration(pellan::FsRegistrationReport& report)
{
    // Works on a copy and writes it back with the report's own version and date-time, so the time
    // chosen when the report was filled is kept.
    pellan::RegData reg = report.data();
    reg.setCashier(m_cashier.name());
    // A cashier without an INN is recorded with twelve zeros instead of an empty field.
    reg.setCashierInn(m_cashier.inn().trimmed().isEmpty() ? QStringLiteral("000000000000") : m_cashier.inn());
    report.setData(reg, report.cashboxVersion(), report.dt());

    if (!pellan::RegNumberValidator::checkInn(reg.userInn().trimmed().toLatin1()))
        return RESULT_BAD_INN;
    // The operator's INN is required only when the offline flag is clear; an offline register may
    // leave it empty.
    if (!(reg.cashboxFlags() & pellan::RegData::OfflineMode)
        && !pellan::RegNumberValidator::checkInn(reg.ofdInn().trimmed().toLatin1()))
        return RESULT_BAD_INN;
    // The number is checked against the serial and the user's INN together, so a number issued for
    // another register or another user fails even if it is well formed.
    if (!pellan::RegNumberValidator::check(reg.regNumeber().trimmed().toLatin1(),
                                           reg.cashBoxSerial().trimmed().toLongLong(), reg.userInn().trimmed().toLatin1()))
        return RESULT_BAD_DOCUMENT;
    // The build comes last because the cashier set above has to be among the requisites.
    if (!report.build(false))
        return RESULT_BAD_DOCUMENT;
    return 0;
}

bool FsModeExecutor::reRegister(const FiscTask& task, FiscTaskResult& result, const pellan::FDPropertyMap& props,
                                const pellan::RegData& reg, QVariantMap& answer, bool judgeOnly)
{
    // The answer belongs to activate() and is passed by reference, so refusals from here keep the
    // session id too.
    auto fail = [&](TaskResult code) {
        result.setResult(code);
        result.setData(answer);
        return false;
    };
    auto refuse = [&](const RequestRefusal& refusal) {
        qWarning() << "register" << m_key << ": re-registration refused with" << refusal.code << refusal.text();
        result.setResultDescription(resultCodeText(refusal.code) + QLatin1Char(' ') + refusal.text());
        return fail(refusal.code);
    };
    FrState state = FrState::current(m_key);
    pellan::FsReRegistrationReport report;
    // As in a first registration the board data is the base, but here the properties still contain
    // the reasons under tag 1101.
    report.setData(reg, state.version(), state.currentDateTime());
    pellan::FDPropertyMap changes;
    for (auto it = props.cbegin(); it != props.cend(); ++it)
        changes.insert(it.key(), it.value());
    // The reasons and every other value passed the request checks.
    if (!report.changeProperties(changes))
        return fail(RESULT_BAD_DOCUMENT);
    // Every value given is the value recorded; a mode the request does not
    // name stays as registered.
    RequestRefusal refusal;
    if (!RequestValidator::checkRegistrationRecord(task.data().value(QStringLiteral("fiscprops")), reg, report.data(),
                                                   true, refusal))
        return refuse(refusal);
    if (!RequestValidator::taxSystemsHold(report.data().taxes()))
        return refuse({ RESULT_FORMAT, 1062, QStringLiteral("a registration names the tax systems") });
    TaskResult code = checkRegistration(report);
    if (code)
        return fail(code);

    // Set only in a real run. The returns below do not restore it; doExecute() puts the mode back
    // to rest when activate() ends.
    if (!judgeOnly)
        state.setModeByte(MODE_READING, m_key);
    // Taken from the report after the request was laid over it. The first reason alone decides the
    // kind of fiscalisation and which command finishes it.
    const quint8 reason = report.firstReasonCode();
    const pellan::FsStatus status = pellan::FsStatusW::status(m_key);
    pellan::FiscalisationType kind = pellan::FiscalisationType::ReRegistration;
    if (reason == 1) {
        // A storage replacement registers a storage that is not yet
        // registered: on this one (registered, or closed) it can never
        // pass, so the refusal is final and says why.
        if (!madeByEarlierRun(task, KIND_REGISTRATION) && status.phase() != 0 && status.phase() != 1)
            return refuse({ RESULT_STORAGE_NOT_ACTIVATABLE, 1101,
                            QStringLiteral("re-registration reason 1 (a storage replacement) registers a new storage, "
                                           "and storage %1 is registered already (phase %2): a change of this "
                                           "storage's registration names reason 2, 3 or 4")
                                    .arg(status.fsNumber().trimmed())
                                    .arg(status.phase()) });
        kind = pellan::FiscalisationType::ReRegistrationFsReplace;
    }
    // A storage with no registrations left refuses every change of its
    // registration: refused here, before the shift is closed for it.
    const pellan::FsLifeTimeData life = status.lifeTime();
    // The zero is believed only when the lifetime data is valid and at least one registration has
    // been made. Reason 1 is exempt because it registers a new storage, and a repeated request
    // because its own document may have used up the last registration.
    if (reason != 1 && status.isValid() && life.isValid() && life.completedRegistrations() > 0
        && life.availableRegistrations() == 0 && !madeByEarlierRun(task, KIND_REGISTRATION)) {
        // The false from refuse() is not returned at once, because the result still has to be
        // marked as caused by the request.
        refuse({ 235, 0,
                 QStringLiteral("storage %1 has no registrations left (%2 made): a change of the registration "
                                "needs a new storage (re-registration reason 1)")
                         .arg(status.fsNumber().trimmed())
                         .arg(life.completedRegistrations()) });
        // No later state of this storage takes it, and a new storage is
        // registered with reason 1: the refusal is the request's for good.
        result.setCausedByRequest(true);
        return false;
    }
    if (!report.data().isValid())
        return fail(RESULT_INCOMPLETE);
    if (judgeOnly)
        return true;
    // With false for reloading, the report keeps the data it was merged from; a first registration
    // shows what the board holds after the write.
    if (!registerStorage(task, result, report, kind, reason, false, answer))
        return fail(result.result());
    return true;
}

bool FsModeExecutor::registerStorage(const FiscTask& task, FiscTaskResult& result,
                                     pellan::FsRegistrationReport& report, pellan::FiscalisationType kind,
                                     quint8 reason, bool reloadIntoReport, QVariantMap& answer)
{
    FrState state = FrState::current(m_key);
    const bool rereg = kind != pellan::FiscalisationType::Registration;
    pellan::RegData reg = report.data();
    // One date-time serves the storage command, the registration date on the board and the saved
    // document, so the three cannot differ.
    const QDateTime dt = report.dt();
    // The command takes only the lowest six flags: 0x0145 becomes 0x05. The bits from 0x0040
    // upwards, such as those for tags 1221 and 1193, do not fit into this byte.
    const quint8 modeFlags = quint8(reg.cashboxFlags() & 0x3F);

    MadeDocument made;
    // makeDocument() is given the steps as functions: begin, the requisites to send, and finish.
    // The finishing step reports the storage's own code and fills in the number and the fiscal
    // sign.
    const TaskResult code = makeDocument(
            requestIdentity(task), KIND_REGISTRATION,
            [&](quint8& c) { return m_worker->beginRegistration(kind, c); },
            [&] { return requisitesInOrder(report.properties()); },
            [&](quint8& c, MadeDocument& m) {
                pellan::FiscalStorageAnswer a;
                // Only reasons above 1 use the re-registration command with its reason. Reason 0
                // (a first registration) and reason 1 (a storage replacement) both finish with the
                // plain registration command; they differ in the kind passed when the document was
                // begun.
                bool ok = reason > 1
                                  ? m_worker->makeReRegistrationReport(dt, reg.userInn(), reg.regNumeber(), reg.taxes(),
                                                                       modeFlags, reason, a)
                                  : m_worker->makeRegistrationReport(dt, reg.userInn(), reg.regNumeber(), reg.taxes(),
                                                                     modeFlags, a);
                // Success needs a completed exchange, a zero answer code and a readable number and
                // sign; the code is passed out even when the exchange failed.
                c = quint8(a.answerCode());
                ok = ok && c == 0 && a.getDocResult(m.docNumber, m.fiscalSign) == 0;
                return ok;
            },
            made);
    if (code != 0) {
        if (rereg)
            state.setModeByte(MODE_REST, m_key);
        result.setResult(code);
        return false;
    }

    // From here on the document exists in the storage and cannot be undone, so no later step turns
    // the result into a failure.
    forgetRegisterFlags();
    // The storage information is read again before the status is used, because the number and
    // state kept from before the registration may no longer hold.
    m_worker->readFsInfo();
    const pellan::FsStatus status = pellan::FsStatusW::status(m_key);
    // The storage number, date and document number are known only now, and have to be in the data
    // before storeRegistration() writes it to the board.
    reg.setFsNumber(status.fsNumber());
    reg.setRegDate(dt.date());
    reg.setRegDocNumber(made.docNumber);
    if (made.mayCount()) {
        // The note moves to the counting stage before the first counter is written and to the
        // saved stage only after the document has been saved, so an interruption leaves the stage
        // it had reached.
        noteStage(DocumentNote::Counting, made.docNumber);
        storeRegistration(reg, made.docNumber);
        writeAfterDocument([&] { return EepromRegisters(m_key).setLastDocNumber(qint32(made.docNumber)) == EepromNoError; },
                           "last document number", made.docNumber);
        // The storage may be a new one, numbering from 1: the totals ledger
        // counts from the registration.
        writeAfterDocument([&] { return CycleTotals(m_key, m_cycleData).startNumbering(made.docNumber); },
                           "totals ledger", made.docNumber);
    } else {
        levelLastDocument(made.docNumber);
    }
    // Emptied so that the load below does not go on with the data from before the registration.
    if (m_regData)
        *m_regData = pellan::RegData();
    const pellan::RegData stored = loadRegData();
    // If the board gives back nothing valid, the data just registered is shown instead.
    if (reloadIntoReport)
        report.setData(stored.isValid() ? stored : reg, report.cashboxVersion(), dt);
    report.setDocNumber(made.docNumber);
    report.setFiscalCode(made.fiscalSign);

    // Reading mode covers fetching the document back from the storage and goes back to rest once
    // the copy is saved.
    state.setModeByte(MODE_READING, m_key);
    quint16 type = 0;
    QList<pellan::PFiscalDocPropertyBase> props;
    const quint16 ownType = rereg ? pellan::DocReRegistration : pellan::DocRegistration;
    // The requisites as the storage signed them are preferred for both the answer and the saved
    // copy. If they cannot be had, the report builds the full set itself.
    if (signedDocument(made, ownType, rereg ? "re-registration report" : "registration report", type, props)) {
        report.setProperties(props);
    } else {
        report.build(true);
        props = requisitesInOrder(report.properties());
    }
    if (made.maySave())
        saveDocument(made.docNumber, type, made.fiscalSign, dt, props);
    noteStage(DocumentNote::Saved);
    state.setModeByte(MODE_REST, m_key);

    bool brief = task.brief();
    if (rereg) {
        const QVariantMap params = task.params();
        brief = !params.contains(QStringLiteral("brief")) || !paramIsTrue(params.value(QStringLiteral("brief")));
    }
    answer.insert(QStringLiteral("data"), report.toBeutyMap(brief));
    result.setData(answer);
    result.setResult(0);
    return true;
}

void FsModeExecutor::storeRegistration(const pellan::RegData& reg, quint32 docNumber)
{
    EepromRegisters eeprom(m_key);
    // The write is tried a second time if the first fails, and the function ends here as soon as
    // one succeeds. Only after two failures is a reference left, which restoreRegDataSilent()
    // looks for.
    if (eeprom.setRegData(reg) == EepromNoError || eeprom.setRegData(reg) == EepromNoError)
        return;
    // The storage is registered but the board still holds the old data:
    // leave the next start of the register a reference to rebuild it from.
    const bool referenced = eeprom.setRegDocRef(REG_DOC_REF_REWRITE, docNumber) == EepromNoError
                            || eeprom.setRegDocRef(REG_DOC_REF_REWRITE, docNumber) == EepromNoError;
    qWarning() << "register" << m_key << ": CHECK_EEPROM_CYCLE registration data of document" << docNumber
               << "not written to the board EEPROM;"
               << (referenced ? "the next start rebuilds it from the storage" : "its reference could not be written either");
}

// --- document by number ----------------------------------------------------

bool FsModeExecutor::printDocumentExternal(const FiscTask& task, FiscTaskResult& result)
{
    result = FiscTaskResult();
    TaskResult code = 0;
    pellan::FsStatus status;
    if (!statusGuard(code, status)) {
        result.setResult(code);
        return false;
    }
    const QVariantMap params = task.params();
    qInfo() << "register" << m_key << ": document by number" << params;
    quint32 number = 0;
    // A number that is present but unusable stops here, before the mode is changed or the storage
    // is asked.
    if (!documentNumber(params.value(QStringLiteral("number")), number)) {
        qWarning() << "register" << m_key << ": document number" << params.value(QStringLiteral("number"))
                   << "is no unsigned 32-bit number";
        result.setResult(RESULT_NO_DATA);
        return false;
    }
    const bool resend = params.contains(QStringLiteral("resend")) && paramIsTrue(params.value(QStringLiteral("resend")));

    FrState state = FrState::current(m_key);
    state.setModeByte(MODE_READING, m_key);
    quint16 type = 0;
    QList<pellan::PFiscalDocPropertyBase> props;
    quint8 answerCode = 0;
    // A failed read returns the register to rest and cancels what may be left open before the
    // storage code is translated for the caller.
    if (!readBack(number, type, props, answerCode)) {
        state.setModeByte(MODE_REST, m_key);
        cancelOpenDocument();
        result.setResult(fsResultCode(answerCode));
        return false;
    }

    const bool brief = task.brief();
    const pellan::RegData reg = loadRegData();
    // Whether receipts are presented as forms is taken from the registration on the board, not
    // from the document read.
    const bool bso = reg.cashboxRegistrationFlags() & pellan::RegData::MakeBso;
    QVariantMap map;
    switch (type) {
    case pellan::DocRegistration:
    case pellan::DocReRegistration: {
        QScopedPointer<pellan::FsRegistrationReport> doc(type == pellan::DocRegistration
                                                                 ? new pellan::FsRegistrationReport
                                                                 : new pellan::FsReRegistrationReport);
        doc->setDocNumber(number);
        doc->setProperties(props);
        // The report is given its own date back, so the properties that carry it have to be set
        // before this call.
        doc->setData(reg, state.version(), doc->dt());
        map = doc->toBeutyMap(brief);
        break;
    }
    case pellan::DocCycleOpening: {
        pellan::FsCycleOpeningReport doc;
        doc.setDocNumber(number);
        doc.setProperties(props);
        doc.setRegData(reg, state.version());
        map = doc.toBeutyMap(brief);
        break;
    }
    case pellan::DocCheck:
    case pellan::DocBso: {
        pellan::FsCheck doc(bso);
        doc.setDocNumber(number);
        doc.setProperties(props);
        doc.setRegData(reg);
        // This method takes the opposite flag from the toBeutyMap() calls around it: true asks for
        // the full form.
        map = doc.buildBeutyMap(!brief);
        break;
    }
    case pellan::DocCycleClosing: {
        pellan::FsCycleClosingReport doc;
        doc.setBsoFlag(bso);
        doc.setDocNumber(number);
        doc.setProperties(props);
        doc.setData(reg);
        map = doc.toBeutyMap(brief);
        break;
    }
    case pellan::DocFsClosing: {
        pellan::FsFsClosingReport doc;
        doc.setDocNumber(number);
        doc.setProperties(props);
        doc.setRegData(reg);
        map = doc.toBeutyMap(brief);
        break;
    }
    case pellan::DocCycleState: {
        pellan::FsCycleStateReport doc;
        doc.setDocNumber(number);
        doc.setProperties(props);
        doc.setRegData(reg);
        map = doc.toBeutyMap(brief);
        break;
    }
    case pellan::DocCorrectionCheck:
    case pellan::DocCorrectionBso: {
        pellan::FsCorrectionCheck doc(bso);
        doc.setDocNumber(number);
        doc.setProperties(props);
        doc.setRegData(reg);
        map = doc.toBeutyMap(brief);
        break;
    }
    // A document of another type counts as an executed command with no data: the function returns
    // true, but with a code and an empty answer, and a resend is not attempted.
    default:
        state.setModeByte(MODE_REST, m_key);
        qWarning() << "register" << m_key << ": document" << number << "is of type" << type << ", not presented";
        result.setResult(RESULT_NO_DATA);
        result.setData(QVariantMap());
        return true;
    }
    state.setModeByte(MODE_REST, m_key);
    result.setResult(0);
    QVariantMap answer{ { QStringLiteral("data"), map } };

    // Offering the document again comes after the result is settled. Its outcome appears only in
    // the answer and does not change the code 0.
    if (resend) {
        loadRegData();
        // Requisite 1077 is six bytes in hexadecimal text, with the sign in the last four,
        // big-endian: "31040001E240" gives 0x0001E240, or 123456. Another length gives 0.
        const QByteArray sign = QByteArray::fromHex(valueOf(props, 1077).toByteArray());
        const quint32 fiscalSign = sign.size() == 6 ? qFromBigEndian<quint32>(sign.constData() + 2) : 0;
        const QDateTime dt = valueOf(props, 1012).toDateTime();
        answer.insert(QStringLiteral("resend"), resendAnswer(number, offerAgain(number, type, fiscalSign, dt, props)));
    }
    result.setData(answer);
    return true;
}

QVariantMap FsModeExecutor::resendAnswer(quint32 number, bool offered)
{
    // The storage module sends every document to the operator by itself,
    // until the operator confirms it; it has no command that sends a
    // confirmed document again. What the answer can say is whether this one
    // still waits in its queue (and so goes by itself).
    pellan::FiscalStorageAnswer exchange;
    pellan::FsOfdTransportState transport;
    // Each condition has to hold, so an exchange status that cannot be read counts as not waiting.
    // With 120 as the first queued document, 125 is waiting and 119 is not.
    const bool waiting = m_worker->readOfdExchangeStatus(exchange) && quint8(exchange.answerCode()) == 0
                         && exchange.getFsOfdTransportState(transport) == 0 && transport.isValid()
                         && transport.offlineDocsCount() > 0 && transport.firstDocNumber() != 0
                         && number >= transport.firstDocNumber();
    qInfo() << "register" << m_key << ": document" << number
            << (offered ? "offered to the cloud again" : "NOT offered to the cloud again (the documents store did not take it)")
            << (waiting ? "; it waits in the storage's queue to the operator" : "; not sent to the operator again");
    // The two entries are independent: a document may be queued for the cloud and not go to the
    // operator, or the reverse.
    return { { QStringLiteral("cloud"), offered ? QStringLiteral("queued") : QStringLiteral("not queued") },
             { QStringLiteral("ofd"), waiting ? QStringLiteral("waiting") : QStringLiteral("not sent") } };
}

// --- storage closing -------------------------------------------------------

bool FsModeExecutor::closeFs(const FiscTask& task, FiscTaskResult& result, bool judgeOnly)
{
    result = FiscTaskResult();
    TaskResult code = 0;
    pellan::FsStatus status;
    if (!statusGuard(code, status)) {
        result.setResult(code);
        return false;
    }
    // A storage closing has no request id a retry could bring again (each
    // call gets a fresh one): its note carries none, and one cut off after
    // the storage made it is the same closing asked for again, answered from
    // the archive instead of refused for the closed storage.
    const DocumentNote note = DocumentNote::load(m_key);
    // This stands in for madeByEarlierRun(), which compares a request identity that a closing does
    // not have. The empty task id matches the empty string given to makeDocument() below, and a
    // settled note means the earlier closing was finished, so a new request is then judged afresh.
    const bool repeated = note.kind == KIND_STORAGE_CLOSING && note.taskId.isEmpty() && !note.isNull() && !note.settled()
                          && status.lastDocNumber() > note.lastDoc;
    // Only a storage in phase 3 can be closed; a repeated closing is let through because its own
    // document has already ended that phase.
    if (!repeated && status.phase() != 3) {
        result.setResult(RESULT_WRONG_PHASE);
        return false;
    }
    pellan::FiscalStorageAnswer exchange;
    pellan::FsOfdTransportState transport;
    // Closing requires proof that the queue to the operator is empty, that is, a first waiting
    // document of 0. A failed exchange or an unreadable state refuses just as a waiting document
    // does. A repeat skips the question.
    if (!repeated
        && (!m_worker->readOfdExchangeStatus(exchange) || quint8(exchange.answerCode()) != 0
        || exchange.getFsOfdTransportState(transport) != 0 || !transport.isValid() || transport.firstDocNumber() != 0)) {
        qWarning() << "register" << m_key << ": storage closing refused, documents wait for the operator from"
                   << transport.firstDocNumber();
        result.setResult(RESULT_WRONG_PHASE);
        return false;
    }
    EepromRegisters eeprom(m_key);
    pellan::RegData reg;
    pellan::CycleData cycle;
    // The registration number goes into the closing command and the shift number into the report,
    // so both records must be readable before anything is begun.
    if (eeprom.getRegData(reg) != EepromNoError || eeprom.getCycleData(cycle) != EepromNoError
        || reg.cashBoxSerial().trimmed().isEmpty()) {
        result.setResult(RESULT_NO_SERIAL);
        return false;
    }
    // Judging ends before the report is built, so what it answers for is the storage phase, the
    // operator queue and the board records.
    if (judgeOnly)
        return true;
    pellan::FsFsClosingReport report;
    report.setRegData(reg);
    report.setCycleNumber(cycle.number());
    if (!report.build(false)) {
        result.setResult(RESULT_BAD_DOCUMENT);
        return false;
    }

    // On or after an expiry date the storage takes no later date than its
    // last document's: close just after it. Without a known expiry date the
    // register's own time stands.
    QDateTime closing = registerNow();
    // The expiry day itself already counts. With expiry on 1 May and the last document at 18:00:00
    // on 30 April, a closing on 3 May is dated 30 April, 18:00:20; with expiry still ahead the
    // present time is used.
    const QDate expiry = status.lifeTime().expirationDt();
    if (expiry.isValid() && expiry <= closing.date() && status.lastDocDt().isValid())
        closing = status.lastDocDt().addSecs(20);

    MadeDocument made;
    // The empty identity is what lets a later call recognise this closing in the note if it is cut
    // off.
    code = makeDocument(
            QString(), KIND_STORAGE_CLOSING,
            [&](quint8& c) { return m_worker->beginFsClose(c); },
            [&] { return requisitesInOrder(report.properties()); },
            [&](quint8& c, MadeDocument& m) {
                return m_worker->finishFsClose(closing, reg.regNumeber(), m.docNumber, m.fiscalSign, c);
            },
            made);
    if (code != 0) {
        result.setResult(code);
        return false;
    }
    // As after a registration, the counter is written only when the made document allows it, and
    // the number is levelled otherwise. The registration data stays as it is.
    if (made.mayCount()) {
        noteStage(DocumentNote::Counting, made.docNumber);
        writeAfterDocument([&] { return eeprom.setLastDocNumber(qint32(made.docNumber)) == EepromNoError; },
                           "last document number", made.docNumber);
    } else {
        levelLastDocument(made.docNumber);
    }
    forgetRegisterFlags();

    quint16 type = 0;
    QList<pellan::PFiscalDocPropertyBase> props;
    // The signed document is read back for the answer and the saved copy, with the report's own
    // full build as the fallback.
    if (signedDocument(made, pellan::DocFsClosing, "storage closing report", type, props)) {
        report.setProperties(props);
    } else {
        report.build(true);
        props = requisitesInOrder(report.properties());
    }
    report.setDocNumber(made.docNumber);
    report.setFiscalCode(made.fiscalSign);
    if (made.maySave())
        saveDocument(made.docNumber, type, made.fiscalSign, closing, props);
    noteStage(DocumentNote::Saved);
    // Refreshes the kept storage information, which still describes the storage as it was before
    // the closing.
    m_worker->readFsInfo();
    // The report map is the answer itself here, whereas a registration puts it under the key
    // "data".
    result.setData(report.toBeutyMap(task.brief()));
    result.setResult(0);
    return true;
}

// --- registration documents ------------------------------------------------

bool FsModeExecutor::getDocTlvMap(TaskResult& code, quint32 docNumber, quint16& docType, PropertyMap& properties)
{
    // Both outputs are cleared first, so a caller that gets false does not see values from an
    // earlier read.
    properties.clear();
    docType = 0;
    pellan::FsStatus status;
    if (!statusGuard(code, status))
        return false;
    FrState state = FrState::current(m_key);
    state.setModeByte(MODE_READING, m_key);
    QList<pellan::PFiscalDocPropertyBase> list;
    quint8 answerCode = 0;
    const bool read = readBack(docNumber, docType, list, answerCode);
    // The mode goes back to rest before the outcome is examined, which covers success and failure
    // with one line.
    state.setModeByte(MODE_REST, m_key);
    if (!read) {
        // The storage code is translated before the open document is cancelled, so the caller
        // learns why the read failed and not how the cancelling went.
        code = fsResultCode(answerCode);
        cancelOpenDocument();
        return false;
    }
    for (const pellan::PFiscalDocPropertyBase& p : list)
        if (p)
            properties.insert(p->tag(), p);
    code = 0;
    return true;
}

bool FsModeExecutor::getRegDocTlv(quint32 docNumber, TaskResult& code, QList<pellan::PFiscalDocPropertyBase>& properties)
{
    // The list is emptied before the first check, so it holds nothing from an earlier call if no
    // storage answers.
    properties.clear();
    pellan::FsStatus status;
    if (!statusGuard(code, status))
        return false;
    FrState state = FrState::current(m_key);
    state.setModeByte(MODE_READING, m_key);
    quint16 type = 0;
    quint8 answerCode = 0;
    const bool read = readBack(docNumber, type, properties, answerCode);
    state.setModeByte(MODE_REST, m_key);
    if (!read) {
        code = fsResultCode(answerCode);
        cancelOpenDocument();
        return false;
    }
    // The read itself succeeded, but the number belongs to another kind of document. The list is
    // emptied so its requisites cannot be taken for registration data.
    if (type != pellan::DocRegistration && type != pellan::DocReRegistration) {
        properties.clear();
        code = RESULT_NOT_REGISTRATION;
        return false;
    }
    code = 0;
    return true;
}

bool FsModeExecutor::getFiscalResult(quint8 index, TaskResult& code, quint32& docNumber)
{
    docNumber = 0;
    qInfo() << "register" << m_key << ": registration result" << index;
    FrState state = FrState::current(m_key);
    state.setModeByte(MODE_READING, m_key);
    pellan::FiscalStorageAnswer answer;
    // Index 0 is sent as no index at all; any other value names one particular registration.
    // Without a worker the read counts as failed.
    const bool read = m_worker && m_worker->readFiscalisationResult(answer, index ? &index : nullptr)
                      && quint8(answer.answerCode()) == 0;
    state.setModeByte(MODE_REST, m_key);
    if (!read) {
        code = fsResultCode(quint8(answer.answerCode()));
        return false;
    }
    const QByteArray data = answer.data();
    // Number and fiscal sign are the last 8 bytes, so counting from the end fits both lengths:
    // offset 39 in a 47-byte record and 40 in a 48-byte one with a reason. A shorter answer leaves
    // the number at 0.
    if (data.size() > 45)
        docNumber = qFromLittleEndian<quint32>(data.constData() + data.size() - 8);
    code = 0;
    return true;
}

bool FsModeExecutor::getRegDocTlvList(TaskResult& code, quint32& docNumber, bool byNumber, PropertyMap& properties)
{
    code = 0;
    QList<pellan::PFiscalDocPropertyBase> list;
    // With byNumber the caller's number is read directly. Otherwise the count of completed
    // registrations serves as the index of the latest one, and the number found is also handed
    // back through docNumber.
    if (byNumber) {
        getRegDocTlv(docNumber, code, list);
    } else {
        const quint8 index = pellan::FsStatusW::status(m_key).lifeTime().completedRegistrations();
        if (getFiscalResult(index, code, docNumber))
            getRegDocTlv(docNumber, code, list);
    }
    qInfo() << "register" << m_key << ": registration document" << docNumber << "with" << list.size()
            << "requisites, code" << code;
    properties.clear();
    // The map is filled only on code 0, so a failed read leaves it empty.
    if (code == 0)
        for (const pellan::PFiscalDocPropertyBase& p : list)
            properties.insert(p->tag(), p);
    return code == 0;
}

bool FsModeExecutor::getAvailableRegistrationProps(PropertyMap& properties)
{
    if (!m_worker)
        return false;
    pellan::FiscalDocPropertyTemplateLoader loader;
    const int offset = registerUtcOffset();
    // Asks for the registration requisites one at a time. One that is refused, unknown to the
    // templates or unreadable is skipped, so the result may be partial; the function still returns
    // true.
    for (quint16 tag : pellan::BaseFiscalDocument::tagList(pellan::DocRegistration)) {
        pellan::FiscalStorageAnswer answer;
        if (!m_worker->readFiscalisationParam(answer, tag)) {
            qInfo() << "register" << m_key << ": registration parameter" << tag << "not given, code"
                    << quint8(answer.answerCode());
            continue;
        }
        pellan::PFiscalDocPropertyBase p = loader[tag];
        QByteArray data = answer.data();
        if (!p || data.size() < 2)
            continue;
        // The answer begins with its tag, little-endian: FA 03 is 0x03FA, or 1018. These two bytes
        // are read apart so that the parser starts right behind them.
        const quint16 read = qFromLittleEndian<quint16>(data.constData());
        QByteArray rest = data.mid(2);
        QDataStream in(&rest, QIODevice::ReadOnly);
        in.setByteOrder(QDataStream::LittleEndian);
        qInfo() << "register" << m_key << ": registration parameter" << read << "for" << p->tag();
        // The tag in the answer must be the one asked for; a value given under another tag is not
        // stored.
        if (read == tag && p->parse(in, offset))
            properties.insert(tag, p);
    }
    return true;
}

pellan::RegData FsModeExecutor::regDataFromProperties(const PropertyMap& props, quint32 docNumber)
{
    // Only requisites that are present are copied, and the rest keep the defaults of a new
    // RegData. This way the function serves a whole document and a partial set of parameters
    // alike.
    pellan::RegData reg;
    auto has = [&](quint16 tag) { return props.contains(tag) && props.value(tag); };
    // Fixed-width fields come back padded from the storage.
    auto text = [&](quint16 tag) {
        // Cuts the text at the first zero character before trimming, because trimming alone would
        // stop at the zero and keep what surrounds it.
        QString t = valueOf(props, tag).toString();
        const int zero = t.indexOf(QChar(0));
        if (zero >= 0)
            t.truncate(zero);
        return t.trimmed();
    };
    // Tag 1209 sets both format versions as a first value. Tags 1189 and 1190 further down replace
    // one each when present, so this has to stay ahead of them.
    if (has(1209)) {
        reg.setPellanVersion(lowByte(valueOf(props, 1209)));
        reg.setFSpellanVersion(lowByte(valueOf(props, 1209)));
    }
    if (has(1048)) reg.setUserName(text(1048));
    if (has(1018)) reg.setUserInn(text(1018));
    if (has(1062)) reg.setTaxes(lowByte(valueOf(props, 1062)));
    if (has(1037)) reg.setRegNumeber(text(1037));
    if (has(1036)) reg.setBoxId(text(1036));
    if (has(1057)) reg.setAgentFlags(lowByte(valueOf(props, 1057)));
    if (has(1021)) reg.setCashier(text(1021));
    if (has(1203)) reg.setCashierInn(text(1203));
    if (has(1009)) reg.setPaymentAddress(text(1009));
    if (has(1187)) reg.setPaymentPlace(text(1187));
    if (has(1017)) reg.setOfdInn(text(1017));
    if (has(1046)) reg.setOfdName(text(1046));
    if (has(1013)) reg.setCashBoxSerial(text(1013));
    if (has(1041)) reg.setFsNumber(text(1041));
    // Only the day is kept; the time of the registration document is dropped.
    if (has(1012)) reg.setRegDate(valueOf(props, 1012).toDateTime().date());
    if (has(1060)) reg.setFnsSite(text(1060));
    if (has(1117)) reg.setUserEMail(text(1117));
    if (has(1189)) reg.setPellanVersion(lowByte(valueOf(props, 1189)));
    if (has(1190)) reg.setFSpellanVersion(lowByte(valueOf(props, 1190)));
    // The whole document number (a register re-registered past document 255
    // must not name another document); the document's own number when it
    // carries one (the parameters read one by one name no document).
    if (has(1040))
        docNumber = quint32(valueOf(props, 1040).toULongLong());
    reg.setRegDocNumber(docNumber);
    // Pairs each yes/no requisite with its bit in the flags word. With 1002 and 1108 non-zero and
    // the others zero or absent, the word becomes 0x0002 | 0x0020 = 0x0022.
    const QPair<quint16, quint16> flagTags[] = { { 1056, 0x0001 }, { 1002, 0x0002 }, { 1001, 0x0004 },
                                                 { 1109, 0x0008 }, { 1110, 0x0010 }, { 1108, 0x0020 },
                                                 { 1221, 0x0040 }, { 1207, 0x0080 }, { 1193, 0x0100 },
                                                 { 1126, 0x0200 } };
    quint16 flags = 0;
    for (const auto& f : flagTags)
        if (has(f.first) && lowByte(valueOf(props, f.first)) != 0)
            flags |= f.second;
    reg.setCashboxFlags(flags);
    return reg;
}

// --- start-up repair -------------------------------------------------------

void FsModeExecutor::restoreRegDataSilent()
{
    EepromRegisters eeprom(m_key);
    qint16 rawFlags = 0;
    qint32 number = 0;
    // Without a readable reference there is nothing to restore, and the board is left as it is.
    if (eeprom.getRegDocRef(rawFlags, number) != EepromNoError)
        return;
    const quint16 flags = quint16(rawFlags);
    // Bits 0x0001 and 0x0080 must both be set, and 0x0002 and 0x0008 both clear: 0x0081 and 0x0085
    // go on, 0x0083 stops. Bit 0x0004, tested further down, decides whether the reference's number
    // is used.
    if (!(flags & 0x0001) || !(flags & 0x0080) || (flags & 0x0002) || (flags & 0x0008))
        return;
    TaskResult code = 0;
    if (!prepare(code))
        return;
    // A function and not a stored value, because the status is asked again after the storage has
    // been read anew. Phases 0 to 2 count as not fiscalised; an invalid status does not.
    auto notFiscal = [&] {
        const pellan::FsStatus s = pellan::FsStatusW::status(m_key);
        return s.isValid() && s.phase() <= 2;
    };
    if (notFiscal()) {
        qInfo() << "register" << m_key << ": storage not fiscalised, registration reference erased";
        // There is no registration document in such a storage to rebuild from, so keeping the
        // reference would only repeat this attempt at the next start.
        eeprom.clearRegDocRef();
        return;
    }
    // Begins as the number in the reference and is replaced through the reference parameter when
    // the latest registration is looked up instead.
    quint32 docNumber = quint32(number);
    PropertyMap props;
    // The registration document is tried first because it holds the requisites together; the
    // parameters read one by one are the second choice.
    if (!getRegDocTlvList(code, docNumber, flags & 0x0004, props) && !getAvailableRegistrationProps(props)) {
        if (m_worker)
            m_worker->readFsInfo();
        if (notFiscal())
            eeprom.clearRegDocRef();
        return;
    }
    loadRegData();
    const pellan::RegData reg = regDataFromProperties(props, docNumber);
    bool ok = false;
    // The serials are compared as numbers, so leading zeros make no difference. Text that is no
    // number fails the check, which keeps another register's registration off this board.
    const qint64 serial = reg.cashBoxSerial().trimmed().toLongLong(&ok);
    const qint64 board = eeprom.getSerial();
    if (!ok || serial != board) {
        qWarning() << "register" << m_key << ": registration document" << docNumber << "names register"
                   << reg.cashBoxSerial() << ", not this board" << board << "; nothing restored";
        return;
    }
    // The reference is cleared only after this write has succeeded. On failure it stays, so the
    // next start can try again.
    if (eeprom.setRegData(reg) != EepromNoError) {
        qWarning() << "register" << m_key << ": restored registration data not written; reference kept";
        return;
    }
    qWarning() << "register" << m_key << ": registration data restored from document" << docNumber;
    eeprom.clearRegDocRef();
    if (m_regData)
        *m_regData = pellan::RegData();
    forgetRegisterFlags();
    // Runs last, when the registration data is in place: the shift record is rebuilt from the last
    // document as well.
    restoreCycleDataFromLastDoc();
}

void FsModeExecutor::restoreCycleDataFromLastDoc()
{
    // The stored status may predate the last document: ask the storage.
    pellan::FsStatus status;
    if (!m_worker || !m_worker->updateFsStatus(status))
        status = pellan::FsStatusW::status(m_key);
    const quint32 last = status.lastDocNumber();
    // With no document after the first there is no shift to derive, and the board's shift record
    // is not touched.
    if (last <= 1)
        return;
    TaskResult code = 0;
    quint16 type = 0;
    PropertyMap props;
    if (!getDocTlvMap(code, last, type, props))
        return;
    const QDateTime lastDt = status.lastDocDt();
    const bool hasShift = props.contains(1038) && props.value(1038);
    const quint16 shift = hasShift ? quint16(valueOf(props, 1038).toUInt()) : 0;
    pellan::CycleData cycle;
    // The starting value is a closed shift number 0, which stands for document types not named
    // below, such as a registration.
    cycle.setNumber(0);
    cycle.setFlags(pellan::CycleData::CycleClosed);
    switch (type) {
    // These documents occur inside a shift, so it is taken as open. The last document's time
    // stands in for the opening time; for type 2, the opening itself, it is the real one.
    case 2: case 3: case 4: case 31: case 41:
        cycle.setFlags({});
        cycle.setNumber(shift);
        cycle.setOpened(lastDt);
        break;
    // The closing time is known but the opening time is not, so it is set an hour earlier: closed
    // at 21:00 means opened at 20:00.
    case 5:
        cycle.setNumber(shift);
        cycle.setOpened(lastDt.addSecs(-3600));
        cycle.setClosed(lastDt);
        break;
    case 21:
        // A state report can be made inside or outside a shift. The presence of the shift number
        // 1038 tells which: with it the shift is open, without it the record is a closed shift 0.
        if (hasShift) {
            cycle.setFlags({});
            cycle.setNumber(shift);
            cycle.setOpened(lastDt);
        } else {
            cycle.setOpened(lastDt.addSecs(-3600));
            cycle.setClosed(lastDt);
        }
        break;
    default:
        break;
    }
    if (EepromRegisters(m_key).setCycleData(cycle) != EepromNoError)
        qWarning() << "register" << m_key << ": shift record from document" << last << "not written";
    // The copy in memory takes the rebuilt shift even when the board did not accept the write.
    if (m_cycleData)
        *m_cycleData = cycle;
}

void FsModeExecutor::restoreCycleDataSilent()
{
    pellan::FsStatus status;
    bool fsOpen = false;
    quint16 fsShift = 0;
    quint16 fsChecks = 0;
    quint8 answerCode = 0;
    forgetRegisterFlags();
    // Both facts are asked from the storage itself, because they are about to be weighed against
    // the board and a kept status could be out of date.
    if (!m_worker || !m_worker->updateFsStatus(status)
        || !m_worker->readCurrentCycleData(fsOpen, fsShift, fsChecks, answerCode)) {
        qWarning() << "Ошибка получения данных из ФН";
        return;
    }
    EepromRegisters eeprom(m_key);
    quint16 boardCheck = 0;
    qint32 boardDoc = 0;
    quint16 boardShift = 0;
    bool boardOpen = false;
    // All four board values are needed for the comparison logged below; if one cannot be read,
    // nothing is repaired.
    if (eeprom.getLastCheckNumber(boardCheck) != EepromNoError || eeprom.getLastDocNumber(boardDoc) != EepromNoError
        || eeprom.getCycleNumber(boardShift) != EepromNoError || eeprom.isCycleOpen(boardOpen) != EepromNoError) {
        qWarning() << "Ошибка получения данных из EEPROM";
        return;
    }
    const quint32 last = status.lastDocNumber();
    auto openText = [](bool open) { return open ? QStringLiteral("OPENED") : QStringLiteral("CLOSED"); };
    qWarning().noquote() << QStringLiteral("ФН: %1: [%2/%3] -> %4").arg(fsShift).arg(fsChecks).arg(last).arg(openText(fsOpen))
                         + QLatin1Char('\n')
                                 + QStringLiteral("EEPROM: %1: [%2/%3] -> %4")
                                           .arg(boardShift)
                                           .arg(boardCheck)
                                           .arg(boardDoc)
                                           .arg(openText(boardOpen));
    // Only a disagreement about open or closed starts a repair. Differing shift, receipt or
    // document numbers are logged above but lead to no change by themselves, and neither does a
    // storage without a shift.
    if (fsShift == 0 || boardOpen == fsOpen)
        return;

    // The walk starts at the last document, or below the open shift's
    // receipts; never outside the archive's numbers.
    qint64 start = fsOpen ? qint64(last) - fsChecks : qint64(last);
    // With last document 57 and 5 receipts in an open shift, the walk begins at 52. More receipts
    // than documents, or an empty archive, gives 1.
    start = qBound<qint64>(1, start, qMax<qint64>(1, last));
    quint8 type = 0;
    bool receipt = false;
    pellan::FiscalStorageAnswer found;
    bool hit = false;
    for (qint64 n = start; n >= 1; --n) {
        type = 0;
        if (m_worker->findDocument(quint32(n), type, receipt, found)) {
            qInfo() << "register" << m_key << ": archive document" << n << "of type" << type;
            // Stops at the nearest shift opening or closing going down; other documents are passed
            // over.
            if (type == 2 || type == 5) {
                hit = true;
                break;
            }
            continue;
        }
        qInfo() << "register" << m_key << ": archive search answered" << found.code() << "for document" << n;
        // Only answer 0x08 lets the walk go on to the next lower number. After any other answer
        // the search cannot be relied on, and the board stays unchanged.
        if (quint8(found.code()) != 0x08)
            return;
    }
    // The document found must agree with the storage: an open shift has to be reached through its
    // opening (type 2), a closed one through its closing (type 5).
    if (!hit || type != (fsOpen ? 2 : 5))
        return;
    // The data is passed with its type byte and receipt flag, which create() checks and strips
    // when resultLayout is false.
    const QSharedPointer<FsArchiveReportBase> report =
            FsArchiveReportBase::create(type, receipt, found.data(), QStringList(), false);
    if (!report)
        return;
    qInfo() << "register" << m_key << ": shift" << report->cycleNumber() << "in the archive, storage shift" << fsShift;
    // The last proof before writing: the archived report must carry the shift number the storage
    // names, or its time would be given to another shift.
    if (report->cycleNumber() != fsShift)
        return;
    pellan::CycleData cycle;
    // Starts from the existing record so that fields not set below survive; an unreadable one is
    // replaced by an empty record.
    if (eeprom.getCycleData(cycle) != EepromNoError)
        cycle = pellan::CycleData();
    cycle.setNumber(fsShift);
    if (fsOpen) {
        cycle.setFlags({});
        // The old closing time has to go, since the shift is open again in the record; the opening
        // time is the exact one from the archive.
        cycle.setClosed(QDateTime());
        cycle.setOpened(report->dt());
    } else {
        cycle.setFlags(pellan::CycleData::CycleClosed);
        cycle.setClosed(report->dt());
        cycle.setOpened(status.lastDocDt().addSecs(-3600));
    }
    // Unlike the rebuild after a restored registration, the copy in memory is changed only if the
    // board took the write, so the two stay in agreement.
    if (eeprom.setCycleData(cycle) != EepromNoError)
        qWarning() << "register" << m_key << ": repaired shift record not written";
    else if (m_cycleData)
        *m_cycleData = cycle;
}
