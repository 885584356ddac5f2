#pragma once

#include "processing/archivetotals.h"
#include "processing/documentnote.h"
#include "processing/fisctask.h"
#include "processing/processingqueue.h"
#include "records/cashier.h"

#include "fiscaldocpropertybase.h"

#include <QDateTime>
#include <QList>
#include <QMultiMap>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>

class FsWorker;

namespace pellan {
class BaseFiscalDocument;
class CycleData;
class RegData;
}

typedef QMultiMap<quint16, pellan::PFiscalDocPropertyBase> FDPropertyMultiMap;

// Carries out one task on one register in the register's current mode. The
// mode selector makes a fresh executor per task; this base serves the task
// types every mode accepts (storage status, register status, time zone) and
// the steps the mode executors share: the clock and storage check before a
// document, the fiscalisation check, the registration and shift records, the
// road of one storage document (opening command, requisites, completing
// command) with its protection against duplicates, and the hand-over of a
// made document to the documents store.
class BaseModeExecutor
{
public:
    BaseModeExecutor(FsWorker* worker, const QString& key);
    virtual ~BaseModeExecutor();
    BaseModeExecutor(const BaseModeExecutor&) = delete;
    BaseModeExecutor& operator=(const BaseModeExecutor&) = delete;

    // Runs the task; the outcome is what the result holds (always with the task).
    virtual void execute(const FiscTask& task, FiscTaskResult& result);
    virtual bool canLeaveMode();
    virtual QStringList headerPrintLines(bool brief, int width);

    void setCashier(const Cashier& cashier) { m_cashier = cashier; }
    Cashier cashier() const { return m_cashier; }
    void setRegData(pellan::RegData* regData) { m_regData = regData; }
    void setCycleData(pellan::CycleData* cycleData) { m_cycleData = cycleData; }
    FsWorker* worker() const { return m_worker; }
    void setWorker(FsWorker* worker) { m_worker = worker; }
    QString key() const { return m_key; }

    // The registration record: the cached one when valid, else the EEPROM's
    // (with the registration report's number from the storage), cached.
    pellan::RegData loadRegData();
    // Reads the number of the registration report in force from the
    // storage into `reg`; false when the storage holds none or does not say.
    bool readRegDocNumber(pellan::RegData& reg);
    // The shift record: the cached one when it names a shift, else the EEPROM's.
    pellan::CycleData loadCycleData();

    // At the register's start: a document of the register's note cut off
    // on its way by an earlier process (the note at its opening step or
    // its EEPROM update, of the storage module in the board now) is
    // settled with the storage's word, as the next document would: made,
    // it is recorded from the archive (the documents store, so the cloud,
    // and the request's row or record), and a receipt's or correction's
    // note says it was handed on once the shift totals are settled with it
    // (a shift or registration document's own records are finished by its
    // retry or the next document, as before); not made, the note says so.
    // A note the storage cannot settle is left for the next document. The
    // documents the store could not take before the process stopped are
    // taken from the archive first. True when the storage told.
    bool settleNoteAtStart();
    // The last document number the board's EEPROM held when this process
    // first read it (noteBoardAtStart), before any of its own documents or
    // repairs (a settling of the totals from the archive levels it): only
    // that number tells what earlier runs counted (-1: the board never
    // counted one). False when not read.
    bool readBoardCounted(qint64& counted);
    // Whether the board disowns document `number`, the one after a
    // receipt's note an earlier process cut off before it learnt it made
    // (the storage one past the note): the board, as this process first
    // read it or as the note kept it (boardSeen), counted it (a later run
    // made it, which the note never saw: the note is older than the board),
    // or it cannot tell (a board that counted nothing, or whose last
    // document is behind the note's own). The note's content then cannot
    // tell whose the document is. `why` says which.
    bool boardDisowns(const DocumentNote& note, quint32 number, QString* why = nullptr);
    // Reads the board's last document number once a process, before the
    // register's start repairs the board's records; where those repairs
    // will raise it past an earlier run's cut-off receipt note (the
    // storage, read through `worker`, made the note's next document), the
    // reading is kept in the note as well.
    static void noteBoardAtStart(const QString& key, FsWorker* worker);
    // Requests the register's journal entered as begun, their outcome not
    // known, of the storage module in the board now, whose storage still
    // stands at the number they were begun at: none was made (its note was
    // never written, or the storage never asked), and each is settled so in
    // the journal, so that its retry makes it once and no other register
    // refuses it. Left as they are when the note and journal do not prove
    // themselves, or the note's own document is not settled.
    void settleBegunAtStart();

    bool storageStatus(const FiscTask& task, FiscTaskResult& result);
    bool cashboxStatus(const FiscTask& task, FiscTaskResult& result);
    bool setTimezone(const FiscTask& task, FiscTaskResult& result);

    // A document's requisites in the order they go to the storage: ascending
    // tag, and the entries of one tag in the order the document took them
    // (the property map lists a repeated tag newest first).
    static QList<pellan::PFiscalDocPropertyBase> requisitesInOrder(const FDPropertyMultiMap& map);
    // The document map a saved document carries: "t<tag>" for a single
    // requisite, "tl<tag>" with the list of values for a repeated one.
    static QVariantMap documentMap(const FDPropertyMultiMap& map);

    // Identity of a request for the register's note: the same cabinet,
    // client, session, register and task type make the same identity, so a
    // client repeating a request whose answer it lost is recognised; a task
    // without a session id has none (empty).
    QString requestIdentity(const FiscTask& task) const;

    static constexpr TaskResult RESULT_FORMAT = 19;
    static constexpr TaskResult RESULT_CLOCK = 31;
    static constexpr TaskResult RESULT_NOT_SUPPORTED = 102;
    static constexpr TaskResult RESULT_NOT_FISCALIZED = 168;
    static constexpr TaskResult RESULT_NO_SERIAL = 169;
    static constexpr TaskResult RESULT_BAD_DOCUMENT = 166;
    static constexpr TaskResult RESULT_NO_STATUS = 186;
    static constexpr TaskResult RESULT_MAINTENANCE = 190;
    static constexpr TaskResult RESULT_NO_STORAGE = 233;
    // The register's own files (its document note) cannot be written: the
    // result carries what keeps them (FiscTaskResult::filesFault), and a
    // till is answered 500 naming it, never this code.
    static constexpr TaskResult RESULT_NOTE_UNWRITTEN = 229;

protected:
    virtual bool doExecute(const FiscTask& task, FiscTaskResult& result);
    virtual bool isSupported(quint8 type);
    // Clock and storage check before a storage document.
    virtual bool prepare(TaskResult& code);
    virtual bool checkFiscalized(TaskResult& code);
    virtual bool saveDocument(qint64 number, qint64 type, qint64 fiscalCode, const QDateTime& dt,
                              const QList<pellan::PFiscalDocPropertyBase>& properties);
    virtual bool saveDocument(qint64 number, qint64 type, qint64 fiscalCode, const QDateTime& dt,
                              const FDPropertyMultiMap& properties);
    // A document stored before handed to the cloud again (a resend): true
    // when the documents store committed it for the next upload.
    bool offerAgain(qint64 number, qint64 type, qint64 fiscalCode, const QDateTime& dt,
                    const QList<pellan::PFiscalDocPropertyBase>& properties);
    virtual bool executeBase(const FiscTask& task, FiscTaskResult& result);
    virtual bool isBaseCommand(quint8 type);

    // What the storage gave for a document: from its completing command, or,
    // for a document an earlier run of the same task made, from its archive.
    struct MadeDocument
    {
        quint16 cycleNumber = 0;
        quint16 checkNumber = 0;
        quint32 docNumber = 0;
        quint32 fiscalSign = 0;
        // Made by an earlier run of the task; `earlier` is how far that run
        // got and `archived` the document's requisites as the storage keeps it.
        bool recovered = false;
        DocumentNote::Stage earlier = DocumentNote::None;
        quint16 archivedType = 0;
        QList<pellan::PFiscalDocPropertyBase> archived;

        // The document's date-time (1012) as the storage keeps it when it was
        // made by an earlier run, else `own`.
        QDateTime dateTime(const QDateTime& own) const;
        // Whether the board EEPROM is still to take the document: also when
        // an earlier run was cut during the update, whose writes are made
        // again (each is absolute, and the totals ledger keeps a document
        // from being counted twice).
        bool mayCount() const { return !recovered || earlier < DocumentNote::Saved; }
        // Whether the documents store is still to take it.
        bool maySave() const { return !recovered || earlier < DocumentNote::Saved; }
    };
    using Opening = std::function<bool(quint8& code)>;
    using Completing = std::function<bool(quint8& code, MadeDocument& made)>;
    // The requisites to send, asked for once the document is open.
    using Requisites = std::function<QList<pellan::PFiscalDocPropertyBase>()>;

    // The road of one storage document. Notes the task, the document kind
    // (opening command) and the storage's last document number first; a
    // task that finds its own note with a later document in the storage is
    // answered with that document. An opening refused because the storage
    // still holds a document open is retried once after cancelling it. A
    // refused or unanswered requisite cancels the document (06h). A completing
    // command refused or unanswered is checked against the storage status:
    // when the storage made the document, the road goes on with it. Returns
    // the result code (0: `made` is filled).
    TaskResult makeDocument(const QString& taskId, quint8 kind, const Opening& open, const Requisites& requisites,
                            const Completing& complete, MadeDocument& made);
    // What the next makeDocument's document will hold in the archive that
    // its requisites do not (a receipt's or correction's archive type, and
    // the operation and total the storage adds itself, in kopecks): noted
    // with what the requisites hold (DocumentContent), so that a document
    // is claimed for its request only by that.
    void expectContent(quint16 type, quint8 operation, qint64 total)
    {
        m_contentType = type;
        m_contentOperation = operation;
        m_contentTotal = total;
    }
    // Whether the request already made its document of this kind, as the
    // request ledger judges it (judgeRun). Asked before any rule of the
    // request, whose inputs (drawer, shift) that document changed;
    // makeDocument then answers it from the archive.
    bool madeEarlier(const QString& taskId, quint8 kind);
    // Asks the processing queue's judge whether the request (`requestId`,
    // its identity in the note) was carried out already, with what the
    // register knows: its last note and, when the judge asks, the storage.
    ProcessingQueue::RunVerdict judgeRun(const QString& requestId, quint8 kind, const DocumentNote& earlier);
    // A document of an earlier task that was cut off and not asked for
    // again: the judge tells whether the storage made it; when it did, it
    // is recorded from the archive and what the board EEPROM may lack is
    // logged. `last` is the storage's last document number, `docNumber` the
    // document made (0: none), `known` false when that cannot be told;
    // false when the storage's status could not be read. `sign` is the
    // made document's fiscal sign (-1 when none).
    bool settleCutOff(const DocumentNote& earlier, quint32& last, quint32& docNumber, qint64& sign, bool& known);
    // boardDisowns, said in the log.
    bool countedPastNote(const DocumentNote& note, quint32 number);

    // Why a document read from the archive (of archive type `type`) is not
    // the note's request's: what it holds (DocumentContent) is not what the
    // note's request meant to make; empty when it may be (or the note does
    // not know its content). Of a note of the earlier form, which kept the
    // operation and total only, the log says that nothing else of the
    // document was compared.
    QString notTheRequests(const DocumentNote& note, quint16 type,
                           const QList<pellan::PFiscalDocPropertyBase>& archived) const;
    // Tells the request's row that its document is to be looked for after
    // `lastDoc` of module `fsNumber` (a request left unknown there: every
    // later retry names the same document).
    void reportBegunAt(quint8 kind, quint32 lastDoc, const QString& fsNumber);
    // Reads the documents `runs` (first, last) of the storage in the board
    // from its archive, for a request the register's records say was not
    // made (RunVerdict::compare): the first whose kind fits `kind` and that
    // holds what `asked` holds (nothing either knows differs) is named in
    // `found`. False when one cannot be read.
    bool findUnrecorded(const QVector<QPair<quint32, quint32>>& runs, quint8 kind, const DocumentContent& asked,
                        quint32& found);
    // Stores from the archive what the documents store lacks of the
    // register's documents `from` to `last`; the first document still
    // missing (0 when none is).
    quint32 storeMissing(quint32 from, quint32 last);
    // Moves this register's note on (the EEPROM update begins; the document
    // was handed on).
    void noteStage(DocumentNote::Stage stage, quint32 docNumber = 0);
    // Settles this register's note as not made: the document's road ended
    // before its completing command could make it (opening or requisites
    // refused, the completing command not taken, or refused with the
    // storage still at the noted number). A retry of its request then runs
    // as new wherever it is sent.
    void noteNotMade();
    // An EEPROM update after a made document: tried twice; a second failure
    // is logged with the document number and what was to be written, and the
    // note stays on "update begun" so that a later look finds it unfinished.
    bool writeAfterDocument(const std::function<bool()>& write, const char* what, quint32 docNumber,
                            const QString& value = QString());
    // Settles the register's shift totals and drawer with the storage
    // archive; true when they agree (after a repair where needed). An
    // EEPROM update of this task that failed counts as done once settled.
    bool settleTotals(ArchiveTotals::Depth depth);
    // Writes the document number to register 23 unless it holds a later one.
    void levelLastDocument(quint32 docNumber);
    // Sends 06h; its outcome only goes to the log.
    void cancelOpenDocument();
    // The signed document from the storage archive (45h, 46h).
    bool readBack(quint32 docNumber, quint16& type, QList<pellan::PFiscalDocPropertyBase>& properties, quint8& code);
    // The made document as the storage signed it: its requisites from the
    // archive (kept from the road or read now, 45h, 46h) and its type. When
    // they cannot be read the document still stands: the failure is logged,
    // `type` is `ownType` and false tells the caller to use its own build.
    bool signedDocument(const MadeDocument& made, quint16 ownType, const char* what, quint16& type,
                        QList<pellan::PFiscalDocPropertyBase>& properties);
    // The register state's computed flag word (fiscalised 01h, shift open
    // 02h, fiscal phase 40h), read once per task: it asks the board EEPROM.
    // Whatever makes a document or refreshes the storage status forgets it.
    quint32 registerFlags();
    void forgetRegisterFlags() { m_flagsKnown = false; }
    // The register state's current date-time and offset, for documents.
    QDateTime registerNow() const;
    int registerUtcOffset() const;
    // Document types the storage gives the documents of an opening command.
    static bool typeFitsKind(quint16 docType, quint8 kind);

    FsWorker* m_worker = nullptr;
    // The identity of the task being carried out, on this register (empty
    // for a task without session id).
    RequestIdentity m_identity;
    Cashier m_cashier;
    pellan::RegData* m_regData = nullptr;
    pellan::CycleData* m_cycleData = nullptr;
    QString m_key;

private:
    // Hands a document to the documents store: saved, or (again) offered to
    // the cloud once more.
    bool handToSink(bool again, qint64 number, qint64 type, qint64 fiscalCode, const QDateTime& dt,
                    const FDPropertyMultiMap& properties);
    // The storage's last document number as far as the stored status and
    // the register's last note know it.
    quint32 knownLastDocument(const DocumentNote& last) const;
    // Reads the status (30h) until it answers or `timeoutMs` passes.
    bool waitForStatus(int timeoutMs, quint32& lastDoc);
    bool recoverFromArchive(quint32 docNumber, quint8 kind, MadeDocument& made);
    // Tells the task's request that its document was made (the processing
    // queue's progress sink); a begun document is told in makeDocument.
    // Tells the request ledger that the storage made `made` for the task's
    // document of `kind`, begun when the storage's last was `lastDoc`; with
    // `cutOffRequest`, for that request of the register's note instead (a
    // document cut off on its way, whose task is gone), which the note
    // names by `cutOffOrigin`.
    void reportMade(const MadeDocument& made, quint8 kind, quint32 lastDoc,
                    const QString& cutOffRequest = QString(),
                    const DocumentNote::Origin& cutOffOrigin = DocumentNote::Origin());
    // The number of the storage module in the board now (as its status last
    // read it, else as registered).
    QString storageModule();

    DocumentNote m_note;
    // The task being carried out, whose request the progress reports name.
    QString m_taskId;
    // What to check when a document command went out and its outcome could
    // not be read (see FiscTaskResult::outcomeUnknown).
    QString m_outcomeUnknown;
    // What kept the register's note from being written at the last document
    // begun (empty when it was written).
    QString m_filesFault;
    quint32 m_unstoredFrom = 0; // see DocumentNote::unstoredFrom
    // The archived content the next document begun will hold beside its
    // requisites (a receipt's or correction's archive type, operation and
    // total), set by its maker before makeDocument; noted with it
    // (DocumentNote::content).
    quint16 m_contentType = 0;
    quint8 m_contentOperation = 0;
    qint64 m_contentTotal = -1;
    bool m_updateUnfinished = false;
    bool m_flagsKnown = false;
    quint32 m_flags = 0;
    // Whether the board EEPROM records m_flags needs were read (not kept
    // as known when they were not).
    bool m_flagsRead = false;
};
