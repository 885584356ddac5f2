#pragma once

#include "mgr/profiles/mgrcommanddata.h"
#include "records/cashboxdata.h"
#include "records/cashierdata.h"
#include "records/ofddata.h"
#include "records/timezonedata.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSqlDatabase>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

class ProfilesDbConnector;
class QSqlQuery;

// The profile store: the one interface to the profiles database, the local
// copy of what the cloud cabinet configures for this server. A store is
// used on the thread that created it, through that thread's connection of
// its mode (read-only unless built writable); every operation standing
// alone is one transaction. Failures come back as results (false, or the
// largest 64-bit value for maxObjVersion) and as log records with the
// statement and its bound values (password hashes masked).
class SrvProfileManager : public QObject
{
    Q_OBJECT
public:
    explicit SrvProfileManager(QObject* parent = nullptr);
    SrvProfileManager(bool writable, QObject* parent);
    ~SrvProfileManager() override;

    // --- metadata
    // The newest object version held; 0 without a row; the largest 64-bit
    // value when the database cannot be read.
    qint64 maxObjVersion();
    // Inside the download's transaction: the settings as compact JSON and
    // maxObjVersion raised to objVersion; nothing for an empty map.
    void saveSettings(const QVariantMap& settings, qint64 objVersion);
    bool loadSettings(QVariantMap& settings);

    // --- cashier authorisation (every refusal and every failure: false)
    bool loadCashier(const QString& login, const QString& password, bool isHash, CashierData& cashier);
    // Whether the last loadCashier failed reading the database (not for want
    // of a matching cashier).
    bool readFailed() const { return m_readFailed; }
    // Whether the last loadCashier found a cashier in service with that
    // login, whatever the password.
    bool loginKnown() const { return m_loginKnown; }
    bool checkCashierClient(const CashierData& cashier, const QString& serial, qint64& clientId);
    bool checkCashierCashbox(const CashierData& cashier, const QString& model, const QString& serial,
                             qint64 clientId, QString& inn);
    bool checkCashierInn(const CashierData& cashier, const QString& inn, qint64 clientId,
                         QList<CashboxData>& cashboxes);

    // --- registers, operators, time zones
    bool getCbHardware(qint64 id, CbHwData& hardware);
    bool loadOfdData(QMap<QString, OfdData>& operators);
    bool loadTimezones(QMap<long long int, TimezoneData>& zones);
    bool loadCashboxes(QList<CashboxData>& cashboxes, bool withDeleted, bool withBlocked);

    // --- cabinet commands
    bool saveCommands(const QVariantList& commands);
    bool loadCommandsForExecuting(QList<MgrCommandData>& out);
    bool updateCommand(const QString& id, qint32 resultCode, qint32 state, const QString& resultMsg);
    bool updateCommand(MgrCommandData command);
    bool loadCommandsForSending(QVariantList& out);
    bool loadCommandsForSending(QList<MgrCommandData>& out);
    bool loadCommandsForStatuses(QVariantList& out);
    // Ids of the commands taken up (a task was queued) and not finished;
    // true when there is at least one.
    bool loadTakenCommandIds(QStringList& out);
    bool saveCommandResults(const QVariantList& results);

    // --- profile download
    // Applies a downloaded profile of this server in one transaction: all
    // of it or nothing (rows the writers skip stay skipped).
    // A profile for another server, or one with a right that cannot be
    // written, is refused whole (logged at critical level) and remembered
    // for the server status until a profile is applied.
    bool saveProfile(const QVariantMap& profile);
    // The last refused profile: "reason" and "dt" (local ISO time); empty
    // once a profile has been applied since. Any thread.
    static QVariantMap profileRefusal();
    bool saveOfds(const QVariantList& list);
    bool saveCabintets(const QVariantList& list);
    bool saveTimezones(const QVariantList& list);
    bool saveJuristicKinds(const QVariantList& list);
    bool saveJuristics(const QVariantList& list);
    bool saveCbHwTypes(const QVariantList& list);
    bool saveCbHardware(const QVariantList& list);
    bool saveCashboxes(const QVariantList& list);
    bool saveClients(const QVariantList& list);
    bool saveCashiers(const QVariantList& list);

    // The current time stamp of the command store: local wall-clock time
    // with the system zone's offset.
    static QDateTime commandTimeStamp();

private:
    struct Relation;

    QSqlDatabase db() const;
    bool begin();
    void commitRead();
    bool readCommand(MgrCommandData& command, QSqlQuery* query);
    bool validateCommand(const MgrCommandData& command, bool& queryRan, QString& message);
    static bool sameCommandParams(QVariantMap a, QVariantMap b);
    bool loadCommandsSelection(QList<MgrCommandData>& out);
    // The ids of the rows matching the condition with the bound values.
    bool loadCommandIds(const QString& condition, const QVariantMap& bound, QStringList& out);
    bool finishWrite();
    // False (logged and noted) when any listed right cannot be written.
    bool rewriteRelations(const QList<Relation>& relations);
    static void noteRefusal(const QString& reason);

    QPointer<ProfilesDbConnector> m_connector;
    bool m_readFailed = false;
    bool m_loginKnown = false;
};
