// The profiles database: creation and its schema, the checks and repairs
// at start, the script runner and the file modes.

#include "mgr/profilesdbconnector.h"
#include "profilefixture.h"

#include <QtTest>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <sys/stat.h>

using namespace profilefixture;

namespace {
// Gives the permission bits of a path, or -1 when stat fails. No real mode is negative, so a
// missing file fails a comparison instead of matching by chance.
int modeOf(const QString& path)
{
    // The struct keyword is needed: stat is also a function, whose name hides the type.
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask drops the file-type bits that st_mode also carries: a regular file of mode 0100600
    // gives 0600.
    return st.st_mode & 0777;
}
} // namespace

class TestProfilesDb : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before each test function and before each data row, so every case starts
    // with an empty folder and a registered session. The database is left to the tests, as its
    // creation is what they check.
    void init()
    {
        root_.reset(new QTemporaryDir);
        QVERIFY(root_->isValid());
        useRoot(*root_);
        registerServer();
    }
    void cleanup()
    {
        // The current session is static state that outlives the test object's folder. It is put
        // back to a default one so that the next case cannot inherit it.
        mgrapi::AppSession::setCurrentSession(mgrapi::AppSession());
        root_.reset();
    }

    void unregisteredSessionCreatesNothing()
    {
        // Undoes the registration made by init(). Without a registered session no path is given
        // and no file may appear.
        mgrapi::AppSession::setCurrentSession(mgrapi::AppSession());
        QVERIFY(!initProfilesDb());
        QVERIFY(!QFileInfo::exists(dbFile()));
        QVERIFY(ProfilesDbConnector::databasePath().isEmpty());
    }

    void createsDatabaseAsTheCliSeesIt()
    {
        // Leftover companions of a file that is gone are removed first.
        QDir().mkpath(TessavidConfig().profilesPath());
        // A write-ahead log beside a database that does not exist yet. The start must still
        // succeed and end with a clean file in WAL mode.
        QFile stale(dbFile() + QStringLiteral("-wal"));
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write("junk");
        stale.close();
        QVERIFY(initProfilesDb());
        QVERIFY(QFileInfo::exists(dbFile()));
        // The shell prints a line per row and a bar between columns: journal mode wal, auto_vacuum
        // 1 (full), then the single metadata row with id 0, version 1, maxObjVersion 0 and no
        // settings.
        QCOMPARE(sqlite3(dbFile(), "pragma journal_mode; pragma auto_vacuum; select * from profilesmetadata"),
                 QStringLiteral("wal\n1\n0|1|0|"));
        QCOMPARE(modeOf(TessavidConfig().profilesPath()), 0700);
        QCOMPARE(modeOf(dbFile()), 0600);
        {
            // The block keeps this connection open while the modes are read, because SQLite
            // removes -wal and -shm when the last connection closes. The insert makes sure that
            // both exist.
            ProfilesDbConnector writer(brass::BaseSqliteDbConnector::ReadWrite);
            QSqlQuery(writer.database()).exec("insert into cabinets (id, name) values (1, 'a')");
            QCOMPARE(modeOf(dbFile() + "-wal"), 0600);
            QCOMPARE(modeOf(dbFile() + "-shm"), 0600);
        }
        const QString schema = sqlite3(dbFile(), ".schema");
        // The pieces are compared literally, spacing and letter case included, because SQLite
        // keeps the text of a definition as the script wrote it.
        for (const char* name : {"constraint fk_castcl_client_delete foreign key (clientId) references cbClients(id) "
                                 "on update cascade",
                                 "CREATE UNIQUE INDEX idxCashiersUnique", "CREATE TRIGGER oncashboxesupdate",
                                 "CREATE INDEX idxCashierToClientCashier"})
            QVERIFY2(schema.contains(QLatin1String(name)), name);
        // A good file is kept as it is.
        QVERIFY(initProfilesDb());
        // The cabinet inserted above is still there, so the second start has not created the file
        // anew.
        QCOMPARE(sqlite3(dbFile(), "select count(*) from cabinets"), QStringLiteral("1"));
    }

    void schemaMatchesTheTables()
    {
        QVERIFY(initProfilesDb());
        ProfilesDbConnector connector(brass::BaseSqliteDbConnector::ReadOnly);
        QSqlQuery query(connector.database());
        // Each value lists the columns in table order as "name type". The loop lower-cases the
        // types, so the case used in the script does not matter. The inn column of ofds has no
        // declared type, which leaves a blank before the comma.
        const QMap<QString, QString> tables{
            {"profilesmetadata", "id integer,metadataVersion integer,maxObjVersion integer,settings text"},
            {"cabinets", "id integer,options integer,name text"},
            {"timezones", "id integer,name text,deltaMsk integer,deltaUtc integer"},
            {"cashiers", "id integer,cabinetId integer,options integer,name text,inn text,job text,phone text,"
                         "passwordHash text,objVersion integer"},
            {"juristicKinds", "id integer,options integer,name text"},
            {"juristics", "id integer,cabinetId integer,kindId integer,options integer,name text,inn text,phone text,"
                          "email text,objVersion integer"},
            {"cbHwTypes", "id integer,options integer,name text"},
            {"cbHardwares", "id integer,typeId integer,options integer,name text,model integer,modelName text,"
                            "version text"},
            {"cbClients", "id integer,cabinetId integer,hardwareId integer,options integer,serial text,hwUid text,"
                          "objVersion integer"},
            {"cashboxes", "id integer,cabinetId integer,hardwareId integer,options integer,serial text,inn text,"
                          "tzId integer,closeCycleAt text,lastRegDt text,objVersion integer"},
            {"ofds", "id integer,options integer,name text,inn ,shortName text,host text,port integer,checksUrl text"},
            {"clientToJuristic", "id integer,clientId integer,juristicId integer"},
            {"clientToCashbox", "id integer,clientId integer,cashboxId integer"},
            {"cashierToJuristic", "id integer,cashierId integer,juristicId integer"},
            {"cashierToCashbox", "id integer,cashierId integer,cashboxId integer"},
            {"cashierToClient", "id integer,cashierId integer,clientId integer"},
            {"commands", "id text,command text,createDt text,execDt text,params text,receiveDt text,resultCode integer,"
                         "resultIsError integer,resultMsg text,status integer"},
        };
        for (auto it = tables.cbegin(); it != tables.cend(); ++it) {
            QVERIFY(query.exec(QStringLiteral("pragma table_info(%1)").arg(it.key())));
            QStringList columns;
            while (query.next())
                columns << query.value(1).toString() + QLatin1Char(' ') + query.value(2).toString().toLower();
            QCOMPARE(columns.join(QLatin1Char(',')), it.value());
        }
        // The loop above finds missing or changed tables; this count finds extra ones. SQLite's
        // own tables, whose names start with sqlite_, are left out.
        QVERIFY(query.exec("select count(*) from sqlite_master where type = 'table' and name not like 'sqlite_%'"));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), tables.size());
        // Named foreign keys: two per referencing column, 18 columns.
        QVERIFY(query.exec("select group_concat(sql, ' ') from sqlite_master where type = 'table'"));
        QVERIFY(query.next());
        // 18 referencing columns with two constraints each make 36. The search minds letter case,
        // so a constraint written in capitals would not be counted.
        QCOMPARE(query.value(0).toString().count(QStringLiteral("constraint fk_")), 36);
        // The name filter also leaves out the sqlite_autoindex entries that SQLite makes for
        // primary and unique keys.
        QVERIFY(query.exec("select name from sqlite_master where type = 'index' and name not like 'sqlite_%' order by name"));
        QStringList indexes;
        while (query.next())
            indexes << query.value(0).toString();
        QStringList expected{"command_result", "command_status", "idxCashierToCashboxCashier",
                             "idxCashierToClientCashier", "idxCashierToJuristicCashier", "idxCashiersInn",
                             "idxCashiersPassword", "idxCashiersPhone", "idxCashiersUnique", "idxCashboxesInn",
                             "idxCashboxesSerial", "idxCbClientsSerial", "idxCbHardwaresModel",
                             "idxClientToCashboxClient", "idxClientToJuristicClient", "idxJuristicsInn", "idxOfdsInn"};
        // Both lists are sorted by the same Qt rule, so a difference between SQLite's ordering and
        // Qt's cannot fail the test.
        expected.sort();
        indexes.sort();
        QCOMPARE(indexes, expected);
        QVERIFY(query.exec("select count(*) from sqlite_master where type = 'trigger'"));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), 11);
    }

    void triggers()
    {
        QVERIFY(initProfilesDb());
        const QString f = dbFile();
        // The metadata table holds a single row. This tries a second one with a free id, and the
        // count that follows shows it was refused.
        QVERIFY(sqlite3(f, "insert into profilesmetadata (id, metadataVersion) values (1, 1)").isEmpty());
        QCOMPARE(sqlite3(f, "select count(*) from profilesmetadata"), QStringLiteral("1"));
        // Neither statement may take effect: the row stays and its id is still 0.
        sqlite3(f, "update profilesmetadata set id = 4; delete from profilesmetadata");
        QCOMPARE(sqlite3(f, "select id from profilesmetadata"), QStringLiteral("0"));
        ProfilesDbConnector connector(brass::BaseSqliteDbConnector::ReadWrite);
        QSqlQuery q(connector.database());
        // The same refusals again, now through the connector, where the text raised by each
        // trigger can be read.
        QVERIFY(!q.exec("delete from profilesmetadata"));
        QVERIFY(q.lastError().text().contains("Deleting error! Re-register the terminal!"));
        QVERIFY(!q.exec("update profilesmetadata set id = 3"));
        QVERIFY(q.lastError().text().contains("Updating error! Re-register the terminal!"));
        QVERIFY(!q.exec("insert into profilesmetadata (metadataVersion) values (1)"));
        QVERIFY(q.lastError().text().contains("single record!"));
        // Changing the id is refused, other columns may change. The value 10 is the starting point
        // for the steps below.
        QVERIFY(q.exec("update profilesmetadata set maxObjVersion = 10"));
        QVERIFY(q.exec("insert into cabinets (id) values (1)"));
        // The triggers keep maxObjVersion at the highest objVersion seen. From 10, an insert with
        // 15 raises it to 15, one with 12 leaves it, and the update to 20 raises it again.
        QVERIFY(q.exec("insert into cashiers (id, cabinetId, name, phone, passwordHash, objVersion) "
                       "values (1, 1, 'a', '1', 'h', 15)"));
        QCOMPARE(sqlite3(f, "select maxObjVersion from profilesmetadata"), QStringLiteral("15"));
        QVERIFY(q.exec("insert into cashiers (id, cabinetId, name, phone, passwordHash, objVersion) "
                       "values (2, 1, 'b', '2', 'h', 12)"));
        QCOMPARE(sqlite3(f, "select maxObjVersion from profilesmetadata"), QStringLiteral("15"));
        QVERIFY(q.exec("update cashiers set objVersion = 20 where id = 2"));
        QCOMPARE(sqlite3(f, "select maxObjVersion from profilesmetadata"), QStringLiteral("20"));
        // Unique keys: phone and hash together, the legal entity's INN.
        QVERIFY(!q.exec("insert into cashiers (id, cabinetId, name, phone, passwordHash) values (3, 1, 'c', '1', 'h')"));
        QVERIFY(q.exec("insert into juristicKinds (id) values (1)"));
        QVERIFY(q.exec("insert into juristics (id, cabinetId, kindId, name, inn, email) values (1, 1, 1, 'j', '77', 'e')"));
        QVERIFY(!q.exec("insert into juristics (id, cabinetId, kindId, name, inn, email) values (2, 1, 1, 'k', '77', 'e')"));
        // Foreign keys are on for every connection.
        QVERIFY(!q.exec("insert into cashiers (id, cabinetId, name) values (9, 99, 'x')"));
    }

    void repairs_data()
    {
        // The column holds SQL to run on the file, except for the words "garbage" and "empty",
        // which repairs() handles by overwriting the file.
        QTest::addColumn<QString>("damage");
        QTest::newRow("version 0") << "update profilesmetadata set metadataVersion = 0";
        QTest::newRow("no metadata table") << "drop table profilesmetadata";
        // The trigger goes first, because it would refuse the delete.
        QTest::newRow("no metadata row") << "drop trigger onprofilesmetadatadelete; delete from profilesmetadata";
        // Rewrites the stored definition of the index without rebuilding it. Its entries still
        // hold the inn '1' while the definition now names job, which is '2', so the file opens
        // normally and only a check of index against table shows the damage.
        QTest::newRow("index out of step") << "insert into cabinets (id) values (1); insert into cashiers (id, cabinetId, "
                                              "name, inn, job) values (1, 1, 'a', '1', '2'); pragma writable_schema = 1; "
                                              "update sqlite_master set sql = 'CREATE INDEX idxCashiersInn ON cashiers "
                                              "(job)' where name = 'idxCashiersInn'";
        QTest::newRow("garbage") << "garbage";
        QTest::newRow("empty file") << "empty";
    }

    void repairs()
    {
        QFETCH(QString, damage);
        QVERIFY(initProfilesDb());
        const QString f = dbFile();
        // A marker row: its absence at the end shows that the damaged file was replaced and not
        // patched.
        sqlite3(f, "insert into cabinets (id, name) values (5, 'kept?')");
        // The damage happens while the server does not hold the file.
        ProfilesDbConnector::fileReplaced();
        if (damage == QLatin1String("garbage") || damage == QLatin1String("empty")) {
            // A log left beside the overwritten file could be replayed over it and bring back the
            // old pages.
            for (const QString& companion : {f + "-wal", f + "-shm"})
                QFile::remove(companion);
            QFile file(f);
            // Truncating is the whole of the "empty" case. SQLite takes a file of zero length for
            // a valid database without tables, so it opens without error.
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            if (damage == QLatin1String("garbage"))
                file.write(QByteArray(8192, 'x'));
        } else {
            sqlite3(f, damage);
        }
        QVERIFY(initProfilesDb());
        // In every row the outcome is the same: a sound file, the metadata of a new database and
        // no cabinets.
        QCOMPARE(sqlite3(f, "pragma integrity_check; select * from profilesmetadata; select count(*) from cabinets"),
                 QStringLiteral("ok\n0|1|0|\n0"));
    }

    // A file a newer program wrote is kept byte for byte with its cashiers,
    // never removed nor replaced; it is named with both versions.
    void keepsANewerFile()
    {
        QVERIFY(initProfilesDb());
        const QString f = dbFile();
        // The checkpoint moves the log's contents into the main file, so the byte comparison
        // covers the new cabinet and the raised version.
        sqlite3(f, "insert into cabinets (id, name) values (5, 'kept'); update profilesmetadata set metadataVersion = 2; "
                   "pragma wal_checkpoint(TRUNCATE)");
        ProfilesDbConnector::fileReplaced();
        QFile file(f);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();
        // An expected message that does not arrive fails the test, so these two lines also check
        // that the refusal is reported.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("is of version 2, newer than version 1 of this"));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("Profiles database: the database .* newer"));
        QVERIFY(!initProfilesDb());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Comparing bytes rather than rows also catches a rewrite that leaves the data equal.
        QCOMPARE(file.readAll(), before);
    }

    // A file SQLite cannot read for now (here its write-ahead log cannot be
    // opened) is no damage: it stays, with its rows, for the next start.
    void keepsAnUnreadableFile()
    {
        QVERIFY(initProfilesDb());
        const QString f = dbFile();
        // After the checkpoint the row is in the main file, so removing the log below loses
        // nothing.
        sqlite3(f, "insert into cabinets (id, name) values (5, 'kept'); pragma wal_checkpoint(TRUNCATE)");
        ProfilesDbConnector::fileReplaced();
        QFile::remove(f + "-wal");
        // A folder under the log's name keeps SQLite from opening or creating the log, while the
        // database file itself stays intact.
        QVERIFY(QDir().mkdir(f + "-wal"));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("Profiles database .* cannot be read: it is kept"));
        QVERIFY(!initProfilesDb());
        QVERIFY(QDir(f + "-wal").removeRecursively());
        // With the obstacle gone the same file is taken up again, and the cabinet shows that it
        // was not created anew.
        QVERIFY(initProfilesDb());
        QCOMPARE(sqlite3(f, "select name from cabinets where id = 5"), QStringLiteral("kept"));
    }

    void aFolderInPlaceFails()
    {
        // Makes a folder under the name of the database file itself. The start must report
        // failure.
        QVERIFY(QDir().mkpath(dbFile()));
        QVERIFY(!initProfilesDb());
    }

    void scriptRunner()
    {
        const QString file = root_->filePath("script.db");
        // A named connection, apart from the ones the connector opens. It is opened without
        // options, so what it shows later was set by the initializer.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "script");
        db.setDatabaseName(file);
        QVERIFY(db.open());
        {
            // The block ends the life of the query before the connection is closed and removed.
            ProfilesDbInitializer initializer;
            // A piece of six characters or fewer is skipped; the piece after a
            // trigger's third semicolon runs as the statement behind it.
            const QString good = "create table a (x);;\n"
                                 "create trigger t after insert on a begin insert into b values (new.x); end;;;\n"
                                 "create table b (y);;\n;\n;;\n";
            // The trigger names table b before b exists. SQLite looks up the tables of a trigger's
            // body when it fires, so the order is valid; the 4 inserted into a then has to turn up
            // in b.
            QVERIFY(initializer.applyScript(&db, good));
            QSqlQuery q(db);
            QVERIFY(q.exec("insert into a values (4)"));
            QVERIFY(q.exec("select y from b") && q.next());
            QCOMPARE(q.value(0).toInt(), 4);
            // A failing piece leaves nothing of the script behind.
            QVERIFY(!initializer.applyScript(&db, "create table c (x);;\ncreate tabel d (y);;\n"));
            QVERIFY(!db.tables().contains("c"));
            QVERIFY(q.exec("pragma foreign_keys") && q.next());
            QCOMPARE(q.value(0).toInt(), 1);
            QVERIFY(initializer.getScript(root_->filePath("missing.sql")).isEmpty());
            // A missing script reads as empty text, and creating a database from it must fail
            // rather than succeed with no tables.
            QVERIFY(!initializer.createDatabase(&db, root_->filePath("missing.sql")));
            // No upgrade script ships: nothing to apply.
            QVERIFY(initializer.updateDatabase(&db, 1));
        }
        db.close();
        // The handle has to let go of the connection first; otherwise Qt warns that it is still in
        // use.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("script");
    }

private:
    std::unique_ptr<QTemporaryDir> root_;
};

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestProfilesDb)
#include "tst_profilesdb.moc"
