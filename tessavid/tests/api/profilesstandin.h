/*
 * Answers the cashier, terminal, cashbox and INN checks from a SQLite file that create() must have
 * filled beforehand, as the checks themselves open it read-only. A handle is light: it borrows a
 * connection shared by the handles of the same thread and path, and each check takes its
 * statements from that connection's cache by their SQL text. Control usually runs from
 * loadCashier, whose CashierData feeds the other checks, through the terminal check, whose
 * clientId the cashbox and INN checks need. A failed query in a relation test counts as a refusal,
 * not as an absence of restrictions.
 */
#pragma once

// A profiles store for the API tests and benchmark: the tables of the
// profiles database that the cashier checks read, in a SQLite file, and the
// four checks with the profile store's statements and relation rules (a
// cashier or terminal with no row in a relation table is unrestricted for
// that kind of object).

#include "api/apilinks.h"

#include <QHash>
#include <QAtomicInt>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QThread>
#include <QThreadStorage>
#include <QCoreApplication>
#include <QVariant>

#include <map>
#include <memory>
#include <set>

// A handle must be used on the thread that constructed it, since a Qt SQL connection belongs to
// the thread that made it and the statement cache has no lock. The only state of its own is the
// outcome of the last login.
class ProfilesStandIn : public CashierProfiles
{
public:
    // One read-only connection per thread and database file, opened by the
    // thread's first handle and kept, with its prepared statements, until
    // the thread ends (as the profiles store's connector keeps one per
    // thread).
    explicit ProfilesStandIn(const QString &path)
    {
        // QThreadStorage, not thread_local: its data goes when the QThread
        // finishes, before a wait() on the thread returns, so a pool joined
        // before the program ends leaves no connection to close after the
        // connection registry is gone.
        static QThreadStorage<ConnectionMap *> connections;
        // The storage owns the map set here and deletes it at the thread's end, which in turn
        // destroys the connections in it.
        if (!connections.hasLocalData())
            connections.setLocalData(new ConnectionMap);
        // A new path yields an empty slot, filled just below; a known path yields the open
        // connection. Further paths can be added without moving the Connection objects, so
        // pointers held by earlier handles stay valid.
        std::unique_ptr<Connection> &slot = (*connections.localData())[path];
        if (!slot)
            slot = std::make_unique<Connection>(path);
        connection = slot.get();
    }

    // Nothing is closed here: the connection belongs to the thread's map and serves the next
    // handle with its statements already prepared.
    ~ProfilesStandIn() override = default;

    // Creates the tables in a new database file; false on any failure.
    static bool create(const QString &path, const QStringList &inserts)
    {
        bool ok = true;
        // The inner block ends before removeDatabase on purpose: the database and query objects
        // must be gone by then, or Qt warns that the connection is still in use.
        const QString connection = QStringLiteral("profiles-create");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(path);
            ok = db.open();
            // An existing file passes the schema unharmed, but rows inserted with fixed ids would
            // then collide with their primary keys, so callers that insert such rows need a fresh
            // file.
            const QStringList schema{
                "create table if not exists cabinets (id integer primary key, options integer, name text)",
                "create table if not exists cashiers (id integer primary key, cabinetId integer not null, options "
                "integer, name text not null, inn text, job text, phone text, passwordHash text, objVersion integer "
                "not null default 0)",
                "create table if not exists juristics (id integer primary key, cabinetId integer not null, kindId "
                "integer not null default 1, options integer, name text not null default '', inn text not null, "
                "phone text, email text not null default '', objVersion integer not null default 0)",
                "create table if not exists cbHwTypes (id integer primary key, options integer, name text)",
                "create table if not exists cbHardwares (id integer primary key, typeId integer not null default 1, "
                "options integer default 0, name text, model integer, modelName text, version text)",
                "create table if not exists cbClients (id integer primary key, cabinetId integer not null, "
                "hardwareId integer not null default 1, options integer, serial text not null, hwUid text, "
                "objVersion integer not null default 0)",
                "create table if not exists cashboxes (id integer primary key, cabinetId integer not null, "
                "hardwareId integer not null, options integer default 0, serial text not null, inn text, tzId "
                "integer, objVersion integer not null default 0, closeCycleAt text, lastRegDt text)",
                "create table if not exists clientToJuristic (id integer primary key, clientId integer, juristicId "
                "integer)",
                "create table if not exists clientToCashbox (id integer primary key, clientId integer, cashboxId "
                "integer)",
                "create table if not exists cashierToJuristic (id integer primary key, cashierId integer, "
                "juristicId integer)",
                "create table if not exists cashierToCashbox (id integer primary key, cashierId integer, cashboxId "
                "integer)",
                "create table if not exists cashierToClient (id integer primary key, cashierId integer, clientId "
                "integer)"};
            // The tables come first because the inserts depend on them. After a failed open or
            // statement the loop only runs out without executing more. There is no surrounding
            // transaction, so statements that succeeded before a failure stay in the file.
            for (const QString &statement : schema + inserts) {
                QSqlQuery query(db);
                if (ok && !query.exec(statement)) {
                    qWarning() << "profiles stand-in:" << statement << query.lastError().text();
                    ok = false;
                }
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
        return ok;
    }

    // Loads the cashier whose phone and password hash both match. Bit 1 of options excludes a row:
    // options 2 gives 2 & 1 = 0 and is loaded, options 1 gives 1 and is not. Thus a cashier with
    // options 2 succeeds here, and the caller must look at the flags. A NULL in options excludes
    // the row too, as the comparison is then not true.
    bool loadCashier(const QString &login, const QString &passwordHash, CashierData &cashier) override
    {
        cashier.clear();
        QSqlQuery q = prepare("select id, cabinetId, options, name, inn, job, phone, passwordHash, objVersion from "
                              "cashiers where phone=:login and passwordHash = :psw and (options & :flag) = 0");
        q.bindValue(":login", login);
        q.bindValue(":psw", passwordHash);
        q.bindValue(":flag", 1);
        // Cleared first, so that a handle used for several logins never reports the previous one;
        // it also stays false when the second query fails.
        known = false;
        if (!q.exec() || !q.next()) {
            // As the profiles store tells: the login is a (not deleted)
            // cashier's, only the password was wrong.
            QSqlQuery phone = prepare("select id from cashiers where phone=:login and (options & :flag) = 0");
            phone.bindValue(":login", login);
            phone.bindValue(":flag", 1);
            known = phone.exec() && phone.next();
            return false;
        }
        known = true;
        cashier.setIdCabinet(q.value(1).toLongLong());
        cashier.setId(q.value(0).toLongLong());
        cashier.setFlags(q.value(2).toLongLong());
        cashier.setName(q.value(3).toString());
        cashier.setInn(q.value(4).toString());
        cashier.setJob(q.value(5).toString());
        cashier.setPhone(q.value(6).toString());
        cashier.setPasswordHash(q.value(7).toString());
        cashier.setChId(q.value(8).toLongLong());
        return cashier.id() > 0;
    }

    // Meaningful only after loadCashier on this same handle; it lets a caller tell a wrong
    // password from an unknown login.
    bool loginKnown() const override { return known; }

    // A true result does not promise a terminal id: an unrestricted cashier passes with an unknown
    // serial too, and clientId stays -1. checkCashierCashbox refuses such an id later.
    bool checkCashierClient(const CashierData &cashier, const QString &serial, qint64 &clientId) override
    {
        clientId = -1;
        if (serial.isEmpty())
            return false;
        QSqlQuery own = prepare("select cl.id from cashierToClient cc inner join cbClients cl on cc.clientId = "
                                "cl.id where cc.cashierId = :cashier and cl.serial = :client");
        own.bindValue(":cashier", cashier.id());
        own.bindValue(":client", serial.trimmed());
        if (!own.exec())
            return false;
        // A relation row for exactly this terminal settles the check, so the restriction count is
        // needed only when there is none.
        if (own.next()) {
            clientId = own.value(0).toLongLong();
            return true;
        }
        qint64 restricted = 0;
        // Any row at this point names some other terminal, so the cashier is restricted and
        // refused. A failed count refuses as well.
        if (!count("select count(id) from cashierToClient where cashierId = :a", cashier.id(), 0, restricted)
            || restricted != 0)
            return false;
        QSqlQuery any = prepare("select id from cbClients where serial = :client");
        any.bindValue(":client", serial.trimmed());
        if (any.exec() && any.next())
            clientId = any.value(0).toLongLong();
        return true;
    }

    // The cashier's and the terminal's restrictions are tested separately and both must permit the
    // cashbox. inn is filled once the cashbox is found, before those tests, so it may be set
    // although the result is false.
    bool checkCashierCashbox(const CashierData &cashier, const QString &model, const QString &serial,
                             qint64 clientId, QString &inn) override
    {
        inn.clear();
        if (model.isEmpty() || serial.isEmpty() || clientId <= 0)
            return false;
        // The model arrives as text while the column is an integer; SQLite converts it for the
        // comparison, so "5" matches 5. Its table names ignore case, so cbhardwares is the
        // cbHardwares table.
        QSqlQuery box = prepare("select cb.id, cb.inn from cashboxes cb inner join cbhardwares hw on cb.hardwareId "
                                "= hw.id where cb.serial = :serial and hw.model = :model");
        box.bindValue(":serial", serial);
        box.bindValue(":model", model);
        if (!box.exec() || !box.next())
            return false;
        const qint64 boxId = box.value(0).toLongLong();
        inn = box.value(1).toString().trimmed();
        return allowed("select 1 from cashierToCashbox where cashierId = :a and cashboxId = :b",
                       "select count(id) from cashierToCashbox where cashierId = :a", cashier.id(), boxId)
            && allowed("select 1 from clientToCashbox where clientId = :a and cashboxId = :b",
                       "select count(id) from clientToCashbox where clientId = :a", clientId, boxId);
    }

    // Lists the cashboxes open to this cashier and terminal together, after both have passed the
    // relation rule for the juristic with this INN. The list is usable only when the result is
    // true.
    bool checkCashierInn(const CashierData &cashier, const QString &inn, qint64 clientId,
                         QList<ApiCashbox> &cashboxes) override
    {
        cashboxes.clear();
        const QString t = inn.trimmed();
        if (inn.isEmpty())
            return false;
        QSqlQuery j = prepare("select id from juristics where inn = :inn");
        j.bindValue(":inn", t);
        if (!j.exec() || !j.next())
            return false;
        const qint64 juristic = j.value(0).toLongLong();
        if (!allowed("select 1 from cashierToJuristic where cashierId = :a and juristicId = :b",
                     "select count(id) from cashierToJuristic where cashierId = :a", cashier.id(), juristic)
            || !allowed("select 1 from clientToJuristic where clientId = :a and juristicId = :b",
                        "select count(id) from clientToJuristic where clientId = :a", clientId, juristic))
            return false;
        // The set removes duplicates, which repeated relation rows would produce in the join
        // below.
        std::set<qint64> ids;
        QSqlQuery shared = prepare("select cc.cashboxId from cashierToCashbox cc inner join clientToCashbox clc on "
                                   "cc.cashboxId = clc.cashboxId where cc.cashierId = :a and clc.clientId = :b");
        shared.bindValue(":a", cashier.id());
        shared.bindValue(":b", clientId);
        if (!shared.exec())
            return false;
        while (shared.next())
            ids.insert(shared.value(0).toLongLong());
        // No common cashbox means either that neither side is restricted or that their grants do
        // not meet. Only the first case goes on to the cashboxes of the INN: with two rows for the
        // cashier and none for the terminal, a is 2 and the check refuses.
        if (ids.empty()) {
            qint64 a = 0;
            qint64 b = 0;
            if (!count("select count(id) from cashierToCashbox where cashierId = :a", cashier.id(), 0, a) || a > 0
                || !count("select count(id) from clientToCashbox where clientId = :a", clientId, 0, b) || b > 0)
                return false;
            QSqlQuery all = prepare("select id from cashboxes where inn = :inn");
            all.bindValue(":inn", t);
            if (!all.exec())
                return false;
            while (all.next())
                ids.insert(all.value(0).toLongLong());
        }
        QStringList list;
        for (qint64 id : ids)
            list << QString::number(id);
        // A placeholder cannot stand for a whole list, so the ids go into the text; they are
        // integers, so no quoting is needed. Each different set of ids makes a statement, and a
        // cache entry, of its own. An empty list is valid in SQLite and matches nothing. Rows with
        // either of the two low option bits set are left out.
        QSqlQuery rows = prepare(QStringLiteral("select c.cabinetId, c.serial, c.inn, h.model from cashboxes c inner "
                                                "join cbHardwares h on c.hardwareId = h.id where c.id in (%1) and "
                                                "(c.options & 3) = 0 and (h.options & 3) = 0 order by c.id")
                                     .arg(list.join(QLatin1Char(','))));
        if (!rows.exec())
            return false;
        while (rows.next()) {
            ApiCashbox box;
            box.idCabinet = rows.value(0).toLongLong();
            box.serialNo = rows.value(1).toString();
            box.inn = rows.value(2).toString();
            box.officialModel = rows.value(3).toInt();
            cashboxes.append(box);
        }
        // Permitted relations are not enough: if the option bits filter out every cashbox, the
        // check fails.
        return !cashboxes.isEmpty();
    }

private:
    struct Connection
    {
        explicit Connection(const QString &path)
        {
            // Qt's connection names are shared by the whole process, so threads opening
            // connections at the same moment need distinct ones. The counter orders no other data,
            // hence the relaxed increment.
            static QAtomicInt counter(0);
            name = QStringLiteral("profiles-standin-%1").arg(counter.fetchAndAddRelaxed(1));
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(path);
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=10000"));
            db.open();
        }

        ~Connection()
        {
            // The cached queries hold on to the connection and must go before it is removed.
            statements.clear();
            // The main thread's connections go after the application object,
            // and with it the connection registry.
            if (!QCoreApplication::instance())
                return;
            QSqlDatabase::database(name, false).close();
            QSqlDatabase::removeDatabase(name);
        }

        QString name;
        QHash<QString, QSqlQuery> statements;
    };

    using ConnectionMap = std::map<QString, std::unique_ptr<Connection>>;

    // Statements are prepared once per connection.
    QSqlQuery prepare(const QString &statement)
    {
        // Copies of a QSqlQuery share one result, so the caller's copy and the cached one are the
        // same cursor. Asking for the same text again ends the earlier reading; a caller must
        // therefore not do so while it still steps through rows.
        const auto it = connection->statements.find(statement);
        if (it != connection->statements.end()) {
            // Releases the previous rows but keeps the statement prepared. Old bound values
            // remain, so callers bind every placeholder anew.
            it->finish();
            return *it;
        }
        QSqlQuery query(QSqlDatabase::database(connection->name, false));
        query.prepare(statement);
        connection->statements.insert(statement, query);
        return query;
    }

    // out is written only on success; a false result must not be read as a count of zero.
    bool count(const char *statement, qint64 a, qint64 b, qint64 &out)
    {
        QSqlQuery q = prepare(QString::fromLatin1(statement));
        q.bindValue(":a", a);
        if (QString::fromLatin1(statement).contains(QLatin1String(":b")))
            q.bindValue(":b", b);
        if (!q.exec() || !q.next())
            return false;
        out = q.value(0).toLongLong();
        return true;
    }

    // The relation rule: a granting row, or no row at all for the subject.
    bool allowed(const char *grant, const char *restricted, qint64 subject, qint64 object)
    {
        // For example, if terminal 1 has a single row, for cashbox 2, then cashbox 2 is granted
        // here; cashbox 1 finds no grant, the count gives 1 and it is refused. A terminal without
        // rows counts 0 and is allowed.
        QSqlQuery q = prepare(QString::fromLatin1(grant));
        q.bindValue(":a", subject);
        q.bindValue(":b", object);
        if (!q.exec())
            return false;
        if (q.next())
            return true;
        qint64 rows = 0;
        return count(restricted, subject, 0, rows) && rows == 0;
    }

    // Borrowed from the thread's map, so a handle must not outlive its thread.
    Connection *connection = nullptr;
    bool known = false;
};
