#pragma once

#include "processing/basemodeexecutor.h"

#include "fiscalstoragecmd.h"
#include "fsstatus.h"
#include "regdata.h"

#include <QMap>

namespace pellan {
class FsRegistrationReport;
}

// Executor of the storage mode: fiscalises and re-registers the register
// (task 1), reads a document from the storage archive by its number and
// optionally stores it again for upload (task 7) and closes the storage
// (task 12). It also carries the start-up repair of the board EEPROM's
// registration data and shift record from the storage's documents.
class FsModeExecutor : public BaseModeExecutor
{
public:
    FsModeExecutor(FsWorker* worker, const QString& key);
    ~FsModeExecutor() override;

    bool canLeaveMode() override { return true; }

    // With `judgeOnly` the request is held against every rule that needs no
    // storage command that changes anything, and nothing is made: true when
    // it may go on, else false with the refusal in the result.
    bool activate(const FiscTask& task, FiscTaskResult& result, bool judgeOnly = false);
    bool printDocumentExternal(const FiscTask& task, FiscTaskResult& result);
    // What a resend of document `number` did, for its answer: "cloud"
    // "queued" (offered to the cloud again at the next upload) or "not
    // queued"; "ofd" "waiting" (still in the storage's queue to the
    // operator, which sends it by itself) or "not sent" (the storage sends
    // no confirmed document again).
    QVariantMap resendAnswer(quint32 number, bool offered);
    bool closeFs(const FiscTask& task, FiscTaskResult& result, bool judgeOnly = false);
    // Judges a fiscalisation or storage closing before the register leaves
    // its state for it (the shift closing that goes first): the same checks
    // as the task runs, without making anything. True for other tasks.
    bool judge(const FiscTask& task, FiscTaskResult& result);

    // Rebuilds the board's registration data from a registration document
    // when register 32 asks for it.
    void restoreRegDataSilent();
    // Repairs the board's shift record when its open state differs from the
    // storage's current shift.
    void restoreCycleDataSilent();
    // The shift record from the storage's last document.
    void restoreCycleDataFromLastDoc();

    bool getRegDocTlv(quint32 docNumber, TaskResult& code, QList<pellan::PFiscalDocPropertyBase>& properties);
    bool getFiscalResult(quint8 index, TaskResult& code, quint32& docNumber);
    bool getRegDocTlvList(TaskResult& code, quint32& docNumber, bool byNumber,
                          QMap<quint16, pellan::PFiscalDocPropertyBase>& properties);
    bool getAvailableRegistrationProps(QMap<quint16, pellan::PFiscalDocPropertyBase>& properties);
    bool getDocTlvMap(TaskResult& code, quint32 docNumber, quint16& docType,
                      QMap<quint16, pellan::PFiscalDocPropertyBase>& properties);

    // Registration data filled from a registration document's requisites.
    static pellan::RegData regDataFromProperties(const QMap<quint16, pellan::PFiscalDocPropertyBase>& properties,
                                                 quint32 docNumber);

    static constexpr TaskResult RESULT_WRONG_SERIAL = 165;
    // A storage that cannot be registered (replaced) in this register: final.
    static constexpr TaskResult RESULT_STORAGE_NOT_ACTIVATABLE = 208;
    static constexpr TaskResult RESULT_BAD_INN = 167;
    static constexpr TaskResult RESULT_NOT_REGISTRATION = 211;
    static constexpr TaskResult RESULT_WRONG_PHASE = 212;
    static constexpr TaskResult RESULT_NO_DATA = 218;
    static constexpr TaskResult RESULT_INCOMPLETE = 242;

    // Register 32 flags this executor writes when the board could not take
    // the registration data after a registration: restore (0001h), the
    // number names the document (0004h), written by the server (0080h).
    static constexpr quint16 REG_DOC_REF_REWRITE = 0x0085;

protected:
    bool doExecute(const FiscTask& task, FiscTaskResult& result) override;
    bool isSupported(quint8 type) override;

private:
    using PropertyMap = QMap<quint16, pellan::PFiscalDocPropertyBase>;

    bool statusGuard(TaskResult& code, pellan::FsStatus& status);
    // Whether an earlier run of this request made its document already.
    bool madeByEarlierRun(const FiscTask& task, quint8 kind);
    // The properties by tag; the re-registration reasons (1101) may repeat.
    bool reRegister(const FiscTask& task, FiscTaskResult& result, const pellan::FDPropertyMap& properties,
                    const pellan::RegData& reg, QVariantMap& answer, bool judgeOnly);
    // Steps shared by registration and re-registration once the report
    // holds the request: cashier, INN and registration number checks.
    TaskResult checkRegistration(pellan::FsRegistrationReport& report);
    // The registration document road from 02h to the answer.
    bool registerStorage(const FiscTask& task, FiscTaskResult& result, pellan::FsRegistrationReport& report,
                         pellan::FiscalisationType kind, quint8 reason, bool reloadIntoReport, QVariantMap& answer);
    // Writes the registration record after a registration; on a second
    // failure leaves register 32 pointing at the document.
    void storeRegistration(const pellan::RegData& reg, quint32 docNumber);
};
