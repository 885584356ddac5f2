/*
 * Keeps the downloaded cloud profile, the cashier access rules and the cabinet's commands in an
 * SQLite database. Reads run between begin() and a commit; a statement that fails is rolled back.
 * saveProfile() applies a whole download in one write transaction: each section goes to its save
 * method, and a false from one undoes them all. The access checks share one convention, that an
 * owner without rows in a relation table is unrestricted, so relation rows are rewritten all or
 * nothing. Commands carry two states, the server's own and the acknowledged one, and comparing
 * them decides what is reported.
 */
#include "mgr/profiles/srvprofilemanager.h"

#include "logger/logadaptors.h"
#include "mgr/profilesdbconnector.h"
#include "network/appsession.h"
#include "processing/fisctask.h"
#include "httpserver/httpserverlog.h"
#include "processing/frtimezone.h"

#include <QDebug>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <cmath>
#include <limits>

namespace {

// The value maxObjVersion() returns when the store cannot be read. It equals
// ProcessingSrvAccessMgr::NO_CHANGES, the change id that asks for no profile changes, whereas 0
// stands for a readable store without a version row.
const qint64 NO_VERSION = std::numeric_limits<qint64>::max();
// Bits of the flag word that take a record out of service.
const int DELETED_OR_BLOCKED = 3;
const QString REGISTRATION = QStringLiteral("KKTREGISTRATION");

// One failed statement: the query's error, the executed text and the bound
// values, password hashes masked.
void logStatement(QtMsgType level, const QSqlQuery& query)
{
    // boundValues() returns a copy, so masking changes the log line and not the query. The names
    // are matched with and without the colon; new statements that bind a password hash have to
    // keep to these names to be masked.
    QVariantMap bound = query.boundValues();
    for (auto it = bound.begin(); it != bound.end(); ++it) {
        const QString key = it.key();
        if (key == QLatin1String(":psw") || key == QLatin1String(":passwordHash") || key == QLatin1String("psw")
            || key == QLatin1String("passwordHash"))
            it.value() = QStringLiteral("***");
    }
    const QVariant values(bound);
    if (level == QtCriticalMsg)
        qCritical().noquote() << query.lastError() << query.executedQuery() << logvariant(values);
    else
        qWarning().noquote() << query.lastError() << query.executedQuery() << logvariant(values);
}

bool isLowerHex32(const QString& text)
{
    if (text.size() != 32)
        return false;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}

// Compares two password hashes without an early exit; both must be 32
// lower-case hex digits.
bool sameHash(const QString& given, const QString& stored)
{
    // A single & makes both checks run whatever the first one says. Padding or cutting both texts
    // to 32 bytes keeps the loop in range for input of any length; wellFormed then refuses what
    // was not 32 digits to begin with, even if the padded bytes agree.
    const bool wellFormed = isLowerHex32(given) & isLowerHex32(stored);
    const QByteArray a = given.toLatin1().leftJustified(32, '\0', true);
    const QByteArray b = stored.toLatin1().leftJustified(32, '\0', true);
    unsigned char diff = 0;
    for (int i = 0; i < 32; ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return wellFormed && diff == 0;
}

bool usable(const CashierData& cashier)
{
    // Bit 1 is deleted and bit 2 blocked, so flags 4 pass and flags 5 (4 + 1) do not. An id of 0
    // or less is refused as well.
    return cashier.id() > 0 && !(cashier.flags() & DELETED_OR_BLOCKED);
}

// A section's value as a list; anything else counts as empty.
QVariantList asList(const QVariant& value)
{
    const int type = value.userType();
    if (type == QMetaType::QVariantList || type == QMetaType::QStringList)
        return value.toList();
    return QVariantList();
}

// A related id as a 64-bit integer: whole numbers (or their decimal text)
// in range; anything else does not convert.
bool toRelationId(const QVariant& value, qint64& id)
{
    const int type = value.userType();
    if (type == QMetaType::Double || type == QMetaType::Float) {
        const double d = value.toDouble();
        // JSON numbers arrive as doubles. 12.0 becomes 12 and 12.5 is refused; the bound of 9.2e18
        // lies below 2^63 (about 9.223e18), so the cast cannot overflow.
        if (!std::isfinite(d) || d != std::floor(d) || d < -9.2e18 || d > 9.2e18)
            return false;
        id = static_cast<qint64>(d);
        return true;
    }
    if (type == QMetaType::Bool || type == QMetaType::QVariantMap || type == QMetaType::QVariantList
        || value.isNull())
        return false;
    bool ok = false;
    // Text is taken in whole decimal form: 15 with blanks around it gives 15, while 15.0 does not
    // convert. rewriteRelations() treats a false from here as a right that cannot be written and
    // refuses the profile.
    id = value.toString().trimmed().toLongLong(&ok);
    return ok;
}

QVariant nullableText(const QString& text)
{
    return text.isNull() ? QVariant(QVariant::String) : QVariant(text);
}

QVariant dateText(const QDateTime& dt)
{
    // An invalid time is stored as NULL, which parseStored() turns back into an invalid time.
    // Stored texts carry their own offsets, so times have to be compared as parsed instants and
    // not as text.
    return dt.isValid() ? QVariant(isoDateTimeWithMs(dt)) : QVariant(QVariant::String);
}

QDateTime parseStored(const QVariant& value)
{
    if (value.isNull())
        return QDateTime();
    return QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
}

CashboxData readCashbox(const QSqlQuery& query)
{
    // Columns are read by name, since both joined tables have an id and an options column and are
    // told apart by the aliases of CASHBOX_COLUMNS. The select has to add closeCycleAt and
    // lastRegDt itself. The time zone is not set here; loadCashboxes() does that from tzId.
    CbHwData hardware;
    hardware.setIdHardwareType(query.value(QStringLiteral("typeId")).toLongLong());
    hardware.setId(query.value(QStringLiteral("hid")).toLongLong());
    hardware.setOfficialModel(query.value(QStringLiteral("model")).toInt());
    hardware.setOfficialName(query.value(QStringLiteral("modelName")).toString());
    hardware.setName(query.value(QStringLiteral("name")).toString());
    hardware.setFlags(query.value(QStringLiteral("hoptions")).toInt());
    hardware.setOfficialVersion(query.value(QStringLiteral("version")).toString());
    CashboxData cashbox;
    cashbox.setIdCabinet(query.value(QStringLiteral("cabinetId")).toLongLong());
    cashbox.setHardware(hardware);
    cashbox.setId(query.value(QStringLiteral("cid")).toLongLong());
    cashbox.setInn(query.value(QStringLiteral("inn")).toString());
    cashbox.setSerialNo(query.value(QStringLiteral("serial")).toString());
    cashbox.setChId(query.value(QStringLiteral("objVersion")).toLongLong());
    cashbox.setFlags(query.value(QStringLiteral("coptions")).toInt());
    // Stored as four digits by saveCashboxes(): 2330 is read as 23:30, and NULL gives an invalid
    // time.
    cashbox.setAutoCloseCicleAt(QTime::fromString(query.value(QStringLiteral("closeCycleAt")).toString(),
                                                  QStringLiteral("hhmm")));
    cashbox.setLastRegDt(QDate::fromString(query.value(QStringLiteral("lastRegDt")).toString(), Qt::ISODate));
    return cashbox;
}

const QString CASHBOX_COLUMNS = QStringLiteral(
    "select c.id as cid, c.cabinetId, c.hardwareId, c.options as coptions, c.serial, c.inn, c.objVersion, "
    "h.id as hid, h.typeId, h.options as hoptions, h.name, h.model, h.modelName, h.version, ");

const QString COMMAND_COLUMNS = QStringLiteral(
    "select id, command, createDt, execDt, params, receiveDt, resultCode, resultIsError, resultMsg, status "
    "from commands where ");
// Selects commands whose own state is ahead of the acknowledged one: own 3 over 1 is reported, 4
// over 4 is not. Own 2 over 1 is left out: toMap() does not carry a taken state and an element
// without it is read as 1, so such a row would stay selected however often it was answered.
// saveCommandResults() raises status and thereby ends the reporting.
const QString TO_REPORT = QStringLiteral("resultIsError > status and not(resultIsError = :ownState and status = :state)");

// One refused access check: the rule that refused it, the cashier and what
// was asked for; one warning line (no password, no hash).
void logRefusal(const QString& rule, const CashierData& cashier, const QString& what)
{
    RefusalLog::refusalLine(QStringLiteral("ACCESS REFUSED: %1; cashier %2 (cabinet %3), %4")
                                .arg(rule)
                                .arg(cashier.id())
                                .arg(cashier.idCabinet())
                                .arg(what),
                            rule);
}

// The cabinet of a terminal record; false (logged) when the statement fails
// or there is no such terminal.
bool clientCabinetOf(QSqlQuery& query, qint64 clientId, qint64& cabinet)
{
    query.prepare(QStringLiteral("select cabinetId from cbClients where id = :client"));
    query.bindValue(QStringLiteral(":client"), clientId);
    if (!query.exec() || !query.next()) {
        logStatement(QtCriticalMsg, query);
        return false;
    }
    cabinet = query.value(0).toLongLong();
    return true;
}

} // namespace

// One kind of access relation rewritten by a terminal or cashier section.
struct SrvProfileManager::Relation
{
    // saveClients() and saveCashiers() fill these fields by position, so their order counts.
    // listKey names the list inside a profile element; the owner column and the other column form
    // one row of the relation table.
    QString listKey;
    QString table;
    QString ownerColumn;
    QString otherColumn;
    QMap<QString, QVariantList> lists; // owner id (decimal text) -> its list
};

SrvProfileManager::SrvProfileManager(QObject* parent)
    : SrvProfileManager(false, parent)
{
}

// The connector opens the store read-only unless writable is asked for, so the save and update
// methods need an instance made with true.
SrvProfileManager::SrvProfileManager(bool writable, QObject* parent)
    : QObject(parent)
    , m_connector(new ProfilesDbConnector(
          writable ? brass::BaseSqliteDbConnector::ReadWrite : brass::BaseSqliteDbConnector::ReadOnly, this))
{
}

SrvProfileManager::~SrvProfileManager()
{
    m_connector.clear();
}

QSqlDatabase SrvProfileManager::db() const
{
    return m_connector->database();
}

bool SrvProfileManager::begin()
{
    // False both when the store is not open and when no transaction can be started; callers then
    // return without a rollback. Running the several statements of an access check in one
    // transaction lets them see the same state of the database while a download is being saved.
    QSqlDatabase handle = db();
    return handle.isOpen() && handle.transaction();
}

void SrvProfileManager::commitRead()
{
    // The query has to be finished before this call, or its open select keeps reading from the
    // database after the commit. A failed commit is rolled back so that the connection is not left
    // inside a transaction, where the next begin() would fail.
    QSqlDatabase handle = db();
    if (!handle.commit())
        handle.rollback();
}

bool SrvProfileManager::finishWrite()
{
    QSqlDatabase handle = db();
    if (handle.commit())
        return true;
    // The error is logged before the rollback, which may replace it.
    qWarning().noquote() << handle.lastError();
    handle.rollback();
    return false;
}

QDateTime SrvProfileManager::commandTimeStamp()
{
    // Keeps the machine's clock digits and puts the offset of currentTimeZone() on them, without
    // converting: 10:00 with a +03:00 zone becomes 10:00+03:00. The offset is looked up with the
    // digits read as UTC, since offsetFromUtc() wants an instant.
    const QDateTime local = QDateTime::currentDateTime();
    const QDateTime asUtc(local.date(), local.time(), Qt::UTC);
    const int offset = currentTimeZone().offsetFromUtc(asUtc);
    return QDateTime(local.date(), local.time(), Qt::OffsetFromUTC, offset);
}

// ---------------------------------------------------------------- metadata

qint64 SrvProfileManager::maxObjVersion()
{
    if (!begin())
        return NO_VERSION;
    QSqlQuery query(db());
    if (!query.exec(QStringLiteral("select maxObjVersion from profilesmetadata"))) {
        db().rollback();
        return NO_VERSION;
    }
    qint64 result = 0;
    if (query.next())
        result = query.value(0).toLongLong();
    query.finish();
    commitRead();
    return result;
}

void SrvProfileManager::saveSettings(const QVariantMap& settings, qint64 objVersion)
{
    // Opens no transaction of its own: saveProfile() calls it inside its write transaction. An
    // empty map, which also stands for a settings value of the wrong type, leaves both the
    // settings and the version as they are. Failures here are logged and do not refuse the
    // profile.
    if (settings.isEmpty())
        return;
    QSqlQuery query(db());
    query.prepare(QStringLiteral("update profilesmetadata set settings = :settings"));
    query.bindValue(QStringLiteral(":settings"),
                    QString::fromUtf8(QJsonDocument::fromVariant(settings).toJson(QJsonDocument::Compact)));
    if (!query.exec())
        logStatement(QtWarningMsg, query);
    // The version can rise but not fall: with 50 stored, 40 changes nothing and 60 is taken. Both
    // updates work on an existing row and insert none.
    query.prepare(QStringLiteral("update profilesmetadata set maxObjVersion = :ov where maxObjVersion < :ov"));
    query.bindValue(QStringLiteral(":ov"), objVersion);
    if (!query.exec())
        logStatement(QtWarningMsg, query);
}

bool SrvProfileManager::loadSettings(QVariantMap& settings)
{
    if (!begin())
        return false;
    QSqlQuery query(db());
    if (!query.exec(QStringLiteral("select settings from profilesmetadata")) || !query.next()) {
        logStatement(QtCriticalMsg, query);
        db().rollback();
        return false;
    }
    const QByteArray text = query.value(QStringLiteral("settings")).toString().toUtf8();
    query.finish();
    commitRead();
    // Parsed after the transaction has ended, so that the store is not held for it. The output is
    // assigned on success alone; JSON that is valid but no object gives true and an empty map.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError) {
        qCritical().noquote() << error.errorString();
        return false;
    }
    settings = doc.toVariant().toMap();
    return true;
}

// ---------------------------------------------------------------- authorisation

bool SrvProfileManager::loadCashier(const QString& login, const QString& password, bool isHash,
                                    CashierData& cashier)
{
    // The outputs are reset before anything can fail. A false return is explained by the two
    // flags: m_readFailed for a store that could not be read, m_loginKnown for a login that exists
    // but whose password did not match, neither for an unknown login.
    cashier.clear();
    cashier.setFlags(0);
    m_readFailed = false;
    m_loginKnown = false;
    const QString hash = isHash ? password : CashierData::hashPassword(password);
    if (!begin()) {
        qCritical() << "WRONG TRANSACTION";
        // Not registered (no file name) holds no cashier. A registered
        // server makes its file at enrolment and at every start: one that
        // cannot be read, or is gone (deleted, moved away by hand), is a
        // failure of the server, never a wrong password.
        m_readFailed = !ProfilesDbConnector::databasePath().isEmpty();
        return false;
    }
    // Candidates by login; the hash is compared here, in constant time.
    // Deleted and blocked cashiers are never candidates.
    QSqlQuery query(db());
    query.prepare(QStringLiteral("select id, cabinetId, options, name, inn, job, phone, passwordHash, objVersion "
                                 "from cashiers where phone=:login and (options & :flag) = 0"));
    query.bindValue(QStringLiteral(":login"), login);
    query.bindValue(QStringLiteral(":flag"), DELETED_OR_BLOCKED);
    if (!query.exec()) {
        logStatement(QtCriticalMsg, query);
        db().rollback();
        m_readFailed = true;
        return false;
    }
    bool found = false;
    while (query.next()) {
        m_loginKnown = true;
        // The comparison stands first in the condition, so it runs for each candidate even after a
        // match. The first match wins if several cashiers share a phone.
        if (!sameHash(hash, query.value(7).toString()) || found)
            continue;
        found = true;
        cashier.setIdCabinet(query.value(1).toLongLong());
        cashier.setId(query.value(0).toLongLong());
        cashier.setFlags(query.value(2).toInt());
        cashier.setName(query.value(3).toString());
        cashier.setInn(query.value(4).toString());
        cashier.setJob(query.value(5).toString());
        cashier.setPhone(query.value(6).toString());
        cashier.setPasswordHash(query.value(7).toString());
        cashier.setChId(query.value(8).toLongLong());
    }
    query.finish();
    commitRead();
    return cashier.id() > 0;
}

// Tells whether the cashier may work at the terminal with this serial and hands back the
// terminal's id. A link row decides at once; without one the cashier's links are counted: some
// links mean a restriction to other terminals, none mean that a terminal in service will do.
// Either way the terminal has to belong to the cashier's cabinet. clientId stays -1 unless the
// result is true.
bool SrvProfileManager::checkCashierClient(const CashierData& cashier, const QString& serial, qint64& clientId)
{
    clientId = -1;
    const QString client = serial.trimmed();
    if (client.isEmpty() || !usable(cashier))
        return false;
    if (!begin())
        return false;
    QSqlQuery query(db());
    query.prepare(QStringLiteral("select cc.cashierId, cl.serial, cl.id, cl.cabinetId from cashierToClient cc inner "
                                 "join cbClients cl on cc.clientId = cl.id where cc.cashierId = :cashier and "
                                 "cl.serial = :client and (cl.options & 3) = 0"));
    query.bindValue(QStringLiteral(":cashier"), cashier.id());
    query.bindValue(QStringLiteral(":client"), client);
    if (!query.exec()) {
        logStatement(QtCriticalMsg, query);
        db().rollback();
        return false;
    }
    qint64 found = -1;
    qint64 cabinet = -1;
    if (query.next()) {
        found = query.value(2).toLongLong();
        cabinet = query.value(3).toLongLong();
    } else {
        // A link to this terminal while it is out of service also lands here, because the first
        // select skips such terminals. The link is still counted, so the cashier is refused rather
        // than treated as unrestricted.
        query.prepare(QStringLiteral("select count(id) from cashierToClient where cashierId = :cashier"));
        query.bindValue(QStringLiteral(":cashier"), cashier.id());
        if (!query.exec() || !query.next()) {
            logStatement(QtCriticalMsg, query);
            db().rollback();
            return false;
        }
        if (query.value(0).toLongLong() != 0) {
            query.finish();
            commitRead();
            logRefusal(QStringLiteral("the terminal is not among the cashier's terminals"), cashier,
                       QStringLiteral("terminal %1").arg(client));
            return false;
        }
        // Unrestricted cashier: any terminal of the profile that is in service.
        query.prepare(QStringLiteral("select id, serial, cabinetId from cbClients where serial = :client and "
                                     "(options & 3) = 0"));
        query.bindValue(QStringLiteral(":client"), client);
        if (!query.exec()) {
            logStatement(QtCriticalMsg, query);
            db().rollback();
            return false;
        }
        if (!query.next()) {
            db().rollback();
            logRefusal(QStringLiteral("no terminal in service with this serial"), cashier,
                       QStringLiteral("terminal %1").arg(client));
            return false;
        }
        found = query.value(0).toLongLong();
        cabinet = query.value(2).toLongLong();
    }
    query.finish();
    commitRead();
    // "No links" means no restriction within the cashier's own cabinet only.
    if (cabinet != cashier.idCabinet()) {
        logRefusal(QStringLiteral("a terminal serves only cashiers of its own cabinet"), cashier,
                   QStringLiteral("terminal %1 (id %2) of cabinet %3").arg(client).arg(found).arg(cabinet));
        return false;
    }
    clientId = found;
    return true;
}

namespace {
// Whether `owner` may use `object` through the relation table: a row that
// grants it, or no row of the owner at all. `restricted` tells a refusal
// for want of a row from a failed statement (logged here).
bool relationAllows(QSqlQuery& query, const QString& table, const QString& ownerColumn, qint64 owner,
                    const QString& objectColumn, qint64 object, bool* restricted = nullptr)
{
    if (restricted)
        *restricted = false;
    query.prepare(QStringLiteral("select * from %1 where %2 = :owner and %3 = :object")
                      .arg(table, ownerColumn, objectColumn));
    query.bindValue(QStringLiteral(":owner"), owner);
    query.bindValue(QStringLiteral(":object"), object);
    if (!query.exec()) {
        logStatement(QtCriticalMsg, query);
        return false;
    }
    if (query.next())
        return true;
    // No row for the object, so the owner's rows as a whole decide. If cashier 7 has rows for
    // registers 1 and 2, register 3 is refused with restricted set; cashier 8 without rows may use
    // it. A failed statement also returns false but leaves restricted unset, so the caller adds no
    // refusal line for it.
    query.prepare(QStringLiteral("select count(id) from %1 where %2 = :owner").arg(table, ownerColumn));
    query.bindValue(QStringLiteral(":owner"), owner);
    if (!query.exec() || !query.next()) {
        logStatement(QtCriticalMsg, query);
        return false;
    }
    if (query.value(0).toLongLong() != 0) {
        if (restricted)
            *restricted = true;
        return false;
    }
    return true;
}

// INN links: an owner with rows in the table (cashierToJuristic or
// clientToJuristic) may act only for the legal entities in service listed
// there; the register's INN must be one of theirs. Without rows, any.
bool innLinksAllow(QSqlQuery& query, const QString& table, const QString& ownerColumn, qint64 owner,
                   const QString& inn, bool* restricted)
{
    *restricted = false;
    // The left join keeps links whose legal entity is missing, so they still count as a
    // restriction. With one link to INN A in service and one to a blocked INN B the count is 2: a
    // register of A has sum 1 and passes, one of B has sum 0 and is refused. Without links the sum
    // is NULL, read as 0, and the count of 0 allows.
    query.prepare(QStringLiteral("select count(l.id), sum(case when trim(j.inn) = :inn and (j.options & 3) = 0 "
                                 "then 1 else 0 end) from %1 l left join juristics j on l.juristicId = j.id "
                                 "where l.%2 = :owner")
                      .arg(table, ownerColumn));
    query.bindValue(QStringLiteral(":inn"), inn);
    query.bindValue(QStringLiteral(":owner"), owner);
    if (!query.exec() || !query.next()) {
        logStatement(QtCriticalMsg, query);
        return false;
    }
    if (query.value(0).toLongLong() == 0 || query.value(1).toLongLong() > 0)
        return true;
    *restricted = true;
    return false;
}
} // namespace

// Tells whether the cashier may use the register of this model and serial from the given terminal.
// The register is looked up among those in service, then the cabinets are compared, then the
// register links and last the INN links of cashier and terminal; the first check that fails ends
// it. inn is set as soon as the register is found, so it is filled even when a later check refuses
// and means something just with a true result.
bool SrvProfileManager::checkCashierCashbox(const CashierData& cashier, const QString& model,
                                            const QString& serial, qint64 clientId, QString& inn)
{
    inn.clear();
    if (model.isEmpty() || serial.isEmpty() || clientId <= 0 || !usable(cashier))
        return false;
    if (!begin())
        return false;
    QSqlQuery query(db());
    query.prepare(QStringLiteral("select cb.id, cb.inn, cb.cabinetId from cashboxes cb inner join cbhardwares hw on "
                                 "cb.hardwareId = hw.id where cb.serial = :serial and hw.model = :model "
                                 "and (cb.options & 3) = 0 and (hw.options & 3) = 0"));
    query.bindValue(QStringLiteral(":serial"), serial);
    query.bindValue(QStringLiteral(":model"), model);
    if (!query.exec()) {
        logStatement(QtCriticalMsg, query);
        db().rollback();
        return false;
    }
    if (!query.next()) {
        db().rollback();
        logRefusal(QStringLiteral("no register in service with this model and serial"), cashier,
                   QStringLiteral("register %1: %2").arg(model, serial));
        return false;
    }
    // These values are copied out now because the checks below prepare the same query again, which
    // drops the current row.
    const qint64 cashbox = query.value(0).toLongLong();
    inn = query.value(1).toString().trimmed();
    const qint64 cabinet = query.value(2).toLongLong();
    const QString what = QStringLiteral("register %1: %2 (id %3, cabinet %4, INN %5), terminal id %6")
                             .arg(model, serial)
                             .arg(cashbox)
                             .arg(cabinet)
                             .arg(inn)
                             .arg(clientId);
    // Closes the transaction before writing the refusal line. An empty rule stands for a failed
    // statement or a terminal that was not found; the helper has already logged those, so no rule
    // is named for them.
    const auto refuse = [&](const QString& rule) {
        query.finish();
        db().rollback();
        if (!rule.isEmpty())
            logRefusal(rule, cashier, what);
        return false;
    };
    // A register serves only the cashiers and terminals of its own cabinet.
    if (cabinet != cashier.idCabinet())
        return refuse(QStringLiteral("a register serves only cashiers of its own cabinet"));
    // The terminal's cabinet is compared too: clientId is a bare id from the caller, and the links
    // alone would let a terminal without rows reach registers of another cabinet.
    qint64 clientCabinet = -1;
    if (!clientCabinetOf(query, clientId, clientCabinet))
        return refuse(QString());
    if (clientCabinet != cabinet)
        return refuse(QStringLiteral("a register serves only terminals of its own cabinet"));
    bool restricted = false;
    if (!relationAllows(query, QStringLiteral("cashierToCashbox"), QStringLiteral("cashierId"), cashier.id(),
                        QStringLiteral("cashboxId"), cashbox, &restricted))
        return refuse(restricted ? QStringLiteral("the register is not among the cashier's registers") : QString());
    if (!relationAllows(query, QStringLiteral("clientToCashbox"), QStringLiteral("clientId"), clientId,
                        QStringLiteral("cashboxId"), cashbox, &restricted))
        return refuse(restricted ? QStringLiteral("the register is not among the terminal's registers") : QString());
    // An INN link limits registers the cashier may otherwise use: with a link to legal entity A
    // alone, a register of B is refused even if cashierToCashbox lists it.
    if (!innLinksAllow(query, QStringLiteral("cashierToJuristic"), QStringLiteral("cashierId"), cashier.id(), inn,
                       &restricted))
        return refuse(restricted ? QStringLiteral("the register's INN is not among the cashier's INN links")
                                 : QString());
    if (!innLinksAllow(query, QStringLiteral("clientToJuristic"), QStringLiteral("clientId"), clientId, inn,
                       &restricted))
        return refuse(restricted ? QStringLiteral("the register's INN is not among the terminal's INN links")
                                 : QString());
    query.finish();
    commitRead();
    return true;
}

// Collects the registers of one INN that the cashier may use from the terminal. It first settles
// which legal entity is meant and whether both sides may act for it, then finds candidate register
// ids, and last reads those candidates filtered by INN, service bits and cabinet. True means that
// at least one register was collected.
bool SrvProfileManager::checkCashierInn(const CashierData& cashier, const QString& inn, qint64 clientId,
                                        QList<CashboxData>& cashboxes)
{
    cashboxes.clear();
    const QString taxId = inn.trimmed();
    if (taxId.isEmpty() || clientId <= 0 || !usable(cashier))
        return false;
    if (!begin())
        return false;
    QSqlQuery query(db());
    const QString what = QStringLiteral("INN %1, terminal id %2").arg(taxId).arg(clientId);
    // The error has to be logged before finish() and the rollback, while the query still holds it.
    // log is true for a statement that failed in this method; clientCabinetOf() and
    // relationAllows() have logged their own.
    const auto fail = [&](bool log, const QString& rule = QString()) {
        if (log)
            logStatement(QtCriticalMsg, query);
        query.finish();
        db().rollback();
        if (!rule.isEmpty())
            logRefusal(rule, cashier, what);
        return false;
    };
    qint64 clientCabinet = -1;
    if (!clientCabinetOf(query, clientId, clientCabinet))
        return fail(false);
    if (clientCabinet != cashier.idCabinet())
        return fail(false, QStringLiteral("a terminal serves only cashiers of its own cabinet"));
    // The legal entity, in service, that the cashier may act for.
    query.prepare(QStringLiteral("select cc.cashierId, j.inn, j.id from cashierToJuristic cc inner join juristics j "
                                 "on cc.juristicId = j.id where cc.cashierId = :cashier and j.inn = :inn "
                                 "and (j.options & 3) = 0"));
    query.bindValue(QStringLiteral(":cashier"), cashier.id());
    query.bindValue(QStringLiteral(":inn"), taxId);
    if (!query.exec())
        return fail(true);
    qint64 juristic = -1;
    if (query.next()) {
        juristic = query.value(2).toLongLong();
    } else {
        // No link at all leaves the cashier free to act for a legal entity in service, whereas
        // links to others, or to this one while it is out of service, refuse the INN.
        query.prepare(QStringLiteral("select count(id) from cashierToJuristic where cashierId = :cashier"));
        query.bindValue(QStringLiteral(":cashier"), cashier.id());
        if (!query.exec() || !query.next())
            return fail(true);
        if (query.value(0).toLongLong() != 0)
            return fail(false, QStringLiteral("the INN is not among the cashier's INN links"));
        query.prepare(QStringLiteral("select id from juristics where inn = :inn and (options & 3) = 0"));
        query.bindValue(QStringLiteral(":inn"), taxId);
        if (!query.exec())
            return fail(true);
        if (!query.next())
            return fail(false, QStringLiteral("no legal entity in service with this INN"));
        juristic = query.value(0).toLongLong();
    }
    bool restricted = false;
    if (!relationAllows(query, QStringLiteral("clientToJuristic"), QStringLiteral("clientId"), clientId,
                        QStringLiteral("juristicId"), juristic, &restricted))
        return fail(false, restricted ? QStringLiteral("the INN is not among the terminal's INN links") : QString());
    // The registers both may use.
    query.prepare(QStringLiteral("select cc.cashboxId from cashierToCashbox cc inner join clientToCashbox clc on "
                                 "cc.cashboxId = clc.cashboxId where cc.cashierId = :cashier and clc.clientId = "
                                 ":client"));
    query.bindValue(QStringLiteral(":cashier"), cashier.id());
    query.bindValue(QStringLiteral(":client"), clientId);
    if (!query.exec())
        return fail(true);
    QSet<qint64> ids;
    while (query.next())
        ids.insert(query.value(0).toLongLong());
    // An empty join can mean links without overlap or no links. With the cashier on registers 1
    // and 2 and the terminal on 3, the request is refused; it is refused too when one side has
    // rows and the other none. When neither has rows, the search widens to the registers of the
    // INN, whose service bits and cabinets are checked further down.
    if (ids.isEmpty()) {
        query.prepare(QStringLiteral("select count(id) from cashierToCashbox where cashierId = :cashier"));
        query.bindValue(QStringLiteral(":cashier"), cashier.id());
        if (!query.exec() || !query.next())
            return fail(true);
        if (query.value(0).toLongLong() > 0)
            return fail(false, QStringLiteral("the cashier's registers and the terminal's have none in common"));
        query.prepare(QStringLiteral("select count(id) from clientToCashbox where clientId = :client"));
        query.bindValue(QStringLiteral(":client"), clientId);
        if (!query.exec() || !query.next())
            return fail(true);
        if (query.value(0).toLongLong() > 0)
            return fail(false, QStringLiteral("the cashier's registers and the terminal's have none in common"));
        query.prepare(QStringLiteral("select id from cashboxes where trim(inn) = :inn"));
        query.bindValue(QStringLiteral(":inn"), taxId);
        if (!query.exec())
            return fail(true);
        while (query.next())
            ids.insert(query.value(0).toLongLong());
        if (ids.isEmpty())
            return fail(false, QStringLiteral("no register of this INN"));
    }
    QStringList idTexts;
    for (const qint64 id : qAsConst(ids))
        idTexts << QString::number(id);
    // Only registers of this legal entity, in service, on hardware in service.
    query.prepare(CASHBOX_COLUMNS
                  + QStringLiteral("c.closeCycleAt, c.lastRegDt from cashboxes c inner join cbHardwares h on "
                                   "c.hardwareId = h.id where c.id in (%1) and  (c.options & %2) = 0 and "
                                   "(h.options & %2) = 0 and trim(c.inn) = :inn")
                        .arg(idTexts.join(QLatin1Char(',')))
                        .arg(DELETED_OR_BLOCKED));
    query.bindValue(QStringLiteral(":inn"), taxId);
    if (!query.exec())
        return fail(true);
    // A register of another cabinet is dropped but does not fail the request: with one register of
    // cabinet 1 and one of cabinet 2, a cashier of cabinet 1 gets the first and the log names the
    // second. If nothing is left the result is false.
    QStringList otherCabinet;
    while (query.next()) {
        const CashboxData cashbox = readCashbox(query);
        // A register serves only the cashiers and terminals of its own cabinet.
        if (cashbox.idCabinet() != cashier.idCabinet())
            otherCabinet << QStringLiteral("%1 (cabinet %2)").arg(cashbox.serialNo()).arg(cashbox.idCabinet());
        else
            cashboxes << cashbox;
    }
    query.finish();
    commitRead();
    if (!otherCabinet.isEmpty())
        logRefusal(QStringLiteral("a register serves only cashiers of its own cabinet"), cashier,
                   what + QStringLiteral(", registers left out: ") + otherCabinet.join(QStringLiteral(", ")));
    return !cashboxes.isEmpty();
}

// ---------------------------------------------------------------- reads

bool SrvProfileManager::getCbHardware(qint64 id, CbHwData& hardware)
{
    hardware.clear();
    if (!begin())
        return false;
    QSqlQuery query(db());
    query.prepare(QStringLiteral("select id, typeId, options, name, model, modelName, version from cbhardwares "
                                 "where id = :id"));
    query.bindValue(QStringLiteral(":id"), id);
    if (!query.exec() || !query.next()) {
        logStatement(QtWarningMsg, query);
        db().rollback();
        return false;
    }
    hardware.setIdHardwareType(query.value(1).toLongLong());
    hardware.setId(query.value(0).toLongLong());
    hardware.setOfficialModel(query.value(4).toInt());
    hardware.setOfficialName(query.value(5).toString());
    hardware.setName(query.value(3).toString());
    hardware.setFlags(query.value(2).toInt());
    hardware.setOfficialVersion(query.value(6).toString());
    query.finish();
    commitRead();
    // A model marked deleted still fills the record but returns false, so the return value has to
    // be checked before the record is used.
    return !hardware.isDeleted();
}

bool SrvProfileManager::loadOfdData(QMap<QString, OfdData>& operators)
{
    operators.clear();
    if (!begin())
        return false;
    QSqlQuery query(db());
    // Bit 1 alone is tested, so blocked operators stay in the list while deleted ones are left
    // out.
    if (!query.exec(QStringLiteral("select id, options, name, inn, shortName, host, port from ofds where "
                                   "(options & %1) = 0")
                        .arg(1))) {
        qWarning().noquote() << query.lastError() << query.executedQuery() << query.lastQuery();
        db().rollback();
        return false;
    }
    while (query.next()) {
        OfdData ofd;
        ofd.setId(query.value(0).toLongLong());
        ofd.setFlags(query.value(1).toInt());
        ofd.setName(query.value(2).toString());
        ofd.setInn(query.value(3).toString());
        ofd.setShortName(query.value(4).toString());
        ofd.setHost(query.value(5).toString());
        // Kept to 16 bits: a stored 70000 would become 4464.
        ofd.setPort(static_cast<quint16>(query.value(6).toULongLong() & 0xFFFF));
        // Keyed by INN, so of two operators with the same INN the later row replaces the earlier.
        operators.insert(ofd.inn(), ofd);
    }
    query.finish();
    // A failed commit empties the map again, so a false result comes without data. True with an
    // empty map means that no operator was selected.
    if (!finishWrite()) {
        operators.clear();
        return false;
    }
    return true;
}

// False for a failed read and for an empty table alike. loadCashboxes() depends on it and returns
// false as well when no zones are stored.
bool SrvProfileManager::loadTimezones(QMap<long long int, TimezoneData>& zones)
{
    zones.clear();
    if (!begin())
        return false;
    QSqlQuery query(db());
    if (!query.exec(QStringLiteral("select id, name, deltaUtc, deltaMsk from timezones"))) {
        logStatement(QtWarningMsg, query);
        db().rollback();
        return false;
    }
    TimezoneData zone;
    while (query.next()) {
        zone.clear();
        zone.setId(query.value(0).toLongLong());
        zone.setName(query.value(1).toString());
        zone.setDeltaUtc(query.value(2));
        zone.setDeltaMsk(query.value(3));
        zones.insert(zone.id(), zone);
    }
    query.finish();
    commitRead();
    return !zones.isEmpty();
}

// Reads the registers with their hardware and time zone. The list is appended to and not cleared,
// and the result is false if it is still empty at the end. With both flags set nothing is
// filtered; leaving out deleted or blocked ones tests the bit on the register and on its hardware,
// so a blocked model hides its registers too.
bool SrvProfileManager::loadCashboxes(QList<CashboxData>& cashboxes, bool withDeleted, bool withBlocked)
{
    QMap<long long int, TimezoneData> zones;
    // Done before begin(), since loadTimezones() runs a transaction of its own and SQLite does not
    // nest them.
    if (!loadTimezones(zones))
        return false;
    if (!begin())
        return false;
    QString statement = CASHBOX_COLUMNS
                        + QStringLiteral("c.tzId, c.closeCycleAt, c.lastRegDt from cashboxes c inner join "
                                         "cbHardwares h on c.hardwareId = h.id ");
    QStringList conditions;
    const QString condition = QStringLiteral("(c.options & %2) = 0 and (h.options & %2) = 0");
    if (!withBlocked)
        conditions << QString(condition).replace(QStringLiteral("%2"), QStringLiteral("2"));
    if (!withDeleted)
        conditions << QString(condition).replace(QStringLiteral("%2"), QStringLiteral("1"));
    if (!conditions.isEmpty())
        statement += QStringLiteral(" where ") + conditions.join(QStringLiteral(" and "));
    QSqlQuery query(db());
    if (!query.exec(statement)) {
        logStatement(QtCriticalMsg, query);
        db().rollback();
        return false;
    }
    while (query.next()) {
        CashboxData cashbox = readCashbox(query);
        TimezoneData zone;
        zone.setId(query.value(QStringLiteral("tzId")).toLongLong());
        // A register whose zone is not in the table keeps a zone record with just the id; a NULL
        // tzId gives id 0.
        const auto known = zones.constFind(zone.id());
        cashbox.setTimezone(known == zones.constEnd() ? zone : known.value());
        cashboxes << cashbox;
    }
    query.finish();
    commitRead();
    return !cashboxes.isEmpty();
}

// ---------------------------------------------------------------- commands

bool SrvProfileManager::readCommand(MgrCommandData& command, QSqlQuery* query)
{
    if (!query)
        return false;
    // The query has to stand on a row and carry the columns of COMMAND_COLUMNS. Clearing first
    // lets callers use one object for all rows.
    command.clear();
    command.setCommand(query->value(QStringLiteral("command")).toString());
    command.setId(query->value(QStringLiteral("id")).toString());
    command.setResultMsg(query->value(QStringLiteral("resultMsg")).toString());
    command.setCreateDt(parseStored(query->value(QStringLiteral("createDt"))));
    command.setExecDt(parseStored(query->value(QStringLiteral("execDt"))));
    command.setReceiveDt(parseStored(query->value(QStringLiteral("receiveDt"))));
    command.setParamsJson(query->value(QStringLiteral("params")).toString());
    command.setResultCode(query->value(QStringLiteral("resultCode")).toInt());
    // Both states are taken as stored. setMap() would derive the status from the dates, which here
    // would overwrite the acknowledged state with the server's own.
    command.setResultIsError(
        static_cast<MgrCommandState>(static_cast<quint8>(query->value(QStringLiteral("resultIsError")).toUInt())));
    command.setStatus(static_cast<quint8>(query->value(QStringLiteral("status")).toUInt()));
    return true;
}

// Compares two parameter maps for the duplicate check. Serial number and model matter when both
// sides name them; a key missing on one side equals null on the other; texts are compared trimmed.
// So {serialNo: 12, a: 5} equals {a: 5}, while {a: 5} and {} differ. The maps are taken by value
// because keys already dealt with are removed from them.
bool SrvProfileManager::sameCommandParams(QVariantMap a, QVariantMap b)
{
    const QString serialKey = QStringLiteral("serialNo");
    if (a.contains(serialKey) && b.contains(serialKey)
        && a.value(serialKey).toString().trimmed() != b.value(serialKey).toString().trimmed())
        return false;
    a.remove(serialKey);
    b.remove(serialKey);
    const QString modelKey = QStringLiteral("model");
    if (a.contains(modelKey) && b.contains(modelKey) && a.value(modelKey).toInt() != b.value(modelKey).toInt())
        return false;
    a.remove(modelKey);
    b.remove(modelKey);
    const QStringList keys = a.keys();
    for (const QString& key : keys) {
        const QVariant va = a.value(key);
        if (!b.contains(key)) {
            if (!va.isNull())
                return false;
            continue;
        }
        const QVariant vb = b.value(key);
        bool same;
        if (va.userType() == QMetaType::QString && vb.userType() == QMetaType::QString)
            same = va.toString().trimmed() == vb.toString().trimmed();
        else if (va.isNull() && vb.isNull())
            same = true;
        else
            same = va == vb;
        if (!same)
            return false;
        a.remove(key);
        b.remove(key);
    }
    for (auto it = b.cbegin(); it != b.cend(); ++it) {
        if (!it.value().isNull())
            return false;
    }
    return true;
}

// Looks for a stored command of the same name and parameters created later than two days before
// this one; if there is one, the command is a duplicate. For a command of 10 May 12:00 a stored
// one of 8 May 12:00 is outside the window and one of 8 May 12:01 inside; there is no upper bound.
// queryRan tells a duplicate from a failed statement, which saveCommands() turns into codes 0x8002
// and 0x8003.
bool SrvProfileManager::validateCommand(const MgrCommandData& command, bool& queryRan, QString& message)
{
    queryRan = true;
    // Without a creation time there is no window to look into.
    if (!command.createDt().isValid())
        return true;
    QSqlQuery query(db());
    query.prepare(QStringLiteral("select params, createDt from commands where command = :command"));
    query.bindValue(QStringLiteral(":command"), command.command());
    if (!query.exec()) {
        queryRan = false;
        message = QStringLiteral("Команда не прошла валидацию");
        return false;
    }
    // The window is compared as instants: stored texts carry their own offsets.
    const QDateTime windowStart = command.createDt().addDays(-2);
    const QVariantMap own = command.params().toMap();
    // Rows without a readable time or parameters are passed over. A command saved with NULL
    // parameters is one of them, since its text does not parse, so commands without parameters do
    // not count as duplicates of each other.
    while (query.next()) {
        const QDateTime created = parseStored(query.value(1));
        if (!created.isValid() || created <= windowStart)
            continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(query.value(0).toString().toUtf8(), &error);
        if (error.error != QJsonParseError::NoError)
            continue;
        if (sameCommandParams(own, doc.toVariant().toMap())) {
            message = QStringLiteral("Дублирование команды ") + command.command();
            return false;
        }
    }
    return true;
}

// Stores downloaded commands with the state they start in. It runs inside the transaction of
// saveProfile(), logs a row that fails and still returns true, so commands cannot refuse a
// profile.
bool SrvProfileManager::saveCommands(const QVariantList& commands)
{
    if (commands.isEmpty())
        return true;
    QSqlQuery query(db());
    // With "or ignore", a row that clashes on a unique column is dropped without an error, so the
    // stored row keeps its progress, whatever result is worked out below for the copy that came
    // again.
    query.prepare(QStringLiteral("insert or ignore into commands (id, command, createDt, execDt, params, receiveDt, "
                                 "resultCode, resultIsError, resultMsg, status) values(:id, :command, :createDt, "
                                 ":execDt, :params, :receiveDt, :resultCode, :resultIsError, :resultMsg, :status)"));
    for (const QVariant& element : commands) {
        // A fresh element without dates and status comes out of setMap() with status 0. Set to
        // received below, it has 1 over 0 and is selected by TO_REPORT; refused, it has 4 over 0
        // and is selected as well.
        MgrCommandData command(element.toMap());
        if (command.id().trimmed().isEmpty())
            continue;
        const QDateTime now = commandTimeStamp();
        // An unknown command is stored as already finished with an error instead of being dropped,
        // so its refusal can be reported and loadCommandsForExecuting() does not pick it up.
        if (command.commandType() == MgrCommandUnknown) {
            command.setResultCode(0x8000);
            command.setResultMsg(resultCodeText(0x8000));
            command.setResultIsError(MgrCommandFailed);
            command.setReceiveDt(now);
            command.setExecDt(now);
        } else {
            bool ran = true;
            QString message;
            if (validateCommand(command, ran, message)) {
                command.setReceiveDt(now);
                command.setResultIsError(MgrCommandReceived);
            } else {
                command.setResultCode(ran ? 0x8002 : 0x8003);
                command.setResultMsg(message);
                command.setResultIsError(MgrCommandFailed);
                command.setReceiveDt(now);
                command.setExecDt(now);
            }
        }
        query.bindValue(QStringLiteral(":id"), command.id());
        query.bindValue(QStringLiteral(":command"), nullableText(command.command()));
        query.bindValue(QStringLiteral(":createDt"), dateText(command.createDt()));
        query.bindValue(QStringLiteral(":execDt"), dateText(command.execDt()));
        query.bindValue(QStringLiteral(":params"), nullableText(command.paramsJson()));
        query.bindValue(QStringLiteral(":receiveDt"), dateText(command.receiveDt()));
        query.bindValue(QStringLiteral(":resultCode"), command.resultCode());
        query.bindValue(QStringLiteral(":resultIsError"), int(command.resultIsError()));
        query.bindValue(QStringLiteral(":resultMsg"), nullableText(command.resultMsg()));
        query.bindValue(QStringLiteral(":status"), int(command.status()));
        if (!query.exec())
            logStatement(QtWarningMsg, query);
    }
    return true;
}

// Returns commands in state 0 or 1, those not yet taken. Each has to be moved to 2 or higher by
// updateCommand(), or the next call returns it again. The result is also false when there is
// nothing to execute.
bool SrvProfileManager::loadCommandsForExecuting(QList<MgrCommandData>& out)
{
    out.clear();
    if (!begin())
        return false;
    QSqlQuery query(db());
    query.prepare(COMMAND_COLUMNS + QStringLiteral("resultIsError < :ownState"));
    query.bindValue(QStringLiteral(":ownState"), int(MgrCommandTaken));
    if (!query.exec()) {
        logStatement(QtCriticalMsg, query);
        db().rollback();
        return false;
    }
    MgrCommandData command;
    while (query.next()) {
        readCommand(command, &query);
        out << command;
    }
    query.finish();
    commitRead();
    return !out.isEmpty();
}

// Records the progress of one command. The condition on resultIsError lets the state stay or rise:
// a stored 3 ignores a late 2 but accepts 4. A row left alone this way, or an unknown id, is no
// error, so true does not prove that anything changed. execDt is written for finished states and
// set to NULL for the earlier ones.
bool SrvProfileManager::updateCommand(const QString& id, qint32 resultCode, qint32 state, const QString& resultMsg)
{
    if (id.isEmpty() || !begin())
        return false;
    QSqlQuery query(db());
    query.prepare(QStringLiteral("update commands set execDt = :execDt, resultCode = :resultCode, resultIsError = "
                                 ":resultIsError, resultMsg = :resultMsg where id = :id and resultIsError <= "
                                 ":resultIsError"));
    query.bindValue(QStringLiteral(":execDt"),
                    state > MgrCommandTaken ? dateText(commandTimeStamp()) : QVariant(QVariant::String));
    query.bindValue(QStringLiteral(":resultCode"), resultCode);
    query.bindValue(QStringLiteral(":resultIsError"), state);
    query.bindValue(QStringLiteral(":resultMsg"), nullableText(resultMsg));
    query.bindValue(QStringLiteral(":id"), id);
    if (!query.exec()) {
        logStatement(QtWarningMsg, query);
        db().rollback();
        return false;
    }
    query.finish();
    return finishWrite();
}

// Rewrites the whole row, status included, and does not compare the stored state as the overload
// above does, so the caller has to pass a command that is up to date. The argument is a copy,
// which lets a missing execDt be filled in for a finished state without touching the caller's
// object.
bool SrvProfileManager::updateCommand(MgrCommandData command)
{
    if (command.id().isEmpty() || !begin())
        return false;
    if (command.resultIsError() > MgrCommandTaken && !command.execDt().isValid())
        command.setExecDt(commandTimeStamp());
    QSqlQuery query(db());
    query.prepare(QStringLiteral("update commands set command = :command, createDt = :createDt, execDt = :execDt, "
                                 "params = :params, receiveDt = :receiveDt, resultCode = :resultCode, resultIsError "
                                 "= :resultIsError, resultMsg = :resultMsg, status = :status where id = :id"));
    query.bindValue(QStringLiteral(":command"), nullableText(command.command().isEmpty() ? QString()
                                                                                         : command.command()));
    query.bindValue(QStringLiteral(":createDt"), dateText(command.createDt()));
    query.bindValue(QStringLiteral(":execDt"), dateText(command.execDt()));
    query.bindValue(QStringLiteral(":params"), nullableText(command.paramsJson()));
    query.bindValue(QStringLiteral(":receiveDt"), dateText(command.receiveDt()));
    query.bindValue(QStringLiteral(":resultCode"), command.resultCode());
    query.bindValue(QStringLiteral(":resultIsError"), int(command.resultIsError()));
    query.bindValue(QStringLiteral(":resultMsg"), nullableText(command.resultMsg()));
    query.bindValue(QStringLiteral(":status"), int(command.status()));
    query.bindValue(QStringLiteral(":id"), command.id());
    if (!query.exec()) {
        logStatement(QtWarningMsg, query);
        db().rollback();
        return false;
    }
    query.finish();
    return finishWrite();
}

bool SrvProfileManager::loadCommandsSelection(QList<MgrCommandData>& out)
{
    out.clear();
    if (!begin())
        return false;
    QSqlQuery query(db());
    query.prepare(COMMAND_COLUMNS + TO_REPORT);
    query.bindValue(QStringLiteral(":ownState"), int(MgrCommandTaken));
    query.bindValue(QStringLiteral(":state"), int(MgrCommandReceived));
    if (!query.exec()) {
        logStatement(QtCriticalMsg, query);
        db().rollback();
        return false;
    }
    MgrCommandData command;
    while (query.next()) {
        readCommand(command, &query);
        out << command;
    }
    query.finish();
    commitRead();
    return !out.isEmpty();
}

bool SrvProfileManager::loadCommandsForSending(QList<MgrCommandData>& out)
{
    return loadCommandsSelection(out);
}

bool SrvProfileManager::loadCommandsForSending(QVariantList& out)
{
    out.clear();
    QList<MgrCommandData> commands;
    // The result is not looked at, since a failure leaves the list empty. Parameters and status
    // are left out of each map; what remains are the id, the command name, the dates and the
    // result.
    loadCommandsSelection(commands);
    for (const MgrCommandData& command : qAsConst(commands))
        out << command.toMap(false, false);
    return !out.isEmpty();
}

bool SrvProfileManager::loadCommandsForStatuses(QVariantList& out)
{
    out.clear();
    QStringList ids;
    const bool ok = loadCommandIds(TO_REPORT, {{QStringLiteral(":ownState"), int(MgrCommandTaken)},
                                              {QStringLiteral(":state"), int(MgrCommandReceived)}},
                                   ids);
    for (const QString& id : qAsConst(ids))
        out << QVariant(id);
    return ok;
}

bool SrvProfileManager::loadTakenCommandIds(QStringList& out)
{
    return loadCommandIds(QStringLiteral("resultIsError = :taken"), {{QStringLiteral(":taken"), int(MgrCommandTaken)}},
                          out);
}

bool SrvProfileManager::loadCommandIds(const QString& condition, const QVariantMap& bound, QStringList& out)
{
    out.clear();
    if (!begin())
        return false;
    QSqlQuery query(db());
    query.prepare(QStringLiteral("select id from commands where ") + condition);
    for (auto it = bound.cbegin(); it != bound.cend(); ++it)
        query.bindValue(it.key(), it.value());
    if (!query.exec()) {
        logStatement(QtCriticalMsg, query);
        db().rollback();
        return false;
    }
    while (query.next())
        out << query.value(0).toString();
    query.finish();
    commitRead();
    return !out.isEmpty();
}

// Takes over acknowledged states. Each element is read like a command: resultIsError true gives 4,
// false gives 3 and a missing key 1. The condition on status lets the acknowledged state rise but
// not fall, so an old answer cannot undo a newer one. A command with own state 4 and status 1 that
// is acknowledged with 4 drops out of TO_REPORT.
bool SrvProfileManager::saveCommandResults(const QVariantList& results)
{
    if (results.isEmpty() || !begin())
        return false;
    QSqlQuery query(db());
    query.prepare(QStringLiteral("update commands set status = :status where id = :id and status < :status"));
    for (const QVariant& element : results) {
        const MgrCommandData command(element.toMap());
        query.bindValue(QStringLiteral(":status"), int(command.resultIsError()));
        query.bindValue(QStringLiteral(":id"), command.id());
        if (!query.exec())
            logStatement(QtWarningMsg, query);
    }
    query.finish();
    return finishWrite();
}

// ---------------------------------------------------------------- profile download

bool SrvProfileManager::saveProfile(const QVariantMap& profile)
{
    // An answer that carries no profile at all (a status answer without
    // changes) applies nothing and is no refusal.
    if (profile.isEmpty())
        return false;
    // The profile has to name this server: the serial is compared as a number, so 0012 matches 12,
    // and the hardware hash as exact text. A missing serial reads as 0. The check precedes the
    // transaction, so a foreign profile touches no table.
    const mgrapi::AppSession session = mgrapi::AppSession::currentSession();
    const QString serial = profile.value(QStringLiteral("serialNo")).toString();
    const QString hardware = profile.value(QStringLiteral("guidHardware")).toString();
    if (profile.value(QStringLiteral("serialNo")).toLongLong() != session.ownSerial()
        || hardware != session.hardwareHash()) {
        // Not applied, and said so: after a change of this machine's
        // identity no profile would apply again without anybody knowing.
        const QString text = QStringLiteral("a profile for another server (serial %1, hardware %2); this server is "
                                            "serial %3, hardware %4")
                                 .arg(serial.isEmpty() ? QStringLiteral("none") : serial,
                                      hardware.isEmpty() ? QStringLiteral("none") : hardware)
                                 .arg(session.ownSerial())
                                 .arg(session.hardwareHash());
        qCritical().noquote() << "PROFILE REFUSED:" << text;
        noteRefusal(text);
        return false;
    }
    QSqlDatabase handle = db();
    // Take the write lock at once (waiting out other writers) rather than
    // on the first write, which could fail behind a newer snapshot.
    QSqlQuery beginQuery(handle);
    if (!handle.isOpen() || !beginQuery.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return false;
    beginQuery.finish();

    // An absent section is skipped. A present one that holds no list is passed on as an empty
    // list, which the save methods accept without touching a table.
    const auto has = [&](const char* key) { return profile.contains(QLatin1String(key)); };
    const auto list = [&](const char* key) { return asList(profile.value(QLatin1String(key))); };
    if (has("settings")) {
        const QVariant settings = profile.value(QStringLiteral("settings"));
        saveSettings(settings.userType() == QMetaType::QVariantMap ? settings.toMap() : QVariantMap(),
                     profile.value(QStringLiteral("settingsAndParamsChId")).toLongLong());
    }
    using Writer = bool (SrvProfileManager::*)(const QVariantList&);
    // The order writes referenced records before those that carry their ids: cabinets before legal
    // entities, hardware before registers, and registers and terminals before the cashiers whose
    // links name them. Commands come last.
    const QList<QPair<const char*, Writer>> sections = {
        {"ofds", &SrvProfileManager::saveOfds},
        {"cabinets", &SrvProfileManager::saveCabintets},
        {"timezones", &SrvProfileManager::saveTimezones},
        {"juristicKinds", &SrvProfileManager::saveJuristicKinds},
        {"juristics", &SrvProfileManager::saveJuristics},
        {"kkmHardwareType", &SrvProfileManager::saveCbHwTypes},
        {"kkmHardwares", &SrvProfileManager::saveCbHardware},
        {"kkms", &SrvProfileManager::saveCashboxes},
        {"kkmTerminals", &SrvProfileManager::saveClients},
        {"cashiers", &SrvProfileManager::saveCashiers},
        {"commands", &SrvProfileManager::saveCommands},
    };
    for (const auto& section : sections) {
        // False comes from the terminals and cashiers sections, when a right cannot be written;
        // rewriteRelations() has then noted the reason. The other save methods log a failed row
        // and go on. The rollback also undoes the settings and the sections already written.
        if (has(section.first) && !(this->*section.second)(list(section.first))) {
            db().rollback();
            qCritical().noquote() << "PROFILE REFUSED: section" << section.first
                                  << "failed; nothing of the profile is applied, the previous one stays in force";
            return false;
        }
    }
    handle = db();
    if (!handle.commit()) {
        qCritical().noquote() << handle.lastError();
        handle.rollback();
        noteRefusal(QStringLiteral("the profile could not be committed: %1").arg(handle.lastError().text()));
        return false;
    }
    noteRefusal(QString());
    return true;
}

namespace {
// The last refusal is shared by all instances in the process, so the manager asked for it need not
// be the one that saved the profile; the mutex guards writing and reading. It is kept in memory
// and is gone after a restart.
QMutex refusalMutex;
QVariantMap lastRefusal;
} // namespace

void SrvProfileManager::noteRefusal(const QString& reason)
{
    QMutexLocker lock(&refusalMutex);
    if (reason.isEmpty()) {
        lastRefusal.clear();
        return;
    }
    lastRefusal = {{QStringLiteral("reason"), reason},
                   {QStringLiteral("dt"), QDateTime::currentDateTime().toString(Qt::ISODate)}};
}

QVariantMap SrvProfileManager::profileRefusal()
{
    QMutexLocker lock(&refusalMutex);
    return lastRefusal;
}

namespace {

// Runs one prepared upsert per element; a failed row is logged and skipped.
template<typename Record, typename Bind>
void writeRows(QSqlQuery& query, const QVariantList& list, const QString& statement, Bind bind)
{
    query.prepare(statement);
    // One object serves all elements, so setMap() of each record type has to replace what the
    // element before left in it.
    Record record;
    for (const QVariant& element : list) {
        record.setMap(element.toMap());
        // bind has to set each placeholder of the statement: bound values persist between
        // executions, so a forgotten one would repeat the value of the row before.
        bind(record);
        if (!query.exec())
            logStatement(QtWarningMsg, query);
    }
}

// "insert ... on conflict(id) do update": a row clashing on another unique
// key fails (and is skipped) instead of silently deleting the other row.
QString upsert(const QString& table, const QStringList& columns)
{
    // For table t with columns id and name the text is: insert into t (id, name) values (:id,
    // :name) on conflict(id) do update set name = excluded.name. The placeholders take the column
    // names, so the binding code has to use the same spelling. The list needs a column besides id,
    // or the update part is empty.
    QStringList values;
    QStringList updates;
    for (const QString& column : columns) {
        values << QLatin1Char(':') + column;
        if (column != QLatin1String("id"))
            updates << QStringLiteral("%1 = excluded.%1").arg(column);
    }
    return QStringLiteral("insert into %1 (%2) values (%3) on conflict(id) do update set %4")
        .arg(table, columns.join(QStringLiteral(", ")), values.join(QStringLiteral(", ")),
             updates.join(QStringLiteral(", ")));
}

void bindHead(QSqlQuery& query, const BaseCabinetData& record, bool withOptions = true)
{
    query.bindValue(QStringLiteral(":id"), record.id());
    if (withOptions)
        query.bindValue(QStringLiteral(":options"), record.flags());
    query.bindValue(QStringLiteral(":name"), nullableText(record.name()));
}

template<typename Record>
bool writePlain(QSqlDatabase db, const QVariantList& list, const QString& table)
{
    // An empty list changes nothing. The record sections add and update rows and do not delete
    // records missing from the list; a record goes out of service through its option bits.
    if (list.isEmpty())
        return true;
    QSqlQuery query(db);
    writeRows<Record>(query, list, upsert(table, {QStringLiteral("id"), QStringLiteral("options"), QStringLiteral("name")}),
                      [&](const Record& r) { bindHead(query, r); });
    return true;
}

} // namespace

bool SrvProfileManager::saveOfds(const QVariantList& list)
{
    if (list.isEmpty())
        return true;
    QSqlQuery query(db());
    writeRows<OfdData>(query, list,
                       upsert(QStringLiteral("ofds"), {"id", "options", "name", "inn", "shortName", "host", "port",
                                                       "checksUrl"}),
                       [&](const OfdData& r) {
                           bindHead(query, r);
                           query.bindValue(QStringLiteral(":inn"), nullableText(r.inn()));
                           query.bindValue(QStringLiteral(":shortName"), nullableText(r.shortName()));
                           query.bindValue(QStringLiteral(":host"), nullableText(r.host()));
                           query.bindValue(QStringLiteral(":port"), int(r.port()));
                           query.bindValue(QStringLiteral(":checksUrl"), nullableText(r.checksUrl()));
                       });
    return true;
}

bool SrvProfileManager::saveCabintets(const QVariantList& list)
{
    return writePlain<CabinetData>(db(), list, QStringLiteral("cabinets"));
}

bool SrvProfileManager::saveTimezones(const QVariantList& list)
{
    if (list.isEmpty())
        return true;
    QSqlQuery query(db());
    // A missing offset is stored as NULL, not 0: the register then follows
    // the machine's zone instead of running at UTC.
    const auto offset = [](const QVariant& v) {
        // Text that is no number also becomes NULL, while a real 0 stays 0 and 180 stays 180.
        bool ok = false;
        const qint64 minutes = v.toLongLong(&ok);
        return (v.isNull() || !ok) ? QVariant(QVariant::LongLong) : QVariant(minutes);
    };
    writeRows<TimezoneData>(query, list, upsert(QStringLiteral("timezones"), {"id", "name", "deltaUtc", "deltaMsk"}),
                            [&](const TimezoneData& r) {
                                bindHead(query, r, false);
                                query.bindValue(QStringLiteral(":deltaUtc"), offset(r.deltaUtcValue()));
                                query.bindValue(QStringLiteral(":deltaMsk"), offset(r.deltaMskValue()));
                            });
    return true;
}

bool SrvProfileManager::saveJuristicKinds(const QVariantList& list)
{
    return writePlain<JuristicKindData>(db(), list, QStringLiteral("juristicKinds"));
}

// The option bits written here take effect in the access checks: a link to a legal entity with bit
// 1 or 2 set no longer allows its INN, yet still counts as a restriction of its owner.
bool SrvProfileManager::saveJuristics(const QVariantList& list)
{
    if (list.isEmpty())
        return true;
    QSqlQuery query(db());
    writeRows<JuristicData>(query, list,
                            upsert(QStringLiteral("juristics"), {"id", "cabinetId", "kindId", "options", "name", "inn",
                                                                 "phone", "email", "objVersion"}),
                            [&](const JuristicData& r) {
                                bindHead(query, r);
                                query.bindValue(QStringLiteral(":cabinetId"), r.idCabinet());
                                query.bindValue(QStringLiteral(":kindId"), r.idKind());
                                query.bindValue(QStringLiteral(":inn"), nullableText(r.inn()));
                                query.bindValue(QStringLiteral(":phone"), nullableText(r.phone()));
                                query.bindValue(QStringLiteral(":email"), nullableText(r.email()));
                                query.bindValue(QStringLiteral(":objVersion"), r.chId());
                            });
    return true;
}

bool SrvProfileManager::saveCbHwTypes(const QVariantList& list)
{
    return writePlain<CbHwTypeData>(db(), list, QStringLiteral("cbHwTypes"));
}

// Registers are read through an inner join with this table, so a model whose row is missing or
// failed hides the registers that refer to it.
bool SrvProfileManager::saveCbHardware(const QVariantList& list)
{
    if (list.isEmpty())
        return true;
    QSqlQuery query(db());
    writeRows<CbHwData>(query, list,
                        upsert(QStringLiteral("cbHardwares"), {"id", "typeId", "options", "name", "model", "modelName",
                                                               "version"}),
                        [&](const CbHwData& r) {
                            bindHead(query, r);
                            query.bindValue(QStringLiteral(":typeId"), r.idHardwareType());
                            query.bindValue(QStringLiteral(":model"), r.officialModel());
                            query.bindValue(QStringLiteral(":modelName"), nullableText(r.officialName()));
                            query.bindValue(QStringLiteral(":version"), nullableText(r.officialVersion()));
                        });
    return true;
}

// Writes the registers. Zone, closing time and last registration date go in as NULL when they are
// not set, which the reading side turns back into a zone id of 0, an invalid time and an invalid
// date.
bool SrvProfileManager::saveCashboxes(const QVariantList& list)
{
    if (list.isEmpty())
        return true;
    QSqlQuery query(db());
    writeRows<CashboxData>(
        query, list,
        upsert(QStringLiteral("cashboxes"), {"id", "cabinetId", "hardwareId", "options", "serial", "inn", "tzId",
                                             "closeCycleAt", "lastRegDt", "objVersion"}),
        [&](const CashboxData& r) {
            query.bindValue(QStringLiteral(":id"), r.id());
            query.bindValue(QStringLiteral(":cabinetId"), r.idCabinet());
            query.bindValue(QStringLiteral(":hardwareId"), r.hardwareId());
            query.bindValue(QStringLiteral(":options"), r.flags());
            query.bindValue(QStringLiteral(":serial"), r.serialNo());
            query.bindValue(QStringLiteral(":inn"), nullableText(r.inn()));
            query.bindValue(QStringLiteral(":tzId"),
                            r.timezone().id() > 0 ? QVariant(r.timezone().id()) : QVariant(QVariant::LongLong));
            query.bindValue(QStringLiteral(":closeCycleAt"),
                            r.autoCloseCicleAt().isValid() ? QVariant(r.autoCloseCicleAt().toString(QStringLiteral("hhmm")))
                                                           : QVariant(QVariant::String));
            query.bindValue(QStringLiteral(":lastRegDt"), r.lastRegDt().isValid()
                                                              ? QVariant(r.lastRegDt().toString(Qt::ISODate))
                                                              : QVariant(QVariant::String));
            query.bindValue(QStringLiteral(":objVersion"), r.chId());
        });
    return true;
}

// Replaces the relation rows of each owner in the lists. The deletes of all relations run first,
// then the inserts. For owner 5 with [1, 2] and owner 6 with an empty list the rows of both go and
// two are written, which leaves 6 without rows and so unrestricted. Owners that are not in the
// lists keep theirs. False makes saveProfile() roll back, which restores the deleted rows.
bool SrvProfileManager::rewriteRelations(const QList<Relation>& relations)
{
    QSqlQuery query(db());
    for (const Relation& relation : relations) {
        if (relation.lists.isEmpty())
            continue;
        // Owner ids are 64-bit integers written back as decimal text.
        const QString statement = QStringLiteral("delete from %1 where %2 in (%3)")
                                      .arg(relation.table, relation.ownerColumn,
                                           QStringList(relation.lists.keys()).join(QStringLiteral(", ")));
        if (!query.exec(statement)) {
            qCritical().noquote() << "PROFILE REFUSED:" << query.lastError() << statement;
            noteRefusal(QStringLiteral("the access rights in %1 could not be rewritten").arg(relation.table));
            return false;
        }
    }
    // Every listed right must be written: a right left out would leave its
    // owner with fewer rows, or none, which reads as fewer or no limits.
    for (const Relation& relation : relations) {
        query.prepare(QStringLiteral("insert into %1 (%2, %3) values (:%2, :%3)")
                          .arg(relation.table, relation.ownerColumn, relation.otherColumn));
        for (auto it = relation.lists.cbegin(); it != relation.lists.cend(); ++it) {
            // Bound once per owner; the value holds while the inner loop binds the other id and
            // executes.
            query.bindValue(QLatin1Char(':') + relation.ownerColumn, it.key().toLongLong());
            for (const QVariant& element : it.value()) {
                qint64 other = 0;
                const bool converted = toRelationId(element, other);
                if (converted)
                    query.bindValue(QLatin1Char(':') + relation.otherColumn, other);
                // An element that does not convert fails before the query runs, so the message
                // must not take its text from the query's last error in that case.
                if (!converted || !query.exec()) {
                    const QString error = converted ? query.lastError().text() : QStringLiteral("not an id");
                    const QString text = QStringLiteral("the right %1 %2 -> %3 %4 in %5 cannot be written (%6)")
                                             .arg(relation.ownerColumn, it.key(), relation.otherColumn,
                                                  element.toString(), relation.table, error);
                    qCritical().noquote() << "PROFILE REFUSED:" << text;
                    noteRefusal(text);
                    return false;
                }
            }
        }
    }
    return true;
}

// Stores the terminals and then replaces their links to legal entities and registers. The links
// are gathered for all elements before one call of rewriteRelations(), whose result decides
// whether the whole profile stands.
bool SrvProfileManager::saveClients(const QVariantList& list)
{
    if (list.isEmpty())
        return true;
    QList<Relation> relations = {
        {QStringLiteral("idsAllowedJuristic"), QStringLiteral("clientToJuristic"), QStringLiteral("clientId"),
         QStringLiteral("juristicId"), {}},
        {QStringLiteral("idsAllowedKkm"), QStringLiteral("clientToCashbox"), QStringLiteral("clientId"),
         QStringLiteral("cashboxId"), {}},
    };
    QSqlQuery query(db());
    writeRows<ClientsData>(query, list,
                           upsert(QStringLiteral("cbClients"), {"id", "cabinetId", "hardwareId", "options", "serial",
                                                                "hwUid", "objVersion"}),
                           [&](const ClientsData& r) {
                               query.bindValue(QStringLiteral(":id"), r.id());
                               query.bindValue(QStringLiteral(":cabinetId"), r.idCabinet());
                               query.bindValue(QStringLiteral(":hardwareId"), r.idHardware());
                               query.bindValue(QStringLiteral(":options"), r.flags());
                               query.bindValue(QStringLiteral(":serial"), r.serialNo());
                               query.bindValue(QStringLiteral(":hwUid"), nullableText(r.guidHardware()));
                               query.bindValue(QStringLiteral(":objVersion"), r.chId());
                           });
    for (const QVariant& element : list) {
        const QVariantMap map = element.toMap();
        const QString owner = QString::number(ClientsData(map).id());
        // An element without the list key, or with something there that is no list, counts as
        // having an empty list, and its owner's former rows are removed. If an id occurs twice,
        // the later element's lists replace the earlier ones.
        for (Relation& relation : relations)
            relation.lists.insert(owner, asList(map.value(relation.listKey)));
    }
    return rewriteRelations(relations);
}

// Stores the cashiers and replaces their links to legal entities, registers and terminals in the
// way saveClients() does. The phone is what loadCashier() compares the login with, and
// passwordHash has to be 32 lower-case hex digits for sameHash() to accept it.
bool SrvProfileManager::saveCashiers(const QVariantList& list)
{
    if (list.isEmpty())
        return true;
    QList<Relation> relations = {
        {QStringLiteral("idsAllowedJuristic"), QStringLiteral("cashierToJuristic"), QStringLiteral("cashierId"),
         QStringLiteral("juristicId"), {}},
        {QStringLiteral("idsAllowedKkm"), QStringLiteral("cashierToCashbox"), QStringLiteral("cashierId"),
         QStringLiteral("cashboxId"), {}},
        {QStringLiteral("idsAllowedTerminal"), QStringLiteral("cashierToClient"), QStringLiteral("cashierId"),
         QStringLiteral("clientId"), {}},
    };
    QSqlQuery query(db());
    writeRows<CashierData>(query, list,
                           upsert(QStringLiteral("cashiers"), {"id", "cabinetId", "options", "name", "inn", "job",
                                                               "phone", "passwordHash", "objVersion"}),
                           [&](const CashierData& r) {
                               bindHead(query, r);
                               query.bindValue(QStringLiteral(":cabinetId"), r.idCabinet());
                               query.bindValue(QStringLiteral(":inn"), nullableText(r.inn()));
                               query.bindValue(QStringLiteral(":job"), nullableText(r.job()));
                               query.bindValue(QStringLiteral(":phone"), nullableText(r.phone()));
                               query.bindValue(QStringLiteral(":passwordHash"), nullableText(r.passwordHash()));
                               query.bindValue(QStringLiteral(":objVersion"), r.chId());
                           });
    for (const QVariant& element : list) {
        const QVariantMap map = element.toMap();
        const QString owner = QString::number(CashierData(map).id());
        for (Relation& relation : relations)
            relation.lists.insert(owner, asList(map.value(relation.listKey)));
    }
    return rewriteRelations(relations);
}
