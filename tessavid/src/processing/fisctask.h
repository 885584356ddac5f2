#pragma once

#include "processing/requestidentity.h"
#include "records/cashier.h"

#include <QByteArray>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

// Result code of a register operation; 0 is success, the others have the
// texts of resultCodeText().
typedef quint16 TaskResult;

// What a task asks of a register. 0, 10 and 11 name no task.
enum FiscTaskType : quint8 {
    NoTask = 0,
    Activate = 1,
    FiscalCheck = 2,
    CycleOpen = 3,
    CycleClose = 4,
    CalcReport = 5,
    XReport = 6,
    FiscalDoc = 7,
    FsStatusQuery = 8,
    CashboxStatusQuery = 9,
    CloseFs = 12,
    SetTimezone = 13,
    TestFiscalCheck = 14
};

namespace resultcode {
enum : TaskResult {
    Ok = 0,
    ModeBlocked = 30,
    WrongMode = 102,
    CycleOver24h = 136,
    WrongPassword = 140,
    NotFiscalised = 168,
    FsExchangeError = 186,
    NoFsConnection = 233,
    CommandNotSupported = 0x8000,
    RegisterNotConnected = 0x8001
};
}

// The register key "model##serial"; a null text when either part is empty.
QString makeFrKey(const QString& model, const QString& serial);

// The text clients receive for a result code.
QString resultCodeText(TaskResult code);

// Every result code with a text of its own, in ascending order (the API
// reference's table is written from it).
QMap<TaskResult, QString> resultCodeTexts();

// Whether a refusal with this code is one that a retry of the same request
// may pass: its cause is the register's state or the machine (the clock, the
// board away, the operator, the storage busy or at its end, the drawer), not
// the request itself. The request ledger keeps only the other refusals.
bool refusalMayPass(TaskResult code);

// One register operation as the request processors and the cloud link
// hand it to a register. A plain value; copies may cross threads.
//
// Every task carries a random value made when it is created and kept by
// its copies, so that a task and its copies share one identity while tasks
// created apart never do, whatever their fields.
class FiscTask
{
public:
    FiscTask();

    quint8 type() const { return m_type; }
    void setType(quint8 type) { m_type = type; m_identity = RequestIdentity(); }
    QString cabinetId() const { return m_cabinetId; }
    void setCabinetId(const QString& id) { m_cabinetId = id; m_identity = RequestIdentity(); }
    QString clientId() const { return m_clientId; }
    void setClientId(const QString& id) { m_clientId = id; m_identity = RequestIdentity(); }
    QString sessionId() const { return m_sessionId; }
    void setSessionId(const QString& id) { m_sessionId = id; m_identity = RequestIdentity(); }
    QString regNumber() const { return m_regNumber; }
    void setRegNumber(const QString& number) { m_regNumber = number; }
    QString serial() const { return m_serial; }
    void setSerial(const QString& serial) { m_serial = serial; }
    QString model() const { return m_model; }
    void setModel(const QString& model) { m_model = model; }
    QVariantMap params() const { return m_params; }
    void setParams(const QVariantMap& params) { m_params = params; }
    QVariantMap data() const { return m_data; }
    void setData(const QVariantMap& data) { m_data = data; }
    Cashier cashier() const { return m_cashier; }
    void setCashier(const Cashier& cashier) { m_cashier = cashier; }
    QString inn() const { return m_inn; }
    void setInn(const QString& inn) { m_inn = inn; }
    quint8 brief() const { return m_brief; }
    void setBrief(quint8 brief) { m_brief = brief; }

    // Model and serial from a "model##serial" key (the serial keeps any
    // further "##"); a text without "##" changes nothing.
    void setFrKey(const QString& key);
    // makeFrKey of model and serial when both are set, else regNumber.
    QString modelSerialKey() const;
    // regNumber when set, else modelSerialKey(): the key a task is routed by.
    QString frKey() const;
    // 88 Base64 characters of a SHA-512 digest over the length-prefixed
    // ids and key, the type and the task's random value.
    QString taskId() const;
    // The request's identity on the register `key`: the one the task carries
    // (worked out once for its request, keepIdentityOn) when it is of that
    // register, else worked out now. A change of the ids or the type drops
    // the carried one.
    RequestIdentity identityOn(const QString& key) const;
    // Works the identity out on the register `key` and carries it from now
    // on, with every copy of the task.
    const RequestIdentity& keepIdentityOn(const QString& key);

    // When the task was made (steady clock, nanoseconds), kept by its copies:
    // a status read that began after it is an answer of its time.
    qint64 madeAtNs() const { return m_madeAtNs; }

    bool operator==(const FiscTask& other) const;
    bool operator!=(const FiscTask& other) const { return !(*this == other); }

private:
    quint8 m_type = NoTask;
    QString m_cabinetId;
    QString m_clientId;
    QString m_sessionId;
    QString m_regNumber;
    QString m_serial;
    QString m_model;
    QVariantMap m_params;
    QVariantMap m_data;
    Cashier m_cashier;
    QString m_inn;
    quint8 m_brief = 1;
    QByteArray m_nonce;
    RequestIdentity m_identity;
    qint64 m_madeAtNs = 0;
};

// The outcome of a task: the result code, an optional text for the client,
// the task carried out and the answer data.
class FiscTaskResult
{
public:
    FiscTaskResult() = default;

    TaskResult result() const { return m_result; }
    void setResult(TaskResult result) { m_result = result; }
    // The text set, else the code's text.
    QString resultDescription() const;
    void setResultDescription(const QString& text) { m_resultDescription = text; }
    FiscTask task() const { return m_task; }
    void setTask(const FiscTask& task) { m_task = task; }
    QVariantMap data() const { return m_data; }
    void setData(const QVariantMap& data) { m_data = data; }
    // Set when a command that makes a document went out and whether the
    // storage made it could not be read: what to check, naming the register
    // and the document numbers. Such a result is no answer to keep.
    QString outcomeUnknown() const { return m_outcomeUnknown; }
    void setOutcomeUnknown(const QString& what) { m_outcomeUnknown = what; }
    // Set when the server's own files of the register (its note and
    // journal) could not be written, so that nothing was begun: what keeps
    // them from being written ("no space left on device"). Such a result is
    // no answer of the register: a till is answered 500 naming it.
    QString filesFault() const { return m_filesFault; }
    void setFilesFault(const QString& what) { m_filesFault = what; }
    // Set on a refusal whose cause is the request itself although its code
    // also stands for a state of the register that passes (235, no
    // registrations left, for a re-registration that names reason 2 to 4:
    // no later state of that storage takes it, and a new storage needs
    // reason 1): it is kept as the request's answer (RequestLedger::mayPass).
    bool causedByRequest() const { return m_causedByRequest; }
    void setCausedByRequest(bool caused) { m_causedByRequest = caused; }

    // The answer map: the data with "result", and "message" on failure.
    QVariantMap toMap() const;
    // Top-level key of an answer of the task's type.
    QString answerKey() const;

    bool operator==(const FiscTaskResult& other) const;
    bool operator!=(const FiscTaskResult& other) const { return !(*this == other); }

private:
    TaskResult m_result = 0;
    QString m_resultDescription;
    FiscTask m_task;
    QVariantMap m_data;
    QString m_outcomeUnknown;
    QString m_filesFault;
    bool m_causedByRequest = false;
};

Q_DECLARE_METATYPE(FiscTask)
Q_DECLARE_METATYPE(FiscTaskResult)
