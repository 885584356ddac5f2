#include "sqlite/basesqlitedbconnector.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QMutex>
#include <QProcess>
#include <QScopedPointer>
#include <QSemaphore>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <map>

using brass::BaseSqliteDbConnector;

// Longest wait for one step of another thread or process; far above what a
// step takes on a loaded machine, far below the test's own time-out.
constexpr int kStepTimeoutMs = 60000;

Q_DECLARE_METATYPE(BaseSqliteDbConnector::EDbVersionState)

namespace {

// A database of the kind the server keeps: its schema version sits in the
// column metadataVersion of its metadata table; upgrade steps are SQL texts
// per target version.
class TestDbConnector : public BaseSqliteDbConnector
{
public:
    // Like the connector classes of the server, each database name and mode
    // has its own use count storage.
    TestDbConnector(const QString &name, const QString &file, ConnectionMode mode = ReadWrite)
        : BaseSqliteDbConnector(name, mode, counter(name, mode)), m_file(file)
    {
    }

    QString path() const override { return m_file; }
    QString connectionName() const override { return objectName(); }
    QString password() const override { return m_password; }
    qint32 requiredVersion() const override { return m_required; }

    bool getMetaData(qint32 &version, EMetadataState &state) override
    {
        version = 0;
        if (!database().isOpen()) {
            state = MetadataNotOpen;
            return false;
        }
        QSqlQuery query(database());
        if (!query.exec(QStringLiteral("select metadataVersion from testmetadata")) || !query.next()) {
            state = MetadataQueryFailed;
            return false;
        }
        version = query.value(0).toInt();
        return true;
    }

    bool upgrade(qint32 storedVersion) override
    {
        for (qint32 v = storedVersion + 1; v <= m_required; ++v) {
            QSqlQuery query(database());
            if (!query.exec(m_steps.value(v)))
                return false;
            appliedSteps << v;
        }
        return true;
    }

    bool resetTables(const QStringList &tables) { return resetDbTables(tables); }
    static int useCount(const QString &name, ConnectionMode mode)
    {
        QThreadStorage<int> *storage = counter(name, mode);
        return storage->hasLocalData() ? storage->localData() : -1;
    }

    qint32 m_required = 1;
    QString m_password;
    QMap<qint32, QString> m_steps;
    QList<qint32> appliedSteps;

private:
    static QThreadStorage<int> *counter(const QString &name, ConnectionMode mode)
    {
        static QMutex mutex;
        // Owned by the map, whose nodes never move.
        static std::map<QString, QThreadStorage<int>> counters;
        QMutexLocker lock(&mutex);
        return &counters[name + QString::number(mode)];
    }

    QString m_file;
};

// Releases a connector however the test function ends.
struct Released {
    BaseSqliteDbConnector &db;
    ~Released() { db.release(); }
};

// The sqlite3 tool in batch mode, reading no personal start-up file (a
// ~/.sqliterc could change its locking or its output).
QStringList sqlite3Arguments(const QString &file)
{
    return {QStringLiteral("-batch"), QStringLiteral("-init"), QStringLiteral("/dev/null"), file};
}

// Builds a database with the sqlite3 command-line tool, an independent writer.
bool runSqlite3(const QString &file, const QString &script)
{
    QProcess process;
    process.start(QStringLiteral("sqlite3"), sqlite3Arguments(file));
    if (!process.waitForStarted(kStepTimeoutMs))
        return false;
    process.write(script.toUtf8());
    process.closeWriteChannel();
    return process.waitForFinished(kStepTimeoutMs) && process.exitCode() == 0
           && process.readAllStandardError().isEmpty();
}

// An empty database made as the programs make theirs (a read-write
// connector opens only a file that exists).
bool made(const QString &path)
{
    QString error;
    return BaseSqliteDbConnector::createWhole(path, [](QSqlDatabase &) { return true; }, error);
}

QString metadataScript(int version)
{
    return QStringLiteral("create table testmetadata (metadataVersion integer);"
                          "insert into testmetadata values (%1);")
        .arg(version);
}

} // namespace

class TestSqlite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void checkVersion_data();
    void checkVersion();
    void upgradeSteps();
    void lockedByAnotherProcess();
    void useCountPairsInitAndRelease();
    void readOnlyConnection();
    void foreignKeysAndOwnerOnlyFile();
    void vacuum();
    void resetDb();
    void clearAllConnectionsKeepsOtherThreads();
    void createWhole();

private:
    QString file(const QString &name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

void TestSqlite::initTestCase()
{
    QVERIFY(m_dir.isValid());
    qputenv("ALLUSERSPROFILE", m_dir.path().toUtf8());
    QVERIFY2(runSqlite3(file("probe.db"), QStringLiteral("select 1;")), "sqlite3 tool is needed");
}

void TestSqlite::checkVersion_data()
{
    QTest::addColumn<QString>("setup"); // sqlite3 script, or "missing", "empty", "garbage", "nopath"
    QTest::addColumn<int>("form");      // -1: without update flag, 0/1: update flag
    QTest::addColumn<BaseSqliteDbConnector::EDbVersionState>("state");
    QTest::addColumn<QString>("error");

    const QString keep = QStringLiteral("untouched");
    const QString checking = QStringLiteral("Database checking error. Try restart the application");
    // Filled in with the file's path: it names the file and both versions.
    const QString newer = QStringLiteral("the database %1 is of version 2, newer than version 1 of this program: a "
                                         "newer program wrote it, and it is kept as it is");
    const QString empty = QStringLiteral("Database name is empty");
    const QString foreign = QStringLiteral("create table other (a integer); insert into other values (1);");
    using S = BaseSqliteDbConnector;

    for (int form : {-1, 0, 1}) {
        const QByteArray f = QByteArray::number(form);
        QTest::newRow("missing " + f) << "missing" << form << S::DbMissingOrEmpty << keep;
        QTest::newRow("zero bytes " + f) << "empty" << form << S::DbMissingOrEmpty << keep;
        QTest::newRow("current " + f) << metadataScript(1) << form << S::DbVersionOk << keep;
        QTest::newRow("newer " + f) << metadataScript(2) << form << S::DbVersionNewer << newer;
        QTest::newRow("foreign " + f) << foreign << form << S::DbVersionError << checking;
        QTest::newRow("corrupt " + f) << "garbage" << form << S::DbVersionError << checking;
        QTest::newRow("no path " + f) << "nopath" << form << S::DbVersionError << empty;
    }
    QTest::newRow("older no flag") << metadataScript(0) << -1 << S::DbVersionOlder
                                   << QStringLiteral("The database is too old.");
    QTest::newRow("older flag false") << metadataScript(0) << 0 << S::DbVersionError << checking;
}

void TestSqlite::checkVersion()
{
    QFETCH(QString, setup);
    QFETCH(int, form);
    QFETCH(BaseSqliteDbConnector::EDbVersionState, state);
    QFETCH(QString, error);

    const QString path = file(QStringLiteral("check-%1.db").arg(QTest::currentDataTag()));
    QFile::remove(path);
    if (setup == QLatin1String("empty")) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else if (setup == QLatin1String("garbage")) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("This is a ledger export, not a database.\n").repeated(200));
    } else if (setup != QLatin1String("missing") && setup != QLatin1String("nopath")) {
        QVERIFY(runSqlite3(path, setup));
    }

    const QByteArray before = [&path] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    TestDbConnector db(QStringLiteral("CheckDb-"), setup == QLatin1String("nopath") ? QString() : path);
    db.init();
    Released guard{db};
    qint32 version = -1;
    // A text the check leaves alone stays; one it fills is filled only when empty.
    QString text = error == QLatin1String("untouched") ? error : QString();
    const BaseSqliteDbConnector::EDbVersionState result =
        form < 0 ? db.checkVersion(version, text) : db.checkVersion(version, text, form == 1);
    QCOMPARE(result, state);
    if (state == BaseSqliteDbConnector::DbVersionNewer) {
        error = error.arg(QFileInfo(path).absoluteFilePath());
        // A newer program's file is never changed, also when asked to update,
        // and every program asking later learns of it.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
        QVERIFY(BaseSqliteDbConnector::newerFiles().contains(error));
    }
    QCOMPARE(text, error);
    if (state == BaseSqliteDbConnector::DbVersionOk)
        QCOMPARE(version, 1);
    // Checking never creates a database where there was none.
    if (setup == QLatin1String("missing"))
        QVERIFY(QFileInfo(path).size() == 0);
}

void TestSqlite::upgradeSteps()
{
    struct Case {
        int stored;
        int required;
        QMap<qint32, QString> steps;
        BaseSqliteDbConnector::EDbVersionState state;
        QList<qint32> applied;
    };
    const QString bump = QStringLiteral("update testmetadata set metadataVersion = %1");
    const QList<Case> cases = {
        {0, 1, {{1, bump.arg(1)}}, BaseSqliteDbConnector::DbVersionOk, {1}},
        {0, 3, {{1, bump.arg(1)}, {2, bump.arg(2)}, {3, bump.arg(3)}}, BaseSqliteDbConnector::DbVersionOk, {1, 2, 3}},
        {1, 3, {{2, bump.arg(2)}, {3, QStringLiteral("no such statement")}}, BaseSqliteDbConnector::DbVersionError, {2}},
        // A step that reports success but leaves the version old is no upgrade.
        {0, 1, {{1, QStringLiteral("select 1")}}, BaseSqliteDbConnector::DbVersionError, {1}},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString path = file(QStringLiteral("upgrade-%1.db").arg(n++));
        QVERIFY(runSqlite3(path, metadataScript(c.stored)));
        TestDbConnector db(QStringLiteral("UpgradeDb-"), path);
        db.m_required = c.required;
        db.m_steps = c.steps;
        db.init();
        Released guard{db};
        qint32 version = -1;
        QString error;
        QCOMPARE(db.checkVersion(version, error, true), c.state);
        QCOMPARE(db.appliedSteps, c.applied);
        if (c.state == BaseSqliteDbConnector::DbVersionOk) {
            QCOMPARE(version, c.required);
            QVERIFY(error.isEmpty());
        } else {
            QCOMPARE(error, QStringLiteral("Database checking error. Try restart the application"));
        }
    }
}

void TestSqlite::lockedByAnotherProcess()
{
    const QString path = file(QStringLiteral("locked.db"));
    QVERIFY(runSqlite3(path, metadataScript(2)));

    // The other process takes an exclusive lock, changes the version and
    // commits a moment later: the busy timeout waits for it.
    const QString marker = file(QStringLiteral("locked.marker"));
    const QByteArray lockScript = QStringLiteral("begin exclusive;\nupdate testmetadata set metadataVersion = %1;\n"
                                                 ".shell touch '%2'\n").toUtf8();
    QProcess holder;
    holder.start(QStringLiteral("sqlite3"), sqlite3Arguments(path));
    QVERIFY(holder.waitForStarted(kStepTimeoutMs));
    holder.write(QString::fromUtf8(lockScript).arg(1).arg(marker).toUtf8());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), kStepTimeoutMs);

    TestDbConnector db(QStringLiteral("LockedDb-"), path);
    db.init();
    Released guard{db};
    holder.write(".shell sleep 1\ncommit;\n.quit\n");
    QVERIFY(holder.waitForBytesWritten(kStepTimeoutMs));
    qint32 version = -1;
    QString error;
    const BaseSqliteDbConnector::EDbVersionState waited = db.checkVersion(version, error);
    QCOMPARE(error, QString());
    QCOMPARE(waited, BaseSqliteDbConnector::DbVersionOk);
    QCOMPARE(version, 1);
    QVERIFY(holder.waitForFinished(kStepTimeoutMs));

    // A lock held past the busy timeout gives the error state.
    QVERIFY(QFile::remove(marker));
    holder.start(QStringLiteral("sqlite3"), sqlite3Arguments(path));
    QVERIFY(holder.waitForStarted(kStepTimeoutMs));
    holder.write(QString::fromUtf8(lockScript).arg(3).arg(marker).toUtf8());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), kStepTimeoutMs);
    QTest::ignoreMessage(QtCriticalMsg, "Database checking error. Try restart the application");
    error.clear();
    QCOMPARE(db.checkVersion(version, error, true), BaseSqliteDbConnector::DbVersionError);
    QCOMPARE(error, QStringLiteral("Database checking error. Try restart the application"));
    holder.write("rollback;\n.quit\n");
    QVERIFY(holder.waitForFinished(kStepTimeoutMs));
}

void TestSqlite::useCountPairsInitAndRelease()
{
    const QString path = file(QStringLiteral("count.db"));
    QVERIFY(made(path));
    TestDbConnector db(QStringLiteral("CountDb-"), path);
    QVERIFY(db.objectName().startsWith(QStringLiteral("CountDb-")));
    QVERIFY(db.objectName().endsWith(QStringLiteral("-RW")));
    // Connectors of one database, mode and thread share the connection.
    QCOMPARE(TestDbConnector(QStringLiteral("CountDb-"), path).objectName(), db.objectName());

    db.init();
    db.init();
    QCOMPARE(TestDbConnector::useCount(QStringLiteral("CountDb-"), BaseSqliteDbConnector::ReadWrite), 2);
    db.release();
    QVERIFY(db.database().isOpen());
    QVERIFY(QSqlDatabase::contains(db.objectName()));
    {
        QSqlQuery query(db.database());
        QVERIFY(query.exec(QStringLiteral("create table t (a integer)")));
    }
    db.release();
    QVERIFY(!QSqlDatabase::contains(db.objectName()));
    QVERIFY(!db.database().isValid());
    QCOMPARE(TestDbConnector::useCount(QStringLiteral("CountDb-"), BaseSqliteDbConnector::ReadWrite), 0);

    // No path: nothing opened, nothing counted.
    TestDbConnector none(QStringLiteral("NoPathDb-"), QString(), BaseSqliteDbConnector::ReadOnly);
    none.init();
    QVERIFY(!QSqlDatabase::contains(none.objectName()));
    QCOMPARE(TestDbConnector::useCount(QStringLiteral("NoPathDb-"), BaseSqliteDbConnector::ReadOnly), -1);
}

void TestSqlite::readOnlyConnection()
{
    const QString path = file(QStringLiteral("readonly.db"));
    QVERIFY(runSqlite3(path, metadataScript(1)));
    TestDbConnector db(QStringLiteral("ReadOnlyDb-"), path, BaseSqliteDbConnector::ReadOnly);
    QVERIFY(db.objectName().endsWith(QStringLiteral("-RO")));
    db.init();
    QCOMPARE(db.database().databaseName(),
             QStringLiteral("file://%1?mode=ro&cache=private").arg(path));
    qint32 version = 0;
    QString error;
    QCOMPARE(db.checkVersion(version, error), BaseSqliteDbConnector::DbVersionOk);
    QSqlQuery query(db.database());
    QVERIFY(!query.exec(QStringLiteral("update testmetadata set metadataVersion = 5")));
    query.finish();
    db.release();

    // Read-only never creates the file; the failed open is still counted so
    // that release stays paired.
    const QString missing = file(QStringLiteral("absent/readonly.db"));
    TestDbConnector absent(QStringLiteral("AbsentDb-"), missing, BaseSqliteDbConnector::ReadOnly);
    absent.m_password = QStringLiteral("s3cret-word");
    static QStringList messages;
    messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { messages << text; });
    absent.init();
    qInstallMessageHandler(previous);
    // The failure is reported with the database name, never with the password.
    QCOMPARE(messages.size(), 1);
    QVERIFY(messages.first().contains(QStringLiteral("opening error")));
    QVERIFY(messages.first().contains(missing));
    QVERIFY(!messages.first().contains(QStringLiteral("s3cret-word")));
    QVERIFY(!absent.database().isOpen());
    QVERIFY(!QFile::exists(missing));
    QCOMPARE(TestDbConnector::useCount(QStringLiteral("AbsentDb-"), BaseSqliteDbConnector::ReadOnly), 1);
    absent.release();
    QVERIFY(!QSqlDatabase::contains(absent.objectName()));
}

void TestSqlite::foreignKeysAndOwnerOnlyFile()
{
    const QString path = file(QStringLiteral("sub/dir/keys.db"));
    QVERIFY(made(path));
    TestDbConnector db(QStringLiteral("KeysDb-"), path);
    db.init();
    QVERIFY(db.database().isOpen());
    QSqlQuery query(db.database());
    QVERIFY(query.exec(QStringLiteral("create table parent (id integer primary key)")));
    QVERIFY(query.exec(QStringLiteral("create table child (p integer references parent(id))")));
    QVERIFY(!query.exec(QStringLiteral("insert into child values (42)")));
    query.finish();
    const QFileDevice::Permissions perms = QFile(path).permissions();
    QVERIFY(perms & QFileDevice::WriteOwner);
    QVERIFY(!(perms & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
                       | QFileDevice::WriteOther)));
    db.release();
}

void TestSqlite::vacuum()
{
    QVERIFY(made(file(QStringLiteral("vacuum.db"))));
    TestDbConnector db(QStringLiteral("VacuumDb-"), file(QStringLiteral("vacuum.db")));
    QTest::ignoreMessage(QtCriticalMsg, "DATABASE IS NOT OPEN");
    QVERIFY(!db.vacuum());
    db.init();
    QSqlQuery query(db.database());
    QVERIFY(query.exec(QStringLiteral("create table t (a integer); ")));
    query.finish();
    QVERIFY(db.vacuum());
    // Inside an open transaction VACUUM cannot run.
    QVERIFY(db.database().transaction());
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("transaction")));
    QVERIFY(!db.vacuum());
    db.database().rollback();
    db.release();
}

void TestSqlite::resetDb()
{
    const QString path = file(QStringLiteral("reset.db"));
    QVERIFY(runSqlite3(path, QStringLiteral(
        "create table seq (id integer primary key autoincrement, a text);"
        "insert into seq (a) values ('x'), ('y');"
        "create table \"odd \"\"name\" (a integer); insert into \"odd \"\"name\" values (1);")));
    TestDbConnector db(QStringLiteral("ResetDb-"), path);
    db.init();
    QVERIFY(db.resetDb());
    QSqlQuery query(db.database());
    QVERIFY(query.exec(QStringLiteral("select count(*) from seq")) && query.next());
    QCOMPARE(query.value(0).toInt(), 0);
    QVERIFY(query.exec(QStringLiteral("select count(*) from \"odd \"\"name\"")) && query.next());
    QCOMPARE(query.value(0).toInt(), 0);
    QVERIFY(query.exec(QStringLiteral("insert into seq (a) values ('z')")));
    QCOMPARE(query.lastInsertId().toInt(), 1);
    query.finish();

    // Without any autoincrement column the counter reset fails, is logged
    // and the tables are still emptied.
    const QString plain = file(QStringLiteral("reset-plain.db"));
    QVERIFY(runSqlite3(plain, QStringLiteral("create table a (x integer); insert into a values (1);"
                                             "create table b (y integer); insert into b values (2);")));
    TestDbConnector plainDb(QStringLiteral("ResetPlainDb-"), plain);
    plainDb.init();
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("no such table")));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("no such table")));
    QVERIFY(plainDb.resetDb());
    QSqlQuery check(plainDb.database());
    QVERIFY(check.exec(QStringLiteral("select (select count(*) from a) + (select count(*) from b)")) && check.next());
    QCOMPARE(check.value(0).toInt(), 0);
    check.finish();

    // A listed table that does not exist stops the reset.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("no such table")));
    QVERIFY(!db.resetTables({QStringLiteral("seq"), QStringLiteral("nonexistent")}));
    plainDb.release();
    db.release();
}

void TestSqlite::clearAllConnectionsKeepsOtherThreads()
{
    const QString path = file(QStringLiteral("threads.db"));
    const QString other = file(QStringLiteral("other.db"));
    QVERIFY(made(path) && made(other));

    // A second thread opens the same database and keeps its connection until
    // the main thread has cleared its own. The threads hand over through
    // semaphores with time limits: a stuck step fails the test instead of
    // hanging it, and the worker never waits on the main thread unbounded.
    QSemaphore opened;
    QSemaphore proceed;
    QString remoteName;
    bool remoteStillWorks = false;
    bool remoteRemoved = false;
    QScopedPointer<QThread> worker(QThread::create([&] {
        TestDbConnector remote(QStringLiteral("ThreadDb-"), path);
        remote.init();
        remoteName = remote.objectName();
        opened.release();
        if (proceed.tryAcquire(1, kStepTimeoutMs)) {
            QSqlQuery query(remote.database());
            remoteStillWorks = query.exec(QStringLiteral("select 1")) && query.next();
        }
        remote.release();
        remoteRemoved = !QSqlDatabase::contains(remoteName);
    }));
    worker->setObjectName(QStringLiteral("worker"));
    // However the test ends, the worker is let go and joined before the
    // variables it uses go out of scope.
    struct Join {
        QThread &thread;
        QSemaphore &go;
        ~Join()
        {
            go.release();
            thread.wait();
        }
    } join{*worker, proceed};
    worker->start();
    QVERIFY(worker->isRunning());
    QVERIFY(opened.tryAcquire(1, kStepTimeoutMs));
    QVERIFY(remoteName.contains(QStringLiteral("worker")));

    TestDbConnector rw(QStringLiteral("ThreadDb-"), path);
    TestDbConnector ro(QStringLiteral("ThreadDb-"), path, BaseSqliteDbConnector::ReadOnly);
    TestDbConnector unrelated(QStringLiteral("OtherDb-"), other);
    rw.init();
    ro.init();
    unrelated.init();
    QVERIFY(rw.objectName() != remoteName);

    // The read-only connector object still holds its (now closed) handle.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("-RO' is still in use")));
    rw.clearAllConnections();
    QVERIFY(!QSqlDatabase::contains(rw.objectName()));
    QVERIFY(!QSqlDatabase::contains(ro.objectName()));
    QVERIFY(QSqlDatabase::contains(unrelated.objectName()));
    QVERIFY(QSqlDatabase::contains(remoteName));

    proceed.release();
    QVERIFY(worker->wait(kStepTimeoutMs));
    QVERIFY(remoteStillWorks);
    QVERIFY(remoteRemoved);
    QVERIFY(!QSqlDatabase::contains(remoteName));
    unrelated.release();
}

// A database is made whole or not at all: under a temporary name, renamed
// once its schema is written. A creation cut off (what it left beside the
// file) is removed, a failed one leaves nothing, an existing file is never
// touched, and a read-write connector never makes a file by opening it.
void TestSqlite::createWhole()
{
    const QString path = file(QStringLiteral("whole/made.db"));
    const QString temp = BaseSqliteDbConnector::creationPath(path);
    const auto schema = [](QSqlDatabase &db) {
        QSqlQuery query(db);
        return query.exec(QStringLiteral("PRAGMA journal_mode = WAL")) && query.exec(metadataScript(1).section(';', 0, 0))
               && query.exec(metadataScript(1).section(';', 1, 1));
    };
    QString error;

    // A read-write connector opens no file that is not there.
    TestDbConnector early(QStringLiteral("EarlyDb-"), path);
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("opening error")));
    early.init();
    QVERIFY(!early.database().isOpen());
    early.release();
    QVERIFY(!QFile::exists(path));

    // What a creation cut off left is removed; the schema written fails
    // halfway: nothing stays.
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    for (const QString &suffix : {QString(), QStringLiteral("-wal")}) {
        QFile left(temp + suffix);
        QVERIFY(left.open(QIODevice::WriteOnly));
    }
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("was cut off")));
    QVERIFY(!BaseSqliteDbConnector::createWhole(path, [](QSqlDatabase &db) {
        QSqlQuery query(db);
        return query.exec(QStringLiteral("create table half (a integer)")) && query.exec(QStringLiteral("no such"));
    }, error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!QFile::exists(path));
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files), QStringList());

    // Made: the file alone, owner-only, its schema and its journal mode in
    // it, nothing beside it.
    QVERIFY2(BaseSqliteDbConnector::createWhole(path, schema, error), qPrintable(error));
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files), QStringList{QStringLiteral("made.db")});
    QCOMPARE(QFile(path).permissions() & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                                           | QFileDevice::WriteUser),
             QFileDevice::Permissions());
    {
        TestDbConnector db(QStringLiteral("MadeDb-"), path);
        db.init();
        Released guard{db};
        qint32 version = 0;
        QCOMPARE(db.checkVersion(version, error), BaseSqliteDbConnector::DbVersionOk);
        QSqlQuery query(db.database());
        QVERIFY(query.exec(QStringLiteral("PRAGMA journal_mode")) && query.next());
        QCOMPARE(query.value(0).toString(), QStringLiteral("wal"));
    }

    // An existing file is refused and kept as it is.
    const QByteArray before = [&path] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    QVERIFY(!BaseSqliteDbConnector::createWhole(path, schema, error));
    QFile after(path);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), before);
}

QTEST_GUILESS_MAIN(TestSqlite)
#include "tst_sqlite.moc"
