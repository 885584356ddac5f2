#include "processing/basemodeexecutor.h"

#include "crashpoint.h"

#include "processing/documentsink.h"
#include "processing/frstate.h"
#include "processing/frtimezone.h"
#include "processing/fsresultcode.h"
#include "processing/processingqueue.h"
#include "processing/replaceddocuments.h"
#include "records/timezonedata.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"

#include "basefiscaldocument.h"
#include "cycledata.h"
#include "fiscaldocpropertytemplateloader.h"
#include "fiscalstorageanswer.h"
#include "fsstatus.h"
#include "regdata.h"
#include "versions/appversionmanager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QThread>
#include <QtDebug>
#include <QtEndian>
#include <utility>

namespace {

// What kept each register's note from being written, as last said: a
// register refusing every document while its disk is full says so once,
// and once more when it writes again (the writer names the file and error).
QMutex notesSaidMutex;
QHash<QString, QString> notesSaid;

// Whether the fault (empty: none) is another than the one said last.
bool notesFaultChanged(const QString& key, const QString& fault)
{
    QMutexLocker lock(&notesSaidMutex);
    if (notesSaid.value(key) == fault)
        return false;
    if (fault.isEmpty())
        notesSaid.remove(key);
    else
        notesSaid.insert(key, fault);
    return true;
}

const QList<quint8> BASE_TYPES = { 8, 9, 13 };

// Registration flag names of the register status, bits 0 to 9 in order.
const char* const REG_FLAG_KEYS[] = { "useEncryption", "offlineMode", "automatMode", "allowServices", "makeBso",
                                      "internetOnly", "externPrinter", "excisableGoods", "allowGames",
                                      "allowLotteries" };

// Data bytes of one 07h frame: the command takes a sequence of TLVs, so
// requisites go out several to a frame up to this size (a longer one alone).
constexpr int REQUISITE_FRAME_BYTES = 1024;
// The opening command of a storage closing report, as its note names it.
constexpr quint8 kStorageClosingKind = 0x04;

// The requisites, serialised with their tags in the order given, packed into
// the data of as few 07h frames as the frame size allows.
QList<QByteArray> requisiteFrames(const QList<pellan::PFiscalDocPropertyBase>& requisites)
{
    QList<QByteArray> frames;
    QByteArray frame;
    for (const pellan::PFiscalDocPropertyBase& p : requisites) {
        const QByteArray tlv = p->serialize(QDataStream::LittleEndian, true);
        if (!frame.isEmpty() && (tlv.isEmpty() || frame.size() + tlv.size() > REQUISITE_FRAME_BYTES)) {
            frames.append(frame);
            frame.clear();
        }
        // A requisite without bytes is a frame of its own, which the worker
        // refuses to send: the document fails as it did one frame per tag.
        if (tlv.isEmpty())
            frames.append(tlv);
        else
            frame.append(tlv);
    }
    if (!frame.isEmpty())
        frames.append(frame);
    return frames;
}

quint32 propertyNumber(const QList<pellan::PFiscalDocPropertyBase>& props, quint16 tag)
{
    for (const pellan::PFiscalDocPropertyBase& p : props)
        if (p && p->tag() == tag)
            return p->toBeutyMap(false).value(QStringLiteral("value")).toUInt();
    return 0;
}

// Which requests the documents store's records name as the makers of a
// document of storage module `fsNumber` of register `key`, for the judge of
// a note's document; none to ask without a store.
std::function<bool(quint32, QList<DocumentNote::Origin>&)> recordsOf(const QString& key, const QString& fsNumber)
{
    if (!DocumentSink::installed() || fsNumber.isEmpty())
        return {};
    return [key, fsNumber](quint32 number, QList<DocumentNote::Origin>& makers) {
        const QSharedPointer<DocumentSink> sink = DocumentSink::installed();
        QList<QStringList> found;
        if (!sink || sink->madeFor(key, fsNumber, number, found) < 0)
            return false;
        for (const QStringList& ids : qAsConst(found))
            if (ids.size() == 3)
                makers.append(DocumentNote::Origin{ids.at(0), ids.at(1), ids.at(2), QString()});
        return true;
    };
}

} // namespace

BaseModeExecutor::BaseModeExecutor(FsWorker* worker, const QString& key) : m_worker(worker), m_key(key) {}

BaseModeExecutor::~BaseModeExecutor() = default;

void BaseModeExecutor::execute(const FiscTask& task, FiscTaskResult& result)
{
    m_outcomeUnknown.clear();
    m_filesFault.clear();
    m_taskId = task.taskId();
    m_identity = task.identityOn(m_key);
    if (isBaseCommand(task.type()))
        executeBase(task, result);
    else if (isSupported(task.type()))
        doExecute(task, result);
    else
        result.setResult(RESULT_NOT_SUPPORTED);
    if (!m_outcomeUnknown.isEmpty() && result.result() != 0)
        result.setOutcomeUnknown(m_outcomeUnknown);
    if (result.result() == RESULT_NOTE_UNWRITTEN) {
        const QString fault = m_filesFault.isEmpty() ? QStringLiteral("the register's note cannot be written")
                                                     : m_filesFault;
        result.setFilesFault(fault);
        result.setResultDescription(QStringLiteral("The register's note cannot be written (%1): nothing was begun")
                                            .arg(fault));
    }
    result.setTask(task);
}

bool BaseModeExecutor::canLeaveMode()
{
    return true;
}

bool BaseModeExecutor::doExecute(const FiscTask& task, FiscTaskResult& result)
{
    return executeBase(task, result);
}

bool BaseModeExecutor::isSupported(quint8 type)
{
    return isBaseCommand(type);
}

bool BaseModeExecutor::isBaseCommand(quint8 type)
{
    if (type == 13) {
        // The time zone may change only between shifts.
        const pellan::FsStatus status = pellan::FsStatusW::status(m_key);
        return status.isValid() && !status.cycleIsOpen();
    }
    return BASE_TYPES.contains(type);
}

bool BaseModeExecutor::executeBase(const FiscTask& task, FiscTaskResult& result)
{
    switch (task.type()) {
    case 8:
        return storageStatus(task, result);
    case 9:
        return cashboxStatus(task, result);
    case 13:
        return setTimezone(task, result);
    default:
        result.setResult(RESULT_NOT_SUPPORTED);
        result.setTask(task);
        return false;
    }
}

bool BaseModeExecutor::checkFiscalized(TaskResult& code)
{
    const quint32 flags = registerFlags();
    if ((flags & 0x01) && (flags & 0x40))
        return true;
    // A board that does not answer shows no fiscal state at all: that is a
    // lost connection, not an unregistered register. A board whose records
    // could not be read says nothing of its registration either: 169 (the
    // board's records), never "not registered".
    if (m_worker && !m_worker->isFsConnected())
        code = RESULT_NO_STORAGE;
    else
        code = m_flagsRead ? RESULT_NOT_FISCALIZED : RESULT_NO_SERIAL;
    return false;
}

bool BaseModeExecutor::prepare(TaskResult& code)
{
    // A host clock behind the program's build time is wrong for certain; a
    // document dated by it would be refused or misdated by the storage. The
    // clock belongs to the host's administrator: refuse until it is set.
    const QDateTime built =
            brass::AppVersionManager::getVersions().value(QCoreApplication::applicationName()).buildDt();
    if (built.isValid() && QDateTime::currentDateTimeUtc() < built.toUTC()) {
        qWarning() << "register" << m_key << ": host clock" << QDateTime::currentDateTimeUtc()
                   << "is before the program's build time" << built.toUTC() << ", documents refused";
        code = RESULT_CLOCK;
        return false;
    }
    code = m_worker ? 0 : RESULT_NO_STORAGE;
    if (pellan::FsStatusW::status(m_key).isValid())
        return code == 0;
    if (!m_worker)
        return false;
    pellan::FsStatus status;
    forgetRegisterFlags();
    if (m_worker->updateFsStatus(status))
        return code == 0;
    code = RESULT_NO_STORAGE;
    return false;
}

bool BaseModeExecutor::storageStatus(const FiscTask& task, FiscTaskResult& result)
{
    // The storage's status as it is now, read for this answer (its warnings,
    // time of use and exchange state too) or by a read that began after it
    // was asked, never a copy kept from an earlier read: a storage that does
    // not answer has no status to tell.
    if (!m_worker || !m_worker->readFsInfoSince(task.madeAtNs())) {
        result.setResult(RESULT_NO_STATUS);
        return false;
    }
    const pellan::FsStatus status = pellan::FsStatusW::status(m_key);
    if (status.fsNumber().isEmpty()) {
        result.setResult(RESULT_NO_STATUS);
        return false;
    }
    result.setResult(0);
    result.setData(status.toBeautyMap());
    return true;
}

bool BaseModeExecutor::cashboxStatus(const FiscTask& task, FiscTaskResult& result)
{
    FrState state = FrState::current(m_key);
    // A board that does not answer leaves no state to show: its registration,
    // shift and drawer would read as those of a register never registered,
    // and its storage's as they were at an earlier read. That is a lost
    // connection, and the answer says so. The storage's status is read now
    // (or by a read that began after the status was asked).
    if (!m_worker || !m_worker->readFsInfoSince(task.madeAtNs())) {
        qWarning() << "register" << m_key << ": status asked with the storage not reached";
        result.setResult(RESULT_NO_STORAGE);
        return false;
    }
    const pellan::FsStatus status = pellan::FsStatusW::status(m_key);
    // The shift as the board records it now: the copy this thread holds
    // may be one another thread's documents or shift closing moved past, so
    // with the record unreadable the shift's members are not known yet
    // (null), never the copy's.
    pellan::CycleData cycle;
    const bool cycleRead = EepromRegisters(m_key).getCycleData(cycle) == EepromNoError;
    const auto ofCycle = [cycleRead](const QVariant& value) { return cycleRead ? value : QVariant(); };
    pellan::RegData reg = loadRegData();
    // The board's records (read again at every replug) hold the registration
    // but not its report's number, which is the storage's: a copy of them
    // read before the register read its registration again has it 0, read
    // here rather than shown as 0.
    if (reg.isValid() && reg.regDocNumber() == 0 && readRegDocNumber(reg)) {
        if (m_regData)
            m_regData->setRegDocNumber(reg.regDocNumber());
        ProcessingQueue().cacheRegData(reg);
    }

    QVariantMap map;
    map.insert(QStringLiteral("fsStatus"), status.toBeautyMap());
    map.insert(QStringLiteral("mode"), uint(state.mode()));
    map.insert(QStringLiteral("subMode"), uint(state.subMode()));
    map.insert(QStringLiteral("shortFlags"), uint(state.shortFlags()));
    // The registered and shift-open bits come from the board EEPROM: when it
    // could not be read they are not known yet (null), never "not
    // registered, no shift" from a read that failed.
    bool flagsKnown = false;
    const quint32 flags = state.flags(&flagsKnown);
    map.insert(QStringLiteral("flags"), flagsKnown ? QVariant(uint(flags)) : QVariant());
    map.insert(QStringLiteral("cashBoxNumber"), 0u);
    const QDateTime now = state.currentDateTime();
    map.insert(QStringLiteral("dt"), now.toString(Qt::RFC2822Date));
    map.insert(QStringLiteral("serial"), qint64(state.serial()));
    map.insert(QStringLiteral("fiscalized"), flagsKnown ? QVariant(bool(flags & 0x01)) : QVariant());
    map.insert(QStringLiteral("ipAddresses"), ipAddresses(m_key));
    const QVariantMap version = cashboxVersion(m_key);
    for (auto it = version.cbegin(); it != version.cend(); ++it)
        map.insert(it.key(), it.value());
    map.insert(QStringLiteral("modelstr"), state.modelName());
    map.insert(QStringLiteral("cycleNumber"), ofCycle(uint(cycle.number())));
    // The shift's times are instants (the board keeps them as such); they are
    // shown in the zone of "dt" and of the documents' date-time (1012), not
    // in the zone the record happened to be read in.
    const int offset = now.offsetFromUtc();
    if (cycleRead && cycle.opened().isValid())
        map.insert(QStringLiteral("cycleOpened"), cycle.opened().toOffsetFromUtc(offset).toString(Qt::RFC2822Date));
    // The board keeps whole seconds: a shift closed within the second it
    // opened has both times equal, and is closed by its record's flag.
    if (cycleRead && cycle.closed().isValid()
        && (cycle.closed() > cycle.opened()
            || (cycle.closed() == cycle.opened() && (cycle.flags() & pellan::CycleData::CycleClosed))))
        map.insert(QStringLiteral("cycleClosed"), cycle.closed().toOffsetFromUtc(offset).toString(Qt::RFC2822Date));
    map.insert(QStringLiteral("lastCheckNumber"), ofCycle(uint(cycle.lastCheckNumber())));
    // The drawer as the board keeps it, whatever the shift's state and
    // whatever record of the shift this thread holds; unreadable, not known
    // yet.
    brass::FixNumber drawer(100);
    const bool drawerRead = EepromRegisters(m_key).getCash(drawer) == EepromNoError;
    map.insert(QStringLiteral("cash"), drawerRead ? QVariant(qint64(drawer.value())) : QVariant());
    map.insert(QStringLiteral("payouts"), ofCycle(uint(cycle.payouts())));
    map.insert(QStringLiteral("introductions"), ofCycle(uint(cycle.introductions())));
    map.insert(QStringLiteral("payoutsSum"), ofCycle(qint64(cycle.payoutsSumm().value())));
    map.insert(QStringLiteral("introductionsSum"), ofCycle(qint64(cycle.introductionsSumm().value())));

    QVariantMap regMap = reg.toBeutyMap();
    regMap.remove(QStringLiteral("serial"));
    regMap.remove(QStringLiteral("regNumber"));
    regMap.remove(QStringLiteral("regFlags"));
    if (map.contains(QStringLiteral("model")))
        regMap.remove(QStringLiteral("model"));
    const quint16 regFlags = reg.cashboxRegistrationFlags();
    for (int bit = 0; bit < 10; ++bit)
        regMap.insert(QString::fromLatin1(REG_FLAG_KEYS[bit]), bool(regFlags & (1u << bit)));
    if (status.fsNumber().trimmed() == reg.fsNumber().trimmed())
        regMap.remove(QStringLiteral("fsNumber"));
    if (regMap.contains(QStringLiteral("cashier")))
        regMap.insert(QStringLiteral("regCashierName"), regMap.take(QStringLiteral("cashier")));
    if (regMap.contains(QStringLiteral("cashierInn")))
        regMap.insert(QStringLiteral("regCashierInn"), regMap.take(QStringLiteral("cashierInn")));
    for (auto it = regMap.cbegin(); it != regMap.cend(); ++it)
        map.insert(it.key(), it.value());

    QString regNumber = reg.regNumeber().trimmed();
    const bool haveRegNumber =
            !regNumber.isEmpty() || EepromRegisters(m_key).getRegNumber(regNumber) == EepromNoError;
    if (haveRegNumber)
        map.insert(QStringLiteral("regNumber"), regNumber);
    else
        map.remove(QStringLiteral("regNumber"));

    result.setData(map);
    result.setResult(0);
    return true;
}

bool BaseModeExecutor::setTimezone(const FiscTask& task, FiscTaskResult& result)
{
    setFrTimezone(m_key, TimezoneData(task.data()));
    FrState::current(m_key).updateTimeOffset();
    result.setResult(0);
    result.setTask(task);
    return true;
}

pellan::RegData BaseModeExecutor::loadRegData()
{
    if (m_regData && m_regData->isValid())
        return *m_regData;
    pellan::RegData reg;
    EepromRegisters(m_key).getRegData(reg);
    if (reg.isValid())
        readRegDocNumber(reg);
    ProcessingQueue().cacheRegData(reg);
    if (m_regData)
        *m_regData = reg;
    return reg;
}

bool BaseModeExecutor::readRegDocNumber(pellan::RegData& reg)
{
    if (!m_worker)
        return false;
    pellan::FsStatus status = pellan::FsStatusW::status(m_key);
    if (!status.isValid())
        m_worker->updateFsStatus(status);
    const quint8 registrations = status.isValid() ? status.lifeTime().completedRegistrations() : 0;
    if (registrations == 0)
        return false;
    // The registration report's number closes the answer of 43h,
    // eight bytes before its end, followed by its fiscal sign.
    pellan::FiscalStorageAnswer answer;
    if (!m_worker->readFiscalisationResult(answer, &registrations) || answer.data().size() < 8)
        return false;
    const QByteArray data = answer.data();
    reg.setRegDocNumber(qFromLittleEndian<quint32>(data.constData() + data.size() - 8));
    return true;
}

pellan::CycleData BaseModeExecutor::loadCycleData()
{
    if (m_cycleData && m_cycleData->number() != 0)
        return *m_cycleData;
    pellan::CycleData cycle;
    if (EepromRegisters(m_key).getCycleData(cycle) == EepromNoError && m_cycleData)
        *m_cycleData = cycle;
    return cycle;
}

QList<pellan::PFiscalDocPropertyBase> BaseModeExecutor::requisitesInOrder(const FDPropertyMultiMap& map)
{
    QList<pellan::PFiscalDocPropertyBase> out;
    out.reserve(map.size());
    auto it = map.cbegin();
    while (it != map.cend()) {
        // The entries of one tag, newest first in the map: take them backwards.
        auto end = map.upperBound(it.key());
        auto last = end;
        while (last != it) {
            --last;
            if (*last)
                out.append(*last);
        }
        it = end;
    }
    return out;
}

QVariantMap BaseModeExecutor::documentMap(const FDPropertyMultiMap& map)
{
    QVariantMap document;
    const QList<pellan::PFiscalDocPropertyBase> ordered = requisitesInOrder(map);
    for (int i = 0; i < ordered.size();) {
        const quint16 tag = ordered.at(i)->tag();
        int end = i + 1;
        while (end < ordered.size() && ordered.at(end)->tag() == tag)
            ++end;
        if (end - i == 1) {
            const QPair<QString, QVariant> tagged = ordered.at(i)->toTaggedMap();
            document.insert(tagged.first, tagged.second);
        } else {
            QVariantList values;
            for (int k = i; k < end; ++k)
                values.append(ordered.at(k)->toTaggedMap().second);
            document.insert(QStringLiteral("tl") + QString::number(tag), values);
        }
        i = end;
    }
    return document;
}

bool BaseModeExecutor::saveDocument(qint64 number, qint64 type, qint64 fiscalCode, const QDateTime& dt,
                                    const QList<pellan::PFiscalDocPropertyBase>& properties)
{
    FDPropertyMultiMap map;
    for (const pellan::PFiscalDocPropertyBase& p : properties)
        if (p)
            map.insert(p->tag(), p);
    return saveDocument(number, type, fiscalCode, dt, map);
}

bool BaseModeExecutor::saveDocument(qint64 number, qint64 type, qint64 fiscalCode, const QDateTime& dt,
                                    const FDPropertyMultiMap& properties)
{
    return handToSink(false, number, type, fiscalCode, dt, properties);
}

bool BaseModeExecutor::offerAgain(qint64 number, qint64 type, qint64 fiscalCode, const QDateTime& dt,
                                  const QList<pellan::PFiscalDocPropertyBase>& properties)
{
    FDPropertyMultiMap map;
    for (const pellan::PFiscalDocPropertyBase& p : properties)
        if (p)
            map.insert(p->tag(), p);
    return handToSink(true, number, type, fiscalCode, dt, map);
}

bool BaseModeExecutor::handToSink(bool again, qint64 number, qint64 type, qint64 fiscalCode, const QDateTime& dt,
                                  const FDPropertyMultiMap& properties)
{
    const QVariantMap document = documentMap(properties);
    QString fsNumber;
    if (properties.count(1041) == 1 && properties.value(1041))
        fsNumber = properties.value(1041)->value().toString().trimmed();
    pellan::RegData reg = loadRegData();
    if (reg.fsNumber().trimmed().isEmpty()) {
        qWarning() << "register" << m_key << ": registration record without storage number" << reg.toMap();
        reg.setFsNumber(fsNumber);
    }
    const QSharedPointer<DocumentSink> sink = DocumentSink::installed();
    if (!sink) {
        qWarning() << "register" << m_key << ": no documents store, document" << number << "of type" << type
                   << "stays in the storage archive only";
        return false;
    }
    if (again)
        return sink->offerAgain(number, type, fiscalCode, dt, reg, document);
    const bool saved = sink->saveDocument(number, type, fiscalCode, dt, reg, document);
    if (!saved) {
        qWarning() << "register" << m_key << ": document" << number << "of type" << type << "not saved";
        if (number > 0 && (m_unstoredFrom == 0 || quint32(number) < m_unstoredFrom))
            m_unstoredFrom = quint32(number);
    }
    return saved;
}

QStringList BaseModeExecutor::headerPrintLines(bool brief, int width)
{
    const pellan::RegData reg = loadRegData();
    FrState state = FrState::current(m_key);
    const Cashier active = state.activeCashier();
    QList<QPair<quint16, QVariant>> lines = {
        { 1048, reg.userName() }, { 1009, reg.paymentAddress() }, { 1187, reg.paymentPlace() } };
    if (!active.name().isEmpty())
        lines.append({ 1021, active.name() });
    lines.append({ 1013, QString::number(reg.cashBoxSerial().toULongLong()) });
    if (!brief) {
        lines.append({ 1037, reg.regNumeber() });
        lines.append({ 1018, reg.userInn() });
    }
    QStringList out;
    pellan::FiscalDocPropertyTemplateLoader loader;
    for (const auto& line : lines) {
        pellan::PFiscalDocPropertyBase p = loader[line.first];
        if (!p || p->tag() != line.first)
            continue;
        p->setValue(line.second);
        out.append(p->preparePrintString(width).replace(QLatin1Char('\t'), QLatin1Char(' ')));
    }
    return out;
}

quint32 BaseModeExecutor::registerFlags()
{
    if (!m_flagsKnown) {
        m_flags = FrState::current(m_key).flags(&m_flagsRead);
        m_flagsKnown = m_flagsRead;
    }
    return m_flags;
}

QDateTime BaseModeExecutor::registerNow() const
{
    return FrState::current(m_key).currentDateTime();
}

int BaseModeExecutor::registerUtcOffset() const
{
    return FrState::current(m_key).offsetFromUtc();
}

bool BaseModeExecutor::writeAfterDocument(const std::function<bool()>& write, const char* what, quint32 docNumber,
                                          const QString& value)
{
    if (write() || write()) {
        CRASH_POINT_CMD("eeprom-written", m_note.kind);
        return true;
    }
    qWarning() << "register" << m_key << ": CHECK_EEPROM_CYCLE" << what << "of document" << docNumber << value
               << "not written to the board EEPROM";
    m_updateUnfinished = true;
    return false;
}

bool BaseModeExecutor::settleTotals(ArchiveTotals::Depth depth)
{
    if (!ArchiveTotals(m_worker, m_key, m_cycleData).settle(depth))
        return false;
    m_updateUnfinished = false;
    return true;
}

void BaseModeExecutor::levelLastDocument(quint32 docNumber)
{
    EepromRegisters eeprom(m_key);
    qint32 stored = 0;
    if (eeprom.getLastDocNumber(stored) == EepromNoError && stored >= 0 && quint32(stored) >= docNumber)
        return;
    writeAfterDocument([&] { return eeprom.setLastDocNumber(qint32(docNumber)) == EepromNoError; },
                       "last document number", docNumber);
}

namespace {

// Each board's last counted document as this process first read it.
QMutex boardsAtStartMutex;
QHash<QString, qint64> boardsAtStart;

} // namespace

void BaseModeExecutor::noteBoardAtStart(const QString& key, FsWorker* worker)
{
    {
        QMutexLocker lock(&boardsAtStartMutex);
        if (boardsAtStart.contains(key))
            return;
    }
    qint32 stored = 0;
    if (EepromRegisters(key).getLastDocNumber(stored) != EepromNoError)
        return;
    // All ones: a board that never counted a document.
    if (stored < 0)
        stored = -1;
    {
        QMutexLocker lock(&boardsAtStartMutex);
        if (boardsAtStart.contains(key))
            return;
        boardsAtStart.insert(key, stored);
    }
    // A receipt's note an earlier process cut off, whose next document the
    // storage made and the board did not count: the start's repairs level
    // the board with the storage, so what the board held before is kept in
    // the note for a start stopped between the repairs and the note's
    // settling. Only then: a reading taken while the storage stood at the
    // note's own number would, in a copy of the files put back after a
    // later run made that document, say the board never counted it.
    DocumentNote note = DocumentNote::load(key);
    if (note.isNull() || note.settled() || note.stage != DocumentNote::Opening || note.writtenInThisRun()
        || (note.kind != 0x15 && note.kind != 0x17) || note.boardSeen >= 0 || stored < 0
        || quint32(stored) > note.lastDoc || !worker)
        return;
    pellan::FsStatus status;
    if (!worker->updateFsStatus(status) || status.lastDocNumber() != note.lastDoc + 1)
        return;
    note.boardSeen = stored;
    if (!DocumentNote::store(key, note, nullptr, true))
        qWarning() << "register" << key << ": what the board counted before the start cannot be written to the"
                   << "document note; only this run judges the cut-off document by it";
}

bool BaseModeExecutor::boardDisowns(const DocumentNote& note, quint32 number, QString* why)
{
    if (note.isNull() || note.stage != DocumentNote::Opening || note.settled() || note.writtenInThisRun()
        || (note.kind != 0x15 && note.kind != 0x17) || number != note.lastDoc + 1)
        return false;
    qint64 counted = -1;
    if (note.boardSeen >= 0)
        counted = note.boardSeen;
    else if (!readBoardCounted(counted))
        return false;
    // The board's last document may lag the storage's by one document at
    // most: the one a run made and was stopped before it counted (the
    // next start levels them). Only then is the note's next document
    // claimed by what it holds.
    QString reason;
    if (counted >= qint64(number))
        reason = QStringLiteral("the board had counted it (its last document %1) when the note of the request "
                                "begun as it never saw it made: the note is older than the board (put back from a "
                                "copy)")
                         .arg(counted);
    else if (counted < 0)
        reason = QStringLiteral("the board counted no document (a new or erased board): it cannot tell whether a "
                                "run after the note made it");
    else if (counted < qint64(note.lastDoc))
        reason = QStringLiteral("the board's last document %1 is behind the note's own number %2 (a board of "
                                "another history): it cannot tell whether a run after the note made it")
                         .arg(counted)
                         .arg(note.lastDoc);
    else
        return false;
    if (why)
        *why = reason;
    return true;
}

bool BaseModeExecutor::countedPastNote(const DocumentNote& note, quint32 number)
{
    QString why;
    if (!boardDisowns(note, number, &why))
        return false;
    qWarning().noquote() << "register" << m_key
                         << QStringLiteral(": document %1 holds what the cut-off request meant, but %2, and whose "
                                           "document %1 is is for a check by hand")
                                    .arg(number)
                                    .arg(why);
    return true;
}

bool BaseModeExecutor::readBoardCounted(qint64& counted)
{
    if (!m_worker)
        return false;
    noteBoardAtStart(m_key, m_worker);
    QMutexLocker lock(&boardsAtStartMutex);
    const auto found = boardsAtStart.constFind(m_key);
    if (found == boardsAtStart.constEnd())
        return false;
    counted = found.value();
    return true;
}

void BaseModeExecutor::cancelOpenDocument()
{
    if (!m_worker)
        return;
    quint8 code = 0xFF;
    if (!m_worker->cancelDocument(code))
        qWarning() << "register" << m_key << ": cancelling the open document failed with" << code;
}

bool BaseModeExecutor::readBack(quint32 docNumber, quint16& type, QList<pellan::PFiscalDocPropertyBase>& properties,
                                quint8& code)
{
    type = 0;
    properties.clear();
    code = 0x7F;
    return m_worker && m_worker->readDocumentTlv(docNumber, type, properties, code, registerUtcOffset());
}

QDateTime BaseModeExecutor::MadeDocument::dateTime(const QDateTime& own) const
{
    if (recovered)
        for (const pellan::PFiscalDocPropertyBase& p : archived)
            if (p && p->tag() == 1012 && p->value().toDateTime().isValid())
                return p->value().toDateTime();
    return own;
}

bool BaseModeExecutor::signedDocument(const MadeDocument& made, quint16 ownType, const char* what, quint16& type,
                                      QList<pellan::PFiscalDocPropertyBase>& properties)
{
    type = made.archivedType;
    properties = made.archived;
    quint8 code = 0;
    if (!properties.isEmpty() || readBack(made.docNumber, type, properties, code))
        return true;
    qWarning() << "register" << m_key << ":" << what << made.docNumber << "could not be read back, code" << code
               << "; answered and saved as built here";
    type = ownType;
    properties.clear();
    return false;
}

bool BaseModeExecutor::typeFitsKind(quint16 docType, quint8 kind)
{
    switch (kind) {
    case 0x02: return docType == 1 || docType == 11;
    case 0x04: return docType == 6;
    case 0x11: return docType == 2;
    case 0x13: return docType == 5;
    case 0x15: return docType == 3 || docType == 4;
    case 0x17: return docType == 31 || docType == 41;
    case 0x18: return docType == 21;
    default: return false;
    }
}

quint32 BaseModeExecutor::knownLastDocument(const DocumentNote& note) const
{
    quint32 last = pellan::FsStatusW::status(m_key).lastDocNumber();
    if (!note.isNull()) {
        last = qMax(last, note.lastDoc);
        if (note.stage >= DocumentNote::Counting)
            last = qMax(last, note.docNumber);
    }
    return last;
}

bool BaseModeExecutor::waitForStatus(int timeoutMs, quint32& lastDoc)
{
    QElapsedTimer timer;
    timer.start();
    forgetRegisterFlags();
    forever {
        pellan::FsStatus status;
        if (m_worker && m_worker->updateFsStatus(status)) {
            lastDoc = status.lastDocNumber();
            return true;
        }
        if (!m_worker || timer.elapsed() >= timeoutMs || FsWorker::stopStalled())
            return false;
        QThread::msleep(50);
    }
}

bool BaseModeExecutor::recoverFromArchive(quint32 docNumber, quint8 kind, MadeDocument& made)
{
    quint16 type = 0;
    quint8 code = 0xFF;
    QList<pellan::PFiscalDocPropertyBase> props;
    if (!readBack(docNumber, type, props, code) || !typeFitsKind(type, kind)) {
        qWarning() << "register" << m_key << ": document" << docNumber << "cannot be taken from the archive (type"
                   << type << ", code" << code << ")";
        return false;
    }
    made.docNumber = docNumber;
    made.fiscalSign = propertyNumber(props, 1077);
    made.cycleNumber = quint16(propertyNumber(props, 1038));
    made.checkNumber = quint16(propertyNumber(props, 1042));
    made.archivedType = type;
    made.archived = props;
    return true;
}

QString BaseModeExecutor::notTheRequests(const DocumentNote& note, quint16 type,
                                         const QList<pellan::PFiscalDocPropertyBase>& archived) const
{
    if (note.content.isEmpty())
        return QString();
    const QStringList differs = note.content.differences(DocumentContent::of(type, archived));
    if (differs.isEmpty() && !note.content.whole)
        qWarning() << "register" << m_key << ": the note of document kind" << Qt::hex << note.kind << Qt::dec
                   << "is of an earlier form, which kept its operation and total only: its payments and items"
                   << "are not compared with the archive's";
    return differs.join(QStringLiteral(", "));
}

void BaseModeExecutor::reportBegunAt(quint8 kind, quint32 lastDoc, const QString& fsNumber)
{
    ProcessingQueue::DocumentProgress begun;
    begun.taskId = m_taskId;
    begun.key = m_key;
    begun.kind = kind;
    begun.step = ProcessingQueue::DocumentProgress::Begun;
    begun.lastDoc = lastDoc;
    begun.fsNumber = fsNumber;
    ProcessingQueue::reportProgress(begun);
}

bool BaseModeExecutor::findUnrecorded(const QVector<QPair<quint32, quint32>>& runs, quint8 kind,
                                      const DocumentContent& asked, quint32& found)
{
    found = 0;
    for (const auto& run : runs) {
        for (quint64 n = run.first; n <= run.second; ++n) {
            quint16 type = 0;
            quint8 code = 0;
            QList<pellan::PFiscalDocPropertyBase> archived;
            if (!readBack(quint32(n), type, archived, code)) {
                qWarning() << "register" << m_key << ": document" << n << "cannot be read from the archive (code"
                           << code << ") to compare it with a request";
                return false;
            }
            if (typeFitsKind(type, kind) && asked.differences(DocumentContent::of(type, archived)).isEmpty()) {
                found = quint32(n);
                return true;
            }
        }
    }
    return true;
}

QString BaseModeExecutor::requestIdentity(const FiscTask& task) const
{
    return task.identityOn(m_key).onRegister();
}

QString BaseModeExecutor::storageModule()
{
    const QString number = pellan::FsStatusW::status(m_key).fsNumber().trimmed();
    return number.isEmpty() ? loadRegData().fsNumber().trimmed() : number;
}

void BaseModeExecutor::reportMade(const MadeDocument& made, quint8 kind, quint32 lastDoc,
                                  const QString& cutOffRequest, const DocumentNote::Origin& cutOffOrigin)
{
    ProcessingQueue::DocumentProgress progress;
    if (cutOffRequest.isEmpty())
        progress.taskId = m_taskId;
    progress.requestId = cutOffRequest;
    progress.origin = cutOffOrigin;
    progress.key = m_key;
    progress.kind = kind;
    progress.step = ProcessingQueue::DocumentProgress::Made;
    progress.lastDoc = lastDoc;
    progress.docNumber = made.docNumber;
    progress.fiscalSign = made.fiscalSign;
    progress.fsNumber = storageModule();
    ProcessingQueue::reportProgress(progress);
}

void BaseModeExecutor::noteNotMade()
{
    forgetRegisterFlags();
    if (m_note.isNull())
        return;
    m_note.notMade = true;
    m_note.unstoredFrom = m_unstoredFrom;
    if (!DocumentNote::store(m_key, m_note))
        qWarning() << "register" << m_key << ": document kind" << Qt::hex << m_note.kind
                   << "ended without a document, which its note cannot record: it stays to be asked of the storage";
}

void BaseModeExecutor::noteStage(DocumentNote::Stage stage, quint32 docNumber)
{
    forgetRegisterFlags();
    if (m_note.isNull())
        return;
    // An EEPROM update that failed leaves the note on "update begun".
    m_note.stage = stage == DocumentNote::Saved && m_updateUnfinished ? DocumentNote::Counting : stage;
    if (stage == DocumentNote::Saved)
        m_note.saved = true;
    if (docNumber)
        m_note.docNumber = docNumber;
    m_note.unstoredFrom = m_unstoredFrom;
    DocumentNote::store(m_key, m_note);
}

quint32 BaseModeExecutor::storeMissing(quint32 from, quint32 last)
{
    const QSharedPointer<DocumentSink> sink = DocumentSink::installed();
    if (!from || !sink)
        return from;
    const QString registered = loadRegData().fsNumber().trimmed();
    for (quint32 number = from; number <= last; ++number) {
        quint16 type = 0;
        quint8 code = 0xFF;
        QList<pellan::PFiscalDocPropertyBase> props;
        if (!readBack(number, type, props, code))
            return number;
        // The storage number the document was stored under (see saveDocument).
        QString fsNumber = registered;
        for (const pellan::PFiscalDocPropertyBase& p : qAsConst(props))
            if (fsNumber.isEmpty() && p && p->tag() == 1041)
                fsNumber = p->value().toString().trimmed();
        const int held = sink->holds(fsNumber, number);
        if (held > 0)
            continue;
        if (held < 0)
            return number;
        // A process that stopped while the store could not write lost the
        // documents it held back: the storage signed them as archived.
        MadeDocument made;
        made.recovered = true;
        made.archived = props;
        if (!saveDocument(number, type, propertyNumber(props, 1077), made.dateTime(QDateTime()), props))
            return number;
        qWarning() << "register" << m_key << ": document" << number << "of type" << type
                   << "missing from the documents store is recorded from the archive";
    }
    return 0;
}

bool BaseModeExecutor::settleCutOff(const DocumentNote& earlier, quint32& last, quint32& docNumber, qint64& sign,
                                    bool& known)
{
    last = 0;
    docNumber = 0;
    sign = -1;
    known = false;
    // The judge tells whether the storage made the note's document: the
    // same question a retry of its request asks.
    bool read = false;
    ProcessingQueue::RunFacts facts;
    facts.taskId = m_taskId;
    facts.key = m_key;
    facts.requestId = earlier.taskId;
    facts.kind = earlier.kind;
    facts.note = earlier;
    facts.cutOff = true;
    facts.recordedMakers = recordsOf(m_key, earlier.fsNumber.isEmpty() ? storageModule() : earlier.fsNumber);
    facts.storageLast = [&](quint32& storageLast) {
        pellan::FsStatus status;
        if (!m_worker->updateFsStatus(status))
            return false;
        read = true;
        last = storageLast = status.lastDocNumber();
        return true;
    };
    const ProcessingQueue::RunVerdict verdict = ProcessingQueue::judge(facts);
    if (!read)
        return false;
    // The storage is past what the note can tell of (a note put back
    // older than the storage): its document's outcome stays unknown.
    known = verdict.kind != ProcessingQueue::RunVerdict::Unknown;
    if (verdict.kind != ProcessingQueue::RunVerdict::Made)
        return true;
    MadeDocument made;
    if (!recoverFromArchive(verdict.docNumber, earlier.kind, made)) {
        // The storage went past the note, but its next document cannot be
        // read back as the note's kind: whether it is the note's is for a
        // check by hand.
        known = false;
        return true;
    }
    // Claimed by what it holds, never by its place: a document that is
    // not what the request meant to make is another's (a copy of the
    // notes put back after other sales). Taken as the one document the
    // storage made since the note's number, it proves the request was not
    // made; one the note named itself (its content not the note's) proves
    // nothing and stays for a check by hand.
    const QString other = notTheRequests(earlier, made.archivedType, made.archived);
    if (!other.isEmpty()) {
        known = earlier.stage == DocumentNote::Opening;
        qWarning().noquote() << "register" << m_key << ": document" << made.docNumber
                             << "is not the cut-off request's (" + other + "):"
                             << (known ? "the request was not made; its retry makes it"
                                       : QStringLiteral("check document %1").arg(made.docNumber));
        return true;
    }
    // Of the request's content, but counted by the board past a note that
    // never saw it made: a later run made it, perhaps for another request
    // holding the same.
    if (countedPastNote(earlier, made.docNumber)) {
        known = false;
        return true;
    }
    docNumber = made.docNumber;
    sign = made.fiscalSign;
    made.recovered = true;
    // The storage made the document of a task cut off on its way (the
    // process or the board lost) that was not asked for again: it goes to
    // the documents store as the storage signed it, and the register's
    // last document number follows it.
    qWarning() << "register" << m_key << ": document" << made.docNumber << "of a cut-off task was made by the storage"
               << "and is recorded from the archive";
    levelLastDocument(made.docNumber);
    saveDocument(made.docNumber, made.archivedType, made.fiscalSign, made.dateTime(QDateTime()), made.archived);
    reportMade(made, earlier.kind, earlier.lastDoc, earlier.taskId, earlier.origin);
    if (earlier.kind == 0x11 || earlier.kind == 0x15 || earlier.kind == 0x17) {
        qWarning() << "register" << m_key << ": document" << made.docNumber
                   << (earlier.stage == DocumentNote::Counting ? "was cut off during its EEPROM update"
                                                               : "never joined the shift totals")
                   << "; the shift totals are settled from the storage archive";
        settleTotals(ArchiveTotals::Quick);
    }
    return true;
}

bool BaseModeExecutor::settleNoteAtStart()
{
    if (!m_worker)
        return false;
    DocumentNote note = DocumentNote::load(m_key);
    if (note.isNull() || note.writtenInThisRun() || note.fsNumber.isEmpty() || note.fsNumber != storageModule())
        return false;
    // Finished documents the store could not take before the process
    // stopped are taken from the archive now, not at the next document.
    if (note.unstoredFrom) {
        m_unstoredFrom = 0;
        const quint32 still = storeMissing(note.unstoredFrom, note.settled() ? qMax(note.docNumber, note.lastDoc)
                                                                             : note.lastDoc);
        if (still != note.unstoredFrom) {
            note.unstoredFrom = still;
            if (!DocumentNote::store(m_key, note))
                qWarning() << "register" << m_key << ": the documents taken from the archive cannot be written to"
                           << "the document note; the next document takes them again";
        }
    }
    if (note.settled())
        return false;
    // A shift or registration document recorded at an earlier start keeps
    // its note for its retry or the next document: not recorded again.
    const bool receipt = note.kind == 0x15 || note.kind == 0x17;
    const QSharedPointer<DocumentSink> sink = DocumentSink::installed();
    if (!receipt && sink && sink->holds(note.fsNumber, qint64(note.lastDoc) + 1) > 0)
        return false;
    m_unstoredFrom = note.unstoredFrom;
    quint32 last = 0;
    quint32 docNumber = 0;
    qint64 sign = -1;
    bool known = false;
    if (!settleCutOff(note, last, docNumber, sign, known) || !known)
        return false;
    if (docNumber && !receipt) {
        // Recorded from the archive; what its register records (the shift
        // or the registration) is finished by its retry or the next
        // document, which find the note as it was.
        return true;
    }
    if (docNumber) {
        // Recorded from the archive and the shift totals settled with it: a
        // retry of its request is answered from the archive, never counted
        // again.
        note.docNumber = docNumber;
        note.fiscalSign = sign;
        note.stage = DocumentNote::Saved;
        note.saved = true;
    } else {
        qWarning() << "register" << m_key << ": document kind" << Qt::hex << note.kind << "cut off on its way"
                   << "was not made by the storage";
        note.notMade = true;
    }
    note.unstoredFrom = m_unstoredFrom;
    if (!DocumentNote::store(m_key, note)) {
        qWarning() << "register" << m_key << ": the settled cut-off cannot be written to the document note;"
                   << "the next document settles it again";
        return false;
    }
    return true;
}

void BaseModeExecutor::settleBegunAtStart()
{
    if (!m_worker)
        return;
    DocumentNote note = DocumentNote::load(m_key);
    if (note.isNull() || !note.settled() || note.pastFrom == DocumentNote::kKnowsNone || note.fsNumber.isEmpty()
        || note.fsNumber != storageModule())
        return;
    const QList<DocumentNote::Past> begun = note.begunEntries();
    quint32 last = 0;
    if (begun.isEmpty() || !waitForStatus(FsWorker::DEFAULT_READ_TIMEOUT, last))
        return;
    int settled = 0;
    for (DocumentNote::Past p : begun) {
        if (p.fsNumber != note.fsNumber || p.lastDoc != last)
            continue;
        p.known = true;
        note.remember(p);
        ++settled;
    }
    if (!settled)
        return;
    if (!DocumentNote::store(m_key, note)) {
        qWarning() << "register" << m_key << ":" << settled << "request(s) begun when the storage stood at" << last
                   << "and never made cannot be settled in the journal; their retries are judged by the storage";
        return;
    }
    qWarning() << "register" << m_key << ":" << settled << "request(s) begun when the storage stood at" << last
               << "were never sent to it (it stands there still): settled as not made";
}

ProcessingQueue::RunVerdict BaseModeExecutor::judgeRun(const QString& requestId, quint8 kind,
                                                        const DocumentNote& earlier)
{
    ProcessingQueue::RunFacts facts;
    facts.taskId = m_taskId;
    facts.key = m_key;
    facts.requestId = requestId;
    facts.kind = kind;
    facts.note = earlier;
    facts.fsNumber = storageModule();
    facts.recordedMakers = recordsOf(m_key, earlier.fsNumber.isEmpty() ? facts.fsNumber : earlier.fsNumber);
    facts.storageLast = [this](quint32& last) { return waitForStatus(FsWorker::DEFAULT_READ_TIMEOUT, last); };
    return ProcessingQueue::judge(facts);
}

bool BaseModeExecutor::madeEarlier(const QString& taskId, quint8 kind)
{
    return judgeRun(taskId, kind, DocumentNote::load(m_key)).kind == ProcessingQueue::RunVerdict::Made;
}

TaskResult BaseModeExecutor::makeDocument(const QString& taskId, quint8 kind, const Opening& open,
                                          const Requisites& requisites, const Completing& complete,
                                          MadeDocument& made)
{
    made = MadeDocument();
    // What its maker said the document will hold, for this document only.
    const quint16 contentType = std::exchange(m_contentType, quint16(0));
    const quint8 contentOperation = std::exchange(m_contentOperation, quint8(0));
    const qint64 contentTotal = std::exchange(m_contentTotal, qint64(-1));
    forgetRegisterFlags();
    if (!m_worker)
        return RESULT_NO_STORAGE;

    // The same task again after its answer was lost: when the storage went
    // past the noted document number, the document is there already.
    const DocumentNote earlier = DocumentNote::load(m_key);
    // Finished documents the store could not take are taken from the archive
    // first; a document cut off on its way is left to the steps below.
    m_unstoredFrom = 0;
    m_unstoredFrom = storeMissing(earlier.unstoredFrom, earlier.saved ? qMax(earlier.docNumber, earlier.lastDoc)
                                                                      : earlier.lastDoc);
    // The same request again after its answer was lost: the request ledger
    // tells from the register's note, the storage and the request's row
    // whether the storage made its document already.
    const ProcessingQueue::RunVerdict verdict = judgeRun(taskId, kind, earlier);
    if (verdict.kind == ProcessingQueue::RunVerdict::NoStorage)
        return RESULT_NO_STORAGE;
    if (verdict.kind == ProcessingQueue::RunVerdict::Unknown) {
        m_outcomeUnknown = verdict.check;
        return RESULT_NO_STORAGE;
    }
    if (verdict.kind == ProcessingQueue::RunVerdict::Made) {
        const bool recovered = recoverFromArchive(verdict.docNumber, kind, made);
        // The row names the module and sign of the request's document: the
        // archive's document of that number answers it only when it is that
        // one (a module replaced since numbers its own documents from 1).
        const QString module = storageModule();
        const bool otherModule = !verdict.fsNumber.isEmpty() && verdict.fsNumber != module;
        const bool otherSign = verdict.fiscalSign >= 0 && recovered && qint64(made.fiscalSign) != verdict.fiscalSign;
        const bool unnamed = verdict.fromRow && verdict.fsNumber.isEmpty() && verdict.fiscalSign < 0;
        // The note's own document claimed by its place (the one the storage
        // made since the note's number) answers the request only when it
        // holds what the request meant.
        const QString notOwn = recovered && verdict.ownNote && !verdict.fromRow && verdict.fiscalSign < 0
                                       ? notTheRequests(earlier, made.archivedType, made.archived)
                                       : QString();
        if (!notOwn.isEmpty()) {
            m_outcomeUnknown = QStringLiteral("check document %1 of register %2: it is not this request's (%3)")
                                       .arg(verdict.docNumber)
                                       .arg(m_key, notOwn);
            qWarning().noquote() << "register" << m_key << ": task" << taskId << ":" << m_outcomeUnknown;
            made = MadeDocument();
            return RESULT_NO_STORAGE;
        }
        if (recovered && verdict.ownNote && !verdict.fromRow && countedPastNote(earlier, verdict.docNumber)) {
            m_outcomeUnknown = QStringLiteral("check the documents of register %1 from number %2")
                                       .arg(m_key)
                                       .arg(verdict.docNumber);
            made = MadeDocument();
            return RESULT_NO_STORAGE;
        }
        if (otherModule || otherSign || unnamed) {
            m_outcomeUnknown = QStringLiteral("check document %1 of storage %2 with fiscal sign %3: the storage of "
                                              "register %4 is %5 now, its document %1 has fiscal sign %6")
                                       .arg(verdict.docNumber)
                                       .arg(verdict.fsNumber.isEmpty() ? QStringLiteral("unknown") : verdict.fsNumber)
                                       .arg(verdict.fiscalSign >= 0 ? QString::number(verdict.fiscalSign)
                                                                    : QStringLiteral("unknown"))
                                       .arg(m_key, module.isEmpty() ? QStringLiteral("unknown") : module)
                                       .arg(recovered ? QString::number(made.fiscalSign) : QStringLiteral("unknown"));
            qWarning().noquote() << "register" << m_key << ": task" << taskId << "was carried out as another storage's"
                                 << "document or another document:" << m_outcomeUnknown;
            made = MadeDocument();
            return RESULT_NO_STORAGE;
        }
        if (recovered) {
            made.recovered = true;
            if (verdict.ownNote) {
                made.earlier = earlier.saved ? DocumentNote::Saved : earlier.stage;
                m_note = earlier;
                m_note.docNumber = made.docNumber;
                m_note.fiscalSign = made.fiscalSign;
                reportMade(made, m_note.kind, m_note.lastDoc);
            } else {
                // The register went on to other documents since, which took
                // this one's road to its end: only the answer is made again.
                // The request's row and record still learn its document, so
                // that a later loss of the check cache never makes it again.
                made.earlier = DocumentNote::Saved;
                m_note = DocumentNote();
                reportMade(made, kind, made.docNumber - 1);
            }
            qWarning() << "register" << m_key << ": task" << taskId << "was already carried out as document"
                       << made.docNumber << ", answered from the archive";
            if (made.earlier == DocumentNote::Counting)
                qWarning() << "register" << m_key << ": document" << made.docNumber
                           << "was cut off during its EEPROM update, which is made again";
            return 0;
        }
        if (!verdict.check.isEmpty()) {
            m_outcomeUnknown = verdict.check;
            qWarning() << "register" << m_key << ": task" << taskId << "was carried out as document"
                       << verdict.docNumber << "but its document cannot be read from the archive";
            return RESULT_NO_STORAGE;
        }
    }

    // The request's records say it was not made, but the storage made
    // documents past what those records knew (put back from an older copy)
    // that no other request's record claims: one that holds what the request
    // holds may be its own, made by a run the records know nothing of. Its
    // outcome is then unknown, naming that document, and its row keeps the
    // number for every later retry; none holding it, it is made as asked.
    if (!verdict.compare.isEmpty()) {
        DocumentContent asked = DocumentContent::of(contentType, requisites());
        if (contentOperation)
            asked.operation = contentOperation;
        if (contentTotal >= 0)
            asked.total = contentTotal;
        quint32 found = 0;
        if (!findUnrecorded(verdict.compare, kind, asked, found))
            return RESULT_NO_STORAGE;
        if (found) {
            m_outcomeUnknown = QStringLiteral("check document %1 of register %2: no surviving record accounts for it "
                                              "(the register's records were put back from an older copy) and it "
                                              "holds what this request holds")
                                       .arg(found)
                                       .arg(m_key);
            qWarning().noquote() << "register" << m_key << ": task" << taskId << "not made:" << m_outcomeUnknown;
            reportBegunAt(kind, found - 1, storageModule());
            return RESULT_NO_STORAGE;
        }
        qInfo() << "register" << m_key << ": task" << taskId << "holds what none of the documents no record"
                << "accounts for holds: made as asked";
    }

    // A module replaced since left documents no surviving record accounts
    // for (the register's start found its note and journal unproven): a
    // request holding what one of them holds may be its request, retried
    // after every record of it was lost. Nothing proves otherwise, so it is
    // answered "unknown" naming that document, and its row keeps the module
    // and number for every later retry; it is never made here.
    if (!taskId.isEmpty() && taskId == m_identity.onRegister()
        && (contentType == 3 || contentType == 4 || contentType == 31 || contentType == 41)
        && ReplacedDocuments::any(m_key)) {
        FDPropertyMultiMap map;
        for (const pellan::PFiscalDocPropertyBase& p : requisites())
            if (p)
                map.insert(p->tag(), p);
        DocumentContent asked = DocumentContent::ofStored(contentType, QJsonObject::fromVariantMap(documentMap(map)));
        if (contentOperation && !asked.operation)
            asked.operation = contentOperation;
        if (contentTotal >= 0 && asked.total < 0)
            asked.total = contentTotal;
        if (const auto found = ReplacedDocuments::claim(m_key, asked)) {
            const QString module = storageModule();
            m_outcomeUnknown = QStringLiteral("check document %1 of storage %2: no surviving record accounts for it "
                                              "and it holds what this request holds; the storage of register %3 "
                                              "is %4%5")
                                       .arg(found->number)
                                       .arg(found->fsNumber, m_key, module,
                                            found->fsNumber == module ? QString() : QStringLiteral(" now"));
            qWarning().noquote() << "register" << m_key << ": task" << taskId << "not made:" << m_outcomeUnknown;
            reportBegunAt(kind, quint32(found->number - 1), found->fsNumber);
            return RESULT_NO_STORAGE;
        }
    }

    // The last document's road ended unknown (refused, or the board or the
    // process lost on the way): ask the storage where it stands.
    // A note of a storage module replaced since tells nothing of this one.
    const QString module = storageModule();
    const bool otherModule = !earlier.isNull() && !earlier.fsNumber.isEmpty() && earlier.fsNumber != module;
    quint32 storageLast = 0;
    quint32 cutOffDoc = 0;
    qint64 cutOffSign = -1;
    bool cutOffKnown = true;
    const bool asked = !otherModule && !earlier.isNull() && !earlier.settled()
                       && settleCutOff(earlier, storageLast, cutOffDoc, cutOffSign, cutOffKnown);

    // Totals that disagree with the archive and could not be settled since:
    // no shift document or receipt is made on them.
    const bool countsTotals = kind == 0x11 || kind == 0x13 || kind == 0x15 || kind == 0x17;
    if (countsTotals && ArchiveTotals::unsettled(m_key) && !settleTotals(ArchiveTotals::Quick))
        return RESULT_MAINTENANCE;

    m_note = DocumentNote();
    m_note.fsNumber = module;
    // What became of the replaced note's document stays on record for a
    // retry of its request (its note is gone once this one is written),
    // with the storage module it was begun on: a request of a module
    // replaced since is never made on this one. A cut-off document of that
    // module cannot be asked about any more: its outcome is unknown.
    m_note.past = earlier.past;
    m_note.pastFrom = earlier.pastFrom;
    // A module closed by its closing report, the last document its notes
    // name, can begin nothing more: what the register vouched for on it
    // then stays true after a new module took its place. Only the closing
    // proves that; a module taken out otherwise may have made documents
    // no note of this register knows. A note and journal not of one time
    // (lost, or put back apart) vouch for nothing, that module's included.
    if (earlier.pastFrom == DocumentNote::kKnowsNone)
        m_note.retired = DocumentNote::Retired();
    else if (!otherModule)
        m_note.retired = earlier.retired;
    else if (earlier.saved && earlier.kind == kStorageClosingKind && earlier.pastFrom != DocumentNote::kKnowsNone)
        m_note.retired = DocumentNote::Retired{earlier.fsNumber, earlier.pastFrom};
    // The documents a start found made past what the records knew stay
    // named while their module is in the board.
    if (!otherModule)
        m_note.unrecorded = earlier.unrecorded;
    if (earlier.saved)
        m_note.remember(earlier, earlier.docNumber, true);
    else if (earlier.notMade)
        m_note.remember(earlier, 0, true);
    else
        m_note.remember(earlier, cutOffDoc, asked && cutOffKnown, cutOffSign);
    m_updateUnfinished = false;
    m_note.taskId = taskId;
    m_note.kind = kind;
    // What the document holds as its requisites send it, with what the
    // storage adds itself: what the archive will show of it.
    m_note.content = DocumentContent::of(contentType, requisites());
    if (contentOperation)
        m_note.content.operation = contentOperation;
    if (contentTotal >= 0)
        m_note.content.total = contentTotal;
    if (!taskId.isEmpty())
        m_note.origin = verdict.origin;
    // The register-free form of the identity, by which every register's
    // notes are looked up at once, only when the note is the task's own.
    if (!taskId.isEmpty() && taskId == m_identity.onRegister())
        m_note.across = m_identity.across();
    m_note.lastDoc = knownLastDocument(otherModule ? DocumentNote() : earlier);
    if (asked && earlier.stage == DocumentNote::Opening)
        m_note.lastDoc = storageLast;
    // The register vouches for the requests noted before this one only
    // when its earlier note and journal were read whole and of one time,
    // and the storage made nothing past what that note accounts for
    // (documents begun under notes lost or put back older): else it knows
    // those from this note on.
    const quint32 accounted = earlier.stage >= DocumentNote::Counting || earlier.settled()
                                      ? qMax(earlier.lastDoc, earlier.docNumber)
                                      : earlier.lastDoc + 1;
    if (otherModule || earlier.isNull() || earlier.pastFrom == DocumentNote::kKnowsNone
        || m_note.lastDoc > accounted)
        m_note.pastFrom = m_note.lastDoc + 1;
    // The request goes into the journal as begun, its outcome not known,
    // in the same synced step that takes the replaced note's entry and
    // before the note names it: a note lost or put back older then still
    // leaves a record of the request, whose retry is never made blindly
    // again. Its next note's entry of it takes that one's place.
    if (!m_note.taskId.isEmpty())
        m_note.remember(DocumentNote::Past{m_note.taskId, kind, m_note.lastDoc, 0, false, module, -1,
                                           m_note.origin.digest, m_note.across});
    m_note.stage = DocumentNote::Opening;
    m_note.begunMs = QDateTime::currentMSecsSinceEpoch();
    if (!DocumentNote::store(m_key, m_note, &m_filesFault)) {
        // Without its note a cut-off document could not be told from a new
        // one after a restart: none is begun.
        if (notesFaultChanged(m_key, m_filesFault))
            qCritical().noquote() << "register" << m_key
                                  << QStringLiteral(": the document note cannot be written (%1): no document is "
                                                    "begun until it can")
                                             .arg(m_filesFault);
        m_note = DocumentNote();
        return RESULT_NOTE_UNWRITTEN;
    }
    if (notesFaultChanged(m_key, QString()))
        qWarning().noquote() << "register" << m_key << ": the document note is written again";
    ProcessingQueue::DocumentProgress begun;
    begun.taskId = m_taskId;
    begun.key = m_key;
    begun.kind = kind;
    begun.step = ProcessingQueue::DocumentProgress::Begun;
    begun.lastDoc = m_note.lastDoc;
    begun.fsNumber = module;
    ProcessingQueue::reportProgress(begun);

    quint8 code = 0xFF;
    bool opened = open(code);
    if (!opened && code != 0x7F) {
        // A document left open by a task that lost the board before it could
        // cancel it: cancel it and try once more.
        pellan::FsStatus status;
        if (m_worker->updateFsStatus(status) && status.docType() != 0) {
            qWarning() << "register" << m_key << ": storage holds an open document of type" << status.docType()
                       << ", cancelled before document kind" << Qt::hex << kind;
            cancelOpenDocument();
            code = 0xFF;
            opened = open(code);
        }
    }
    if (!opened) {
        qWarning() << "register" << m_key << ": opening command" << Qt::hex << kind << "refused with" << code;
        cancelOpenDocument();
        noteNotMade();
        return fsResultCode(code);
    }

    CRASH_POINT_CMD("opened", kind);

    const QList<QByteArray> frames = requisiteFrames(requisites());
    int sent = 0;
    for (const QByteArray& frame : frames) {
        if (!m_worker->sendDocumentData(frame, code)) {
            const quint16 tag = frame.size() >= 2 ? qFromLittleEndian<quint16>(frame.constData()) : 0;
            qWarning() << "register" << m_key << ": requisites from tag" << tag << "refused with" << code;
            cancelOpenDocument();
            noteNotMade();
            return fsResultCode(code);
        }
        if (++sent == (frames.size() + 1) / 2)
            CRASH_POINT_CMD("requisites-half", kind);
    }

    const quint64 taken = m_worker->framesTaken();
    if (!complete(code, made)) {
        if (m_worker->framesTaken() == taken) {
            // The storage took no frame of the completion (it acknowledged
            // nothing): the document was not made, and only a request whose
            // completing command reached the storage may be left unknown.
            qWarning() << "register" << m_key << ": the storage took no completing command of document kind"
                       << Qt::hex << kind << "; not made";
            cancelOpenDocument();
            noteNotMade();
            return RESULT_NO_STORAGE;
        }
        // Unanswered or refused: the storage may still have made it.
        quint32 last = 0;
        const bool statusRead = waitForStatus(FsWorker::LONG_READ_TIMEOUT, last);
        if (statusRead && last == m_note.lastDoc + 1 && recoverFromArchive(last, kind, made)) {
            qWarning() << "register" << m_key << ": completing command answered" << code << "but document"
                       << last << "was made; carried on";
        } else {
            if (!statusRead || last != m_note.lastDoc) {
                // Made or not, the storage does not tell: the request's
                // outcome is for someone to check, not for a retry to guess.
                m_outcomeUnknown = QStringLiteral("check the documents of register %1 from number %2")
                                           .arg(m_key)
                                           .arg(m_note.lastDoc + 1);
                qWarning() << "register" << m_key << ": completing command answered" << code
                           << "and whether document" << m_note.lastDoc + 1 << "was made cannot be read";
                cancelOpenDocument();
                return fsResultCode(code);
            }
            qWarning() << "register" << m_key << ": completing command refused with" << code;
            cancelOpenDocument();
            noteNotMade();
            return fsResultCode(code);
        }
    }
    CRASH_POINT_CMD("made", kind);
    m_note.docNumber = made.docNumber;
    m_note.fiscalSign = made.fiscalSign;
    reportMade(made, m_note.kind, m_note.lastDoc);
    CRASH_POINT_CMD("completed", kind);
    return 0;
}
