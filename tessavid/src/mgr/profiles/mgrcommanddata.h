#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QTimeZone>
#include <QVariant>
#include <QVariantMap>

// Local execution state of a cabinet command; the same numbers record the
// state the cabinet has acknowledged.
enum MgrCommandState : quint8 {
    MgrCommandNone = 0,     // only constructed or cleared
    MgrCommandReceived = 1, // accepted and stored, not yet taken up
    MgrCommandTaken = 2,    // a task for it went to a register's queue
    MgrCommandDone = 3,     // finished without error
    MgrCommandFailed = 4,   // finished with an error, or refused
};

enum MgrCommandType { MgrCommandUnknown = 0, MgrCommandKktRegistration = 1 };

// One command the cloud cabinet addressed to this server, with what the
// server has done with it: the in-memory form of one row of table commands
// and of one element of the profile's "commands" section.
class MgrCommandData
{
public:
    MgrCommandData() = default;
    explicit MgrCommandData(const QVariantMap& map);

    QString id() const { return m_id; }
    void setId(const QString& id) { m_id = id; }
    QString command() const { return m_command; }
    void setCommand(const QString& command) { m_command = command; }
    QDateTime createDt() const { return m_createDt; }
    void setCreateDt(const QDateTime& dt) { m_createDt = dt; }
    QDateTime execDt() const { return m_execDt; }
    void setExecDt(const QDateTime& dt) { m_execDt = dt; }
    // Keeps the wall-clock digits and puts the zone on them.
    void setExecDt(const QDateTime& dt, const QTimeZone& zone);
    QVariant params() const { return m_params; }
    void setParams(const QVariant& params) { m_params = params; }
    QDateTime receiveDt() const { return m_receiveDt; }
    void setReceiveDt(const QDateTime& dt) { m_receiveDt = dt; }
    void setReceiveDt(const QDateTime& dt, const QTimeZone& zone);
    qint32 resultCode() const { return m_resultCode; }
    void setResultCode(qint32 code) { m_resultCode = code; }
    MgrCommandState resultIsError() const { return m_resultIsError; }
    void setResultIsError(MgrCommandState state) { m_resultIsError = state; }
    // 4 for an error, 3 otherwise.
    void setResultIsError(bool isError) { m_resultIsError = isError ? MgrCommandFailed : MgrCommandDone; }
    QString resultMsg() const { return m_resultMsg; }
    void setResultMsg(const QString& msg) { m_resultMsg = msg; }
    quint8 status() const { return m_status; }
    void setStatus(quint8 status) { m_status = status; }

    // params as compact JSON; a null text unless params hold a map or a list.
    QString paramsJson() const;
    // params from JSON text; null when the text does not parse.
    void setParamsJson(const QString& json);

    void clear() { *this = MgrCommandData(); }
    void setMap(const QVariantMap& map);
    QVariantMap toMap(bool withParams, bool withStatus) const;
    MgrCommandType commandType() const;

    bool operator==(const MgrCommandData& other) const;
    bool operator!=(const MgrCommandData& other) const { return !(*this == other); }

    // ISO 8601 to the second with Z or the offset, no fraction.
    static QString isoDateTime(const QDateTime& dt);
    static QDateTime parseDateTime(const QVariant& value);

private:
    QString m_id;
    QString m_command;
    QDateTime m_createDt;
    QDateTime m_execDt;
    QVariant m_params;
    QDateTime m_receiveDt;
    qint32 m_resultCode = -1;
    MgrCommandState m_resultIsError = MgrCommandNone;
    QString m_resultMsg;
    quint8 m_status = 0;
};

Q_DECLARE_METATYPE(MgrCommandData)
