#include "config/tessavidconfig.h"
#include "httpcache/httpcache.h"
#include "../sqlite3cli.h"
#include "httpcache/httpcacheprivatedbinitializer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>

namespace {

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                            | QFileDevice::ReadUser | QFileDevice::WriteUser;

QVariantMap jsonMap(const char *json)
{
    return QJsonDocument::fromJson(json).object().toVariantMap();
}

} // namespace

// Every test works on its own data folder: the configuration is looked up
// below ALLUSERSPROFILE, which points into a fresh temporary folder.
class TestHttpCache : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<QTemporaryDir> m_dir;
    QString m_file;

    void writeConfig(const QString &pindaleLines)
    {
        const QString name = TessavidConfig::configFileName();
        QDir().mkpath(QFileInfo(name).absolutePath());
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(("[PINDALE]\n" + pindaleLines + "\n").toUtf8());
    }

    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QStringList asideFiles() const
    {
        // The file itself, not its companions (-wal, -shm) moved with it.
        return QDir(QFileInfo(m_file).absolutePath())
            .entryList({"http.cache.bad-*"}, QDir::Files, QDir::Name)
            .filter(QRegularExpression("^http\\.cache\\.bad-[0-9]+$"));
    }

    // Inserts a request and, when `answered`, its answer.
    static bool insert(const QString &cabinet, const QString &client, const QString &session, bool answered)
    {
        HttpCache cache;
        return cache.storeIncomingCheckData(cabinet, client, session, {{"document", session}})
               && (!answered || cache.storeOutgoingCheckData(cabinet, client, session, {{"result", 0}}));
    }

private slots:
    void init()
    {
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
        qputenv("ALLUSERSPROFILE", m_dir->path().toUtf8());
        writeConfig(QString());
        m_file = TessavidConfig().httpCacheFile();
    }

    void start_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("kept");
        QTest::newRow("fresh") << "" << false;
        QTest::newRow("second start") << "none" << true;
        QTest::newRow("zero bytes") << "truncate" << false;
        QTest::newRow("version 0") << "version 0" << false;
        // A newer program's file refuses the start and is kept as it is.
        QTest::newRow("later version") << "newer" << true;
        QTest::newRow("no database") << "text" << false;
        QTest::newRow("damaged page") << "page" << false;
        // SQLite cannot open the write-ahead log: the file is sound but
        // cannot be read now, and stays with its rows.
        QTest::newRow("unreadable") << "log unopenable" << true;
    }

    // A start keeps a sound file with its rows and replaces any other one
    // (with a critical log line) by a new file of the full schema.
    void start()
    {
        QFETCH(QString, damage);
        QFETCH(bool, kept);
        if (!damage.isEmpty()) {
            QVERIFY(HttpCache::initializeDatabase());
            for (int i = 0; i < 120; ++i)
                QVERIFY(insert("cab", "client", QString::number(i), true));
            sqlite3(m_file, "pragma wal_checkpoint(TRUNCATE)");
            if (damage == "truncate") {
                QFile::resize(m_file, 0);
            } else if (damage.startsWith("version")) {
                sqlite3(m_file, "drop trigger oncachemetadataupdate; update cachemetadata set metadataVersion = "
                                    + damage.mid(8));
            } else if (damage == "newer") {
                const QString later = QString::number(HttpCachePrivate::kVersion + 1);
                sqlite3(m_file, "update cachemetadata set metadataVersion = " + later);
                const QByteArray newer = readAll(m_file);
                QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("is of version " + later + ", newer than version"));
                QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("check cache .* cannot be read: it is kept"));
                QVERIFY(!HttpCache::initializeDatabase());
                QCOMPARE(readAll(m_file), newer);
                QVERIFY(asideFiles().isEmpty());
                QVERIFY(brass::BaseSqliteDbConnector::newerFiles().join('\n').contains(
                    QFileInfo(m_file).absoluteFilePath() + " is of version " + later));
                sqlite3(m_file, "update cachemetadata set metadataVersion = " + QString::number(HttpCachePrivate::kVersion));
            } else if (damage == "text") {
                QFile file(m_file);
                QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                file.write(QByteArray(8192, 'x'));
            } else if (damage == "page") {
                // Overwrite the pages of the session index with noise.
                const int page = sqlite3(m_file, "select rootpage from sqlite_master where name = 'cachesessionidx'")
                                     .toInt();
                QVERIFY(page > 1);
                QFile file(m_file);
                QVERIFY(file.open(QIODevice::ReadWrite));
                QVERIFY(file.seek(qint64(page - 1) * 4096 + 8));
                QByteArray noise(4000, '\0');
                for (int i = 0; i < noise.size(); ++i)
                    noise[i] = char((i * 37 + 11) & 0xff);
                file.write(noise);
            } else if (damage == "log unopenable") {
                QVERIFY(!QFileInfo::exists(m_file + "-wal"));
                QVERIFY(QDir().mkdir(m_file + "-wal"));
                QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("check cache .* cannot be read: it is kept"));
                QVERIFY(!HttpCache::initializeDatabase());
                QVERIFY(QFileInfo(m_file).size() > 0);
                QVERIFY(QDir(m_file + "-wal").removeRecursively());
            }
            if (!kept)
                QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("check cache .* is damaged .*: it is moved to "
                                                                       ".*http.cache.bad-"));
        }
        const QByteArray before = readAll(m_file);
        QVERIFY(HttpCache::initializeDatabase());
        QVERIFY(HttpCachePrivate::isInitialised());
        // A file that is replaced is kept beside, as it was, for a look by hand.
        const QStringList aside = asideFiles();
        QCOMPARE(aside.size(), damage.isEmpty() || kept ? 0 : 1);
        if (!aside.isEmpty())
            QCOMPARE(readAll(QFileInfo(m_file).absolutePath() + "/" + aside.first()), before);

        QCOMPARE(QFileInfo(m_file).permissions() & ~kOwnerOnly, QFileDevice::Permissions());
        // The rows are younger than the keeping time: none was collected.
        QCOMPARE(sqlite3(m_file, "select count(*) from checksCache").toInt(), kept ? 120 : 0);
        QCOMPARE(sqlite3(m_file, "pragma integrity_check"), QString("ok"));
        QCOMPARE(sqlite3(m_file, "pragma journal_mode"), QString("wal"));
        QCOMPARE(sqlite3(m_file, "pragma auto_vacuum"), QString("1"));
        QCOMPARE(sqlite3(m_file, "select id, metadataVersion from cachemetadata"),
                 QStringLiteral("0|%1").arg(HttpCachePrivate::kVersion));
        QCOMPARE(sqlite3(m_file, "select name from sqlite_master where type = 'index' and name like 'cache%' "
                                 "order by name").split('\n'),
                 QStringList({"cacheageidx", "cachecabinetidx", "cacheclientidx", "cachecreatedidx",
                              "cacheincomingidx", "cachesessionidx", "cacheuniqueidx"}));
        QCOMPARE(sqlite3(m_file, "select name from sqlite_master where type = 'trigger' order by name").split('\n'),
                 QStringList({"oncachemetadatadelete", "oncachemetadatainsert", "oncachemetadataupdate"}));
        const QString triggers = sqlite3(m_file, "select group_concat(sql, ' ') from sqlite_master "
                                                 "where type = 'trigger'");
        for (const char *text : {"new.id is null or new.id <> 0", "raise(abort, 'single record!')",
                                 "'Updating error! Re-register the terminal!'",
                                 "'Deleting error! Re-register the terminal!'"})
            QVERIFY2(triggers.contains(text), text);
        QVERIFY(sqlite3(m_file, "select sql from sqlite_master where name = 'cacheuniqueidx'")
                    .contains("(cabinetId, clientId, sessionId)"));
        // The metadata row is single and fixed.
        QVERIFY(sqlite3(m_file, "insert into cachemetadata values (1, 1)").isEmpty());
        QCOMPARE(sqlite3(m_file, "select count(*) from cachemetadata"), QString("1"));

        // The write-ahead log and its index are the owner's alone too, in a
        // folder nobody else may write to.
        {
            HttpCache cache;
            QVERIFY(cache.storeIncomingCheckData("cab", "c", "s", {{"a", 1}}));
            for (const QString &suffix : {QString("-wal"), QString("-shm")}) {
                const QFileInfo companion(m_file + suffix);
                QVERIFY2(companion.exists(), qPrintable(companion.filePath()));
                QCOMPARE(companion.permissions() & ~kOwnerOnly, QFileDevice::Permissions());
            }
        }
        const QFileInfo folder(QFileInfo(m_file).absolutePath());
        QCOMPARE(folder.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
    }

    void settings_data()
    {
        QTest::addColumn<QString>("lines");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("policy");
        // Of 15 answered rows of one cabinet and client, what an insert after them leaves.
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("hours");
        // The rows are new: only a keeping time of 0 hours lets the size rule act.
        QTest::newRow("defaults") << "" << 100 << 1 << 15 << 72;
        // A value the settings table refuses is its default (said at start).
        QTest::newRow("size 0") << "maxCacheSize=0\ncacheKeepHours=0" << 100 << 1 << 15 << 0;
        QTest::newRow("size 1, client") << "maxCacheSize=1\ncacheGcPolicy=\" Client \"\ncacheKeepHours=0" << 100 << 2
                                        << 15 << 0;
        QTest::newRow("size abc, none") << "maxCacheSize=abc\ncacheGcPolicy=none\ncacheKeepHours=0" << 100 << 0 << 15
                                        << 0;
        QTest::newRow("size 2, whole table") << "maxCacheSize=2\ncacheGcPolicy=none\ncacheKeepHours=0" << 2 << 0 << 2
                                             << 0;
        QTest::newRow("size 2, policy misspelt") << "maxCacheSize=2\ncacheGcPolicy=table\ncacheKeepHours=0" << 2 << 1
                                                 << 1 << 0;
        QTest::newRow("size 12, cabinet") << "maxCacheSize=12\ncacheGcPolicy=CABINET\ncacheKeepHours=0" << 12 << 1
                                          << 11 << 0;
        QTest::newRow("size 2, kept 72 hours") << "maxCacheSize=2" << 2 << 1 << 15 << 72;
        QTest::newRow("size 2, keep hours abc") << "maxCacheSize=2\ncacheKeepHours=abc" << 2 << 1 << 15 << 72;
        QTest::newRow("size 2, keep hours -1") << "maxCacheSize=2\ncacheKeepHours=-1" << 2 << 1 << 15 << 72;
    }

    void settings()
    {
        QFETCH(QString, lines);
        QFETCH(int, size);
        QFETCH(int, policy);
        QFETCH(int, left);
        QFETCH(int, hours);
        writeConfig(lines);
        QVERIFY(HttpCache::initializeDatabase());
        QCOMPARE(HttpCachePrivate::keepHours(), hours);
        QCOMPARE(HttpCachePrivate::cacheSize(), size);
        QCOMPARE(int(HttpCachePrivate::gcPolicy()), policy);
        for (int i = 0; i < 15; ++i)
            QVERIFY(insert("cab", "client", QString::number(i), true));
        QVERIFY(insert("cab", "client", "last", true));
        QCOMPARE(sqlite3(m_file, "select count(*) from checksCache where sessionId <> 'last'").toInt(), left);
        // The status count reads through a read-only connection of its own,
        // also when no other connection is open.
        QCOMPARE(HttpCache(true).cacheRecords(), qint64(left + 1));
    }

    void collection_data()
    {
        QTest::addColumn<int>("policy");
        QTest::addColumn<int>("size");
        // Rows in insertion order: cabinet, client, '-' for no answer.
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("remaining");
        const QStringList fiveAtwoB = {"A/1", "A/1", "B/1", "A/1", "A/1", "B/1", "A/1"};
        QTest::newRow("cabinet") << 1 << 3 << fiveAtwoB << "3,4,5,6,7";
        QTest::newRow("whole table") << 0 << 3 << QStringList({"A/1", "A/1", "A/1", "A/1", "A/1"}) << "2,3,4,5";
        QTest::newRow("client") << 2 << 3 << QStringList({"A/1", "A/2", "A/1", "A/1", "A/2", "A/1", "A/1"})
                                << "2,4,5,6,7";
        QTest::newRow("cabinet keeps unanswered")
            << 1 << 3 << QStringList({"A/1-", "A/1", "A/1-", "A/1", "A/1", "A/1", "A/1"}) << "1,3,5,6,7";
        QTest::newRow("whole table keeps unanswered")
            << 0 << 2 << QStringList({"A/1", "A/1-", "A/1", "A/1", "A/1", "A/1"}) << "2,4,5,6";
        QTest::newRow("client keeps unanswered")
            << 2 << 2 << QStringList({"A/1-", "A/1", "A/1", "A/1", "A/1"}) << "1,4,5";
    }

    // The collection after every insert leaves each group's newest rows and
    // never a request whose answer is missing.
    void collection()
    {
        QFETCH(int, policy);
        QFETCH(int, size);
        QFETCH(QStringList, rows);
        QFETCH(QString, remaining);
        QVERIFY(HttpCache::initializeDatabase());
        HttpCachePrivate::setCacheSettings(size, quint8(policy), 0);
        int session = 0;
        for (const QString &row : rows) {
            const QString cabinet = row.section('/', 0, 0);
            const QString client = row.section('/', 1).remove('-');
            QVERIFY(insert(cabinet, client, QString::number(++session), !row.endsWith('-')));
        }
        QCOMPARE(sqlite3(m_file, "select group_concat(id, ',') from (select id from checksCache order by id)"),
                 remaining);
    }

    void lookup_data()
    {
        QTest::addColumn<QString>("stored"); // SQL value of outgoing; empty: no row
        QTest::addColumn<bool>("cache2ass");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("rowLeft");
        QTest::newRow("answer") << "'{\"result\":0,\"x\":1}'" << false << int(CachedCheck::Answered)
                                << "{\"result\":0,\"x\":1}" << true;
        QTest::newRow("data only") << "'{\"data\":{\"a\":1}}'" << false << int(CachedCheck::Answered)
                                   << "{\"data\":{\"a\":1},\"result\":0}" << true;
        QTest::newRow("failure") << "'{\"result\":4,\"message\":{\"resultDescription\":\"x\"}}'" << false
                                 << int(CachedCheck::Answered)
                                 << "{\"message\":{\"resultDescription\":\"x\"},\"result\":4}" << true;
        QTest::newRow("failure, cache2ass") << "'{\"result\":4}'" << true << int(CachedCheck::Missing) << "{}"
                                            << false;
        QTest::newRow("success, cache2ass") << "'{\"result\":0}'" << true << int(CachedCheck::Answered)
                                            << "{\"result\":0}" << true;
        QTest::newRow("no result, cache2ass") << "'{\"x\":1}'" << true << int(CachedCheck::Answered) << "{\"x\":1}"
                                              << true;
        QTest::newRow("data only, cache2ass") << "'{\"data\":{}}'" << true << int(CachedCheck::Answered)
                                              << "{\"data\":{},\"result\":0}" << true;
        QTest::newRow("no answer yet") << "NULL" << false << int(CachedCheck::Pending) << "{}" << true;
        QTest::newRow("no answer, cache2ass") << "NULL" << true << int(CachedCheck::Pending) << "{}" << true;
        QTest::newRow("no json") << "'not {json'" << false << int(CachedCheck::Pending) << "{}" << true;
        QTest::newRow("empty object") << "'{}'" << false << int(CachedCheck::Pending) << "{}" << true;
        QTest::newRow("no row") << "" << false << int(CachedCheck::Missing) << "{}" << false;
    }

    // The three outcomes of a lookup, as the facade gives them and as the
    // request processors tell them apart.
    void lookup()
    {
        QFETCH(QString, stored);
        QFETCH(bool, cache2ass);
        QFETCH(int, state);
        QFETCH(QString, answer);
        QFETCH(bool, rowLeft);
        QVERIFY(HttpCache::initializeDatabase());
        if (!stored.isEmpty()) {
            QVERIFY(insert("cab", "client", "s1", false));
            sqlite3(m_file, "update checksCache set outgoing = " + stored);
        }
        if (stored.startsWith("'not"))
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("s1"));
        const QVariantMap expected = jsonMap(answer.toUtf8());
        for (int round = 0; round < 2 && rowLeft; ++round) {
            HttpCache cache;
            QVariantMap got{{"stale", 1}};
            bool found = true;
            const bool result = cache.getOutgoingCheckData(cache2ass, "cab", "client", "s1", got, found);
            QCOMPARE(result, state == CachedCheck::Answered);
            QCOMPARE(found, state == CachedCheck::Answered || state == CachedCheck::Pending);
            QCOMPARE(got, expected);
            // A lookup without client id matches cabinet and session alone.
            const CachedCheck check = cache.lookup(false, "cab", "", "s1");
            QCOMPARE(int(check.state), state);
        }
        if (!rowLeft) {
            HttpCache cache;
            const CachedCheck check = cache.lookup(cache2ass, "cab", "client", "s1");
            QCOMPARE(int(check.state), state);
            QCOMPARE(check.answer, expected);
        }
        QCOMPARE(sqlite3(m_file, "select count(*) from checksCache").toInt(), rowLeft ? 1 : 0);
    }

    // The identity's rules: one cabinet, client and session once (the same
    // client and session under another cabinet is another request), another
    // request under it is a conflict, an answer for no row changes nothing,
    // a row without cabinet still gets and gives its answer.
    void identity()
    {
        QVERIFY(HttpCache::initializeDatabase());
        HttpCache cache;
        const QVariantMap request{{"document", QVariantMap{{"sessionId", "s"}}}};
        QVERIFY(cache.storeIncomingCheckData("A", "c", "s", request));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("UNIQUE constraint failed"));
        QVERIFY(!cache.storeIncomingCheckData("A", "c", "s", request));
        QVERIFY(cache.storeIncomingCheckData("B", "c", "s", request));
        QCOMPARE(int(cache.lookup(false, "B", "c", "s").state), int(CachedCheck::Pending));

        QCOMPARE(int(cache.lookup(false, "A", "c", "s", request).state),
                 int(CachedCheck::Pending));
        QCOMPARE(int(cache.lookup(false, "A", "c", "s", QVariantMap{{"other", 1}}).state),
                 int(CachedCheck::Conflict));
        QVERIFY(cache.storeOutgoingCheckData("A", "c", "s", {{"result", 0}}));
        QCOMPARE(int(cache.lookup(false, "A", "c", "s", request).state),
                 int(CachedCheck::Answered));
        // A conflict leaves even a failure answer in place under cache2ass.
        QVERIFY(cache.storeOutgoingCheckData("A", "c", "s", {{"result", 3}}));
        QCOMPARE(int(cache.lookup(true, "A", "c", "s", QVariantMap{{"other", 1}}).state),
                 int(CachedCheck::Conflict));

        QVERIFY(cache.storeOutgoingCheckData("A", "nobody", "s", {{"result", 0}}));
        QCOMPARE(cache.cacheRecords(), qint64(2));
        QCOMPARE(int(cache.lookup(false, "B", "c", "s").state), int(CachedCheck::Pending));

        QVERIFY(cache.storeIncomingCheckData(QString(), "c", "s2", request));
        QCOMPARE(sqlite3(m_file, "select count(*) from checksCache where cabinetId is null"), QString("1"));
        QVERIFY(cache.storeOutgoingCheckData(QString(), "c", "s2", {{"result", 0}, {"v", 2}}));
        QCOMPARE(cache.lookup(false, QString(), "c", "s2").answer, QVariantMap({{"result", 0}, {"v", 2}}));

        HttpCache readOnly(true);
        QCOMPARE(readOnly.cacheRecords(), qint64(3));
        // The request is kept as the digest of its meaning, not whole.
        QCOMPARE(sqlite3(m_file, "select typeof(incoming), incomingDigest from checksCache limit 1"),
                 "null|" + HttpCachePrivate::canonicalDigest(request));
    }

    void retention_data()
    {
        QTest::addColumn<int>("policy");
        // Hours ago each row of cabinet A, client 1 was stored, oldest first;
        // '-' for no answer.
        QTest::addColumn<QStringList>("ages");
        QTest::addColumn<QString>("remaining");
        // Size 2, kept 10 hours: a row goes only when it is past both.
        QTest::newRow("cabinet") << 1 << QStringList({"30", "20", "11", "9", "5", "0"}) << "4,5,6";
        QTest::newRow("whole table") << 0 << QStringList({"30", "20", "11", "9", "5", "0"}) << "4,5,6";
        QTest::newRow("client") << 2 << QStringList({"30", "20", "11", "9", "5", "0"}) << "4,5,6";
        QTest::newRow("young rows beyond the size stay") << 1 << QStringList({"9", "8", "7", "6", "5", "0"})
                                                         << "1,2,3,4,5,6";
        QTest::newRow("old rows within the size stay") << 1 << QStringList({"40", "25", "20"}) << "2,3";
        QTest::newRow("old unanswered rows stay") << 1 << QStringList({"30-", "20", "11-", "9", "5", "0"})
                                                  << "1,3,4,5,6";
    }

    // The collection keeps a row while it is among the newest of its scope
    // or younger than the keeping time.
    void retention()
    {
        QFETCH(int, policy);
        QFETCH(QStringList, ages);
        QFETCH(QString, remaining);
        QVERIFY(HttpCache::initializeDatabase());
        HttpCachePrivate::setCacheSettings(2, quint8(policy), 10);
        const qint64 start = QDateTime::currentMSecsSinceEpoch();
        const qint64 hour = 3600 * 1000;
        qint64 now = start - 30 * hour;
        HttpCachePrivate::setClock([&now] { return now; });
        int session = 0;
        for (const QString &age : ages) {
            now = start - age.section('-', 0, 0).toInt() * hour;
            QVERIFY(insert("A", "1", QString::number(++session), !age.endsWith('-')));
        }
        HttpCachePrivate::setClock(nullptr);
        QCOMPARE(sqlite3(m_file, "select group_concat(id, ',') from (select id from checksCache order by id)"),
                 remaining);
    }

    void keptTime_data()
    {
        // Steps, in order: "a" stores the watched request (answered), "w"
        // another one, "run:N" lets N hours pass with the server running,
        // "stop:N" stops the server for N hours (the wall clock may have
        // been set anywhere meanwhile) and starts it again, "fill" answers
        // 110 more requests of the cabinet, so that the watched one is long
        // past the newest of its cabinet.
        QTest::addColumn<QString>("steps");
        QTest::addColumn<bool>("kept");
        QTest::newRow("clock stepped forward while stopped") << "a run:1 stop:96 fill" << true;
        QTest::newRow("stopped for days, then the hours run out") << "a stop:96 run:73 fill" << false;
        QTest::newRow("kept time adds up across starts") << "a run:40 w stop:500 run:33 fill" << false;
        QTest::newRow("short of the hours across starts") << "a run:40 w stop:500 run:31 fill" << true;
        QTest::newRow("time after the last write is not counted") << "a run:40 stop:500 run:33 fill" << true;
    }

    // A row's age is kept time: it runs only while the server runs and goes
    // on at the next start from what the file kept, so no step of the wall
    // clock and no stop shortens the life the README promises (72 hours).
    void keptTime()
    {
        QFETCH(QString, steps);
        QFETCH(bool, kept);
        writeConfig("maxCacheSize=2");
        const qint64 hour = 3600 * 1000;
        // The monotonic source: a new process starts it anywhere.
        qint64 source = 5000;
        HttpCachePrivate::setClock([&source] { return source; });
        QVERIFY(HttpCache::initializeDatabase());
        int other = 0;
        for (const QString &step : steps.split(' ')) {
            const qint64 hours = step.section(':', 1).toLongLong();
            if (step == "a") {
                QVERIFY(insert("A", "1", "watched", true));
            } else if (step == "w") {
                QVERIFY(insert("A", "1", QStringLiteral("w%1").arg(++other), true));
            } else if (step.startsWith("run:")) {
                source += hours * hour;
            } else if (step.startsWith("stop:")) {
                source += hours * hour - 123456789;
                QVERIFY(HttpCache::initializeDatabase());
            } else if (step == "fill") {
                for (int i = 0; i < 110; ++i)
                    QVERIFY(insert("A", "1", QStringLiteral("f%1").arg(i), true));
            }
        }
        HttpCachePrivate::setClock(nullptr);
        QCOMPARE(sqlite3(m_file, "select count(*) from checksCache where sessionId = 'watched'"), QString(kept ? "1" : "0"));
    }

    // What the documents store records of a made request comes back: the
    // made sink is told when a row moves on to made (with the digest of its
    // request), and restoreMadeRows brings a lost row back as made (a repeat
    // of the same request finds it, another request under its ids is a
    // conflict), moves on a row that noted less, leaves an answered row as
    // it is, and sets the kept clock on to the newest record.
    // A record of cabinet A, client c, register 5##1, noted now.
    static MadeRequest madeRow(const QString &session, qint64 docNumber)
    {
        MadeRequest made;
        made.cabinetId = "A";
        made.clientId = "c";
        made.sessionId = session;
        made.registerKey = "5##1";
        made.docNumber = docNumber;
        made.keptMs = HttpCachePrivate::now();
        return made;
    }

    void madeRecords()
    {
        QVERIFY(HttpCache::initializeDatabase());
        QList<MadeRequest> told;
        HttpCachePrivate::setMadeSink([&told](const MadeRequest &made) { told << made; });
        const QVariantMap request{{"document", QVariantMap{{"sessionId", "s1"}}}};
        {
            HttpCache cache;
            QVERIFY(cache.storeIncomingCheckData("A", "c", "s1", request));
            RequestProgress progress;
            progress.state = RequestState::Begun;
            progress.registerKey = "5##1";
            progress.lastDoc = 6;
            QVERIFY(cache.noteProgress("A", "c", "s1", progress));
            QVERIFY(told.isEmpty());
            progress.state = RequestState::Made;
            progress.docNumber = 7;
            progress.fiscalSign = 3000000007;
            progress.fsNumber = "9999078900001234";
            QVERIFY(cache.noteProgress("A", "c", "s1", progress));
        }
        HttpCachePrivate::setMadeSink(nullptr);
        QCOMPARE(told.size(), 1);
        MadeRequest made = told.first();
        QCOMPARE(QStringList({made.cabinetId, made.clientId, made.sessionId, made.registerKey}),
                 QStringList({"A", "c", "s1", "5##1"}));
        QCOMPARE(QList<qint64>({made.lastDoc, made.docNumber, made.fiscalSign}),
                 QList<qint64>({6, 7, 3000000007}));
                QCOMPARE(made.requestDigest, HttpCachePrivate::canonicalDigest(request));
        QCOMPARE(made.fsNumber, QString("9999078900001234"));
        {
            // The rows noting a document are what the store must record.
            QList<MadeRequest> rows;
            QVERIFY(HttpCache(true).madeRows(rows));
            QCOMPARE(rows.size(), 1);
            QCOMPARE(QStringList({rows.first().sessionId, rows.first().fsNumber, rows.first().requestDigest}),
                     QStringList({"s1", made.fsNumber, made.requestDigest}));
            QCOMPARE(rows.first().docNumber, qint64(7));
        }

        // The cache is lost; the record comes back.
        QVERIFY(QFile::remove(m_file));
        QFile::remove(m_file + "-wal");
        QFile::remove(m_file + "-shm");
        QVERIFY(HttpCache::initializeDatabase());
        made.keptMs = HttpCachePrivate::now() + 50 * 3600 * 1000;
        MadeRequest sent = made;
        sent.sessionId = "s2";
        sent.docNumber = 9;
        MadeRequest answered = made;
        answered.sessionId = "s3";
        answered.docNumber = 10;
        HttpCache cache;
        QVERIFY(cache.storeIncomingCheckData("A", "c", "s2", {{"n", 2}}));
        QVERIFY(cache.storeIncomingCheckData("A", "c", "s3", {{"n", 3}}));
        QVERIFY(cache.storeOutgoingCheckData("A", "c", "s3", {{"result", 0}, {"n", 3}}));
        QCOMPARE(cache.restoreMadeRows({made, sent, answered}), 2);
        QVERIFY(HttpCachePrivate::now() >= made.keptMs);
        const CachedCheck back = cache.lookup(false, "A", "c", "s1", request, "5##1");
        QCOMPARE(int(back.state), int(CachedCheck::Pending));
        QCOMPARE(int(back.progress.state), int(RequestState::Made));
        QCOMPARE(back.progress.docNumber, qint64(7));
        QCOMPARE(back.progress.fiscalSign, qint64(3000000007));
        QCOMPARE(back.progress.fsNumber, made.fsNumber);
        QCOMPARE(back.storedMs, made.keptMs);
        QCOMPARE(int(cache.lookup(false, "A", "c", "s1", QVariantMap{{"other", 1}}).state),
                 int(CachedCheck::Conflict));
        QCOMPARE(int(cache.lookup(false, "A", "c", "s1", request, "5##2").state), int(CachedCheck::Conflict));
        const CachedCheck moved = cache.lookup(false, "A", "c", "s2", QVariantMap{{"n", 2}});
        QCOMPARE(int(moved.state), int(CachedCheck::Pending));
        QCOMPARE(int(moved.progress.state), int(RequestState::Made));
        QCOMPARE(moved.progress.docNumber, qint64(9));
        QCOMPARE(cache.lookup(false, "A", "c", "s3").answer, QVariantMap({{"result", 0}, {"n", 3}}));
        // Taken up once: a second pass finds nothing to do.
        QCOMPARE(cache.restoreMadeRows({made, sent, answered}), 0);
        // A record past the keeping time comes back while it is among the
        // newest rows of its cabinet, which the cache keeps whatever their
        // age; an older one (a row the cache may have collected) stays out:
        // the terminal's later request under that id runs.
        const int size = HttpCachePrivate::cacheSize();
        const quint8 policy = HttpCachePrivate::gcPolicy();
        const int hours = HttpCachePrivate::keepHours();
        HttpCachePrivate::setCacheSettings(2, HttpCachePrivate::GcCabinet, hours);
        QList<MadeRequest> stale;
        for (const char *session : {"s4", "s5", "s6"}) {
            MadeRequest old = made;
            old.sessionId = session;
            old.keptMs = HttpCachePrivate::now() - qint64(hours + 1) * 3600 * 1000;
            stale << old;
        }
        MadeRequest otherCabinet = stale.first();
        otherCabinet.cabinetId = "B";
        const int restoredStale = cache.restoreMadeRows(stale + QList<MadeRequest>{otherCabinet});
        HttpCachePrivate::setCacheSettings(size, policy, hours);
        QCOMPARE(restoredStale, 3);
        QCOMPARE(int(cache.lookup(false, "A", "c", "s4").state), int(CachedCheck::Missing));
        QCOMPARE(int(cache.lookup(false, "A", "c", "s5").progress.state), int(RequestState::Made));
        QCOMPARE(int(cache.lookup(false, "A", "c", "s6").progress.state), int(RequestState::Made));
        QCOMPARE(int(cache.lookup(false, "B", "c", "s4").progress.state), int(RequestState::Made));
    }

    // A copy of the file older than a request's document holds a refusal
    // for it: the record of the document wins at start (the row is taken up
    // as made, its request kept for comparison), and a run-again request
    // (cache2ass) never removes a row that notes a document made. A stored
    // success and a refusal of a request without record stay.
    void refusalCorrectedByRecord()
    {
        QVERIFY(HttpCache::initializeDatabase());
        HttpCache cache;
        const QVariantMap request{{"n", 1}};
        const QVariantMap refusal{{"result", 115}, {"resultDescription", "no cash"}};
        for (const char *session : {"s1", "s2", "s3"}) {
            QVERIFY(cache.storeIncomingCheckData("A", "c", session, request));
            QVERIFY(cache.storeOutgoingCheckData("A", "c", session, QString(session) == "s2"
                                                                        ? QVariantMap{{"result", 0}, {"n", 2}}
                                                                        : refusal));
        }
        MadeRequest made = madeRow("s1", 7);
        made.lastDoc = 6;
        made.fiscalSign = 3000000007;
        made.fsNumber = "9999078900001234";
        MadeRequest success = made;
        success.sessionId = "s2";
        success.docNumber = 8;
        QCOMPARE(cache.restoreMadeRows({made, success}), 1);
        const CachedCheck corrected = cache.lookup(true, "A", "c", "s1", request);
        QCOMPARE(int(corrected.state), int(CachedCheck::Pending));
        QCOMPARE(int(corrected.progress.state), int(RequestState::Made));
        QCOMPARE(corrected.progress.docNumber, qint64(7));
        QCOMPARE(corrected.progress.fsNumber, made.fsNumber);
        QCOMPARE(int(cache.lookup(false, "A", "c", "s1", QVariantMap{{"n", 9}}).state),
                 int(CachedCheck::Conflict));
        QCOMPARE(cache.lookup(false, "A", "c", "s2").answer, QVariantMap({{"result", 0}, {"n", 2}}));
        QCOMPARE(cache.lookup(false, "A", "c", "s3").answer, refusal);
        // Answered after the document (a failure after it was made): a
        // run-again request keeps the row.
        QVERIFY(cache.storeOutgoingCheckData("A", "c", "s1", refusal));
        QCOMPARE(int(cache.lookup(true, "A", "c", "s1").state), int(CachedCheck::Answered));
        QCOMPARE(int(cache.lookup(true, "A", "c", "s3").state), int(CachedCheck::Missing));
    }

    // The take-up of a start runs while requests are served: a request
    // repeated meanwhile finds its row as its record names it, whether the
    // take-up reached it or not. A lookup waits until the records are
    // listed, then takes up its own first: a lost row comes back as made, a
    // row that noted less is moved on, a refusal of an older copy is
    // corrected (a run-again request does not remove it), a request without
    // record is new. The take-up's own pass after them changes none of
    // those rows again; one that ended short leaves the rest to the lookups.
    void takeUpBesideLookups()
    {
        QVERIFY(HttpCache::initializeDatabase());
        const QVariantMap request{{"n", 1}};
        {
            HttpCache cache;
            QVERIFY(cache.storeIncomingCheckData("A", "c", "sent", request));
            QVERIFY(cache.storeIncomingCheckData("A", "c", "refused", request));
            QVERIFY(cache.storeOutgoingCheckData("A", "c", "refused", {{"result", 115}}));
        }
        QList<MadeRequest> records;
        qint64 number = 7;
        for (const char *session : {"lost", "sent", "refused", "untouched", "late"}) {
            records << madeRow(session, number++);
            records.last().requestDigest = HttpCachePrivate::canonicalDigest(request);
        }
        const QList<MadeRequest> kept = HttpCachePrivate::keptForTakeUp(records);
        QCOMPARE(kept.size(), records.size());

        for (const bool whole : {true, false}) {
            if (!whole) {
                // Lost again, with a take-up that will end short.
                QCOMPARE(sqlite3(m_file, "delete from checksCache; select changes();"), QString("5"));
            }
            HttpCachePrivate::beginTakeUp();
            QVERIFY(!HttpCachePrivate::takeUpFinished());
            // A repeat of the lost request comes before the records are
            // listed: it waits, and finds what its record names.
            CachedCheck early;
            QSemaphore asking;
            QScopedPointer<QThread> repeat(QThread::create([&] {
                HttpCache cache(true);
                asking.release();
                early = cache.lookup(false, "A", "c", "lost", request, "5##1");
            }));
            repeat->start();
            asking.acquire();
            HttpCachePrivate::listTakeUp(kept);
            QVERIFY(repeat->wait(60000));
            QCOMPARE(int(early.state), int(CachedCheck::Pending));
            QCOMPARE(int(early.progress.state), int(RequestState::Made));
            QCOMPARE(early.progress.docNumber, qint64(7));

            HttpCache cache;
            const CachedCheck sent = cache.lookup(false, "A", "c", "sent", request);
            QCOMPARE(int(sent.progress.state), int(RequestState::Made));
            QCOMPARE(sent.progress.docNumber, qint64(8));
            if (whole) {
                const CachedCheck refused = cache.lookup(true, "A", "c", "refused", request);
                QCOMPARE(int(refused.state), int(CachedCheck::Pending));
                QCOMPARE(refused.progress.docNumber, qint64(9));
            }
            QCOMPARE(int(cache.lookup(false, "A", "c", "new", request).state), int(CachedCheck::Missing));
            // Another request under a made one's ids is still a conflict.
            QCOMPARE(int(cache.lookup(false, "A", "c", "untouched", QVariantMap{{"n", 2}}).state),
                     int(CachedCheck::Conflict));
            if (whole) {
                HttpCachePrivate cachePrivate(HttpCachePrivate::ReadWrite);
                // Only the one no lookup asked for is left to the pass.
                QCOMPARE(cachePrivate.restoreKeptRows(kept), 1);
            }
            HttpCachePrivate::endTakeUp(whole);
            QVERIFY(!HttpCachePrivate::takeUpFinished());
            HttpCachePrivate::takeUpEnded();
            QVERIFY(HttpCachePrivate::takeUpFinished());
            const CachedCheck late = cache.lookup(false, "A", "c", "late", request);
            QCOMPARE(int(late.progress.state), int(RequestState::Made));
            QCOMPARE(late.progress.docNumber, qint64(11));
            if (!whole) {
                const CachedCheck refused = cache.lookup(true, "A", "c", "refused", request);
                QCOMPARE(int(refused.progress.state), int(RequestState::Made));
                QCOMPARE(refused.progress.docNumber, qint64(9));
            }
            QCOMPARE(sqlite3(m_file, "select group_concat(sessionId || ':' || docNumber, ' ') from (select "
                                     "sessionId, docNumber from checksCache order by sessionId)"),
                     QString("late:11 lost:7 refused:9 sent:8 untouched:10"));
        }
    }

    // While the start's take-up runs, a request no record names (the probe
    // says none) reads its row at once, without the listing, while one a
    // record names, one the probe cannot tell and one without client id
    // wait for the listing and find what the record names; the lookup after
    // a run reads its row at once.
    void newRequestSkipsListing()
    {
        QVERIFY(HttpCache::initializeDatabase());
        const QVariantMap request{{"n", 1}};
        QList<MadeRequest> records{madeRow("lost", 7), madeRow("untold", 8)};
        for (MadeRequest &made : records)
            made.requestDigest = HttpCachePrivate::canonicalDigest(request);
        const QList<MadeRequest> kept = HttpCachePrivate::keptForTakeUp(records);
        QMutex askedMutex;
        QStringList asked;
        HttpCachePrivate::setRecordProbe([&](const QString &, const QString &, const QString &sessionId) {
            QMutexLocker lock(&askedMutex);
            asked << sessionId;
            return sessionId == "lost" ? 1 : sessionId == "untold" ? -1 : 0;
        });
        HttpCachePrivate::beginTakeUp();
        QHash<QString, CachedCheck> found;
        QMutex foundMutex;
        QSemaphore done;
        QList<QThread *> lookups;
        for (const QString &session : {QString("new"), QString("lost"), QString("untold"), QString()}) {
            lookups << QThread::create([&, session] {
                HttpCache cache(true);
                const CachedCheck check = session.isEmpty() ? cache.lookup(false, "A", QString(), "any", request)
                                                            : cache.lookup(false, "A", "c", session, request);
                QMutexLocker lock(&foundMutex);
                found.insert(session, check);
                done.release();
            });
            lookups.last()->start();
        }
        QVERIFY(done.tryAcquire(1, 60000));
        {
            QMutexLocker lock(&foundMutex);
            QCOMPARE(found.keys(), QList<QString>{"new"});
            QCOMPARE(int(found.value("new").state), int(CachedCheck::Missing));
        }
        QVERIFY(!done.tryAcquire(1, 300));
        // The answer of a request this process ran is read as the run left
        // its row, without the listing, while the guarded lookups of
        // identities a record names still wait for it.
        {
            QSemaphore read;
            CachedCheck afterRun;
            QThread *reader = QThread::create([&] {
                afterRun = HttpCache(true).lookupAfterRun("A", "c", "lost");
                read.release();
            });
            reader->start();
            QVERIFY(read.tryAcquire(1, 60000));
            QVERIFY(reader->wait(60000));
            delete reader;
            QCOMPARE(int(afterRun.state), int(CachedCheck::Missing));
            QVERIFY(!done.tryAcquire(1, 100));
        }
        HttpCachePrivate::listTakeUp(kept);
        QVERIFY(done.tryAcquire(2, 60000));
        HttpCachePrivate::endTakeUp(true);
        HttpCachePrivate::takeUpEnded();
        QVERIFY(done.tryAcquire(1, 60000));
        for (QThread *thread : lookups) {
            QVERIFY(thread->wait(60000));
            delete thread;
        }
        HttpCachePrivate::setRecordProbe(nullptr);
        asked.sort();
        QCOMPARE(asked, QStringList({"lost", "new", "untold"}));
        QCOMPARE(int(found.value("lost").progress.state), int(RequestState::Made));
        QCOMPARE(found.value("lost").progress.docNumber, qint64(7));
        QCOMPARE(int(found.value("untold").progress.state), int(RequestState::Made));
        QCOMPARE(found.value("untold").progress.docNumber, qint64(8));
    }

    // A retry is the same request when it means the same: the trees the
    // readers make (JSON read as the JSON reader reads it) are compared by
    // meaning; anything else under the stored identity is a conflict.
    void replayByMeaning_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("retried");
        QTest::addColumn<bool>("same");
        const QString receipt = R"({%1"document":{"sessionId":%2,"data":{"type":1,"fiscprops":[
            {"tag":1054,"value":1},{"tag":1059,"fiscprops":[{"tag":1030,"value":"Молоко"},{"tag":1079,"value":%3},
            {"tag":1023,"value":"1"}]},{"tag":1031,"value":%3}]}}})";
        const auto body = [&](const QString &protocol, const QString &session, const QString &amount) {
            return receipt.arg(protocol, session, amount);
        };
        const QString plain = body("", "123", "100");
        QTest::newRow("the same body") << plain << plain << true;
        QTest::newRow("key order and white space")
            << plain << R"({ "document" : { "data":{"fiscprops":[{"value":1,"tag":1054},{"fiscprops":[{"value":"Молоко","tag":1030},{"tag":1079,"value":100},{"tag":1023,"value":"1"}],"tag":1059},{"tag":1031,"value":100}],"type":1},"sessionId":123}})"
            << true;
        QTest::newRow("sessionId as a number and as its text") << plain << body("", "\"123\"", "100") << true;
        QTest::newRow("sessionId with blanks around it") << plain << body("", "\" 123\t\"", "100") << true;
        QTest::newRow("the default protocol written") << plain << body("\"protocol\":1,", "123", "100") << true;
        QTest::newRow("the default protocol as text") << body("\"protocol\":\"1\",", "123", "100") << plain << true;
        QTest::newRow("an amount re-sent as text") << plain << body("", "123", "\"100\"") << true;
        QTest::newRow("an amount as an exponent") << plain << body("", "123", "1e2") << true;
        QTest::newRow("a fraction and its text") << body("", "123", "100.5") << body("", "123", "\"100.5\"") << true;
        QTest::newRow("another amount") << plain << body("", "123", "101") << false;
        QTest::newRow("two amounts beyond 2^53 one double apart")
            << body("", "123", "9007199254740993") << body("", "123", "9007199254740992") << false;
        QTest::newRow("another amount as text") << plain << body("", "123", "\"100.01\"") << false;
        QTest::newRow("a text compared as written") << body("", "123", "\"100.50\"") << body("", "123", "100.5") << false;
        QTest::newRow("another sessionId in the body") << plain << body("", "124", "100") << false;
        QTest::newRow("another protocol") << plain << body("\"protocol\":2,", "123", "100") << false;
        QTest::newRow("a member more") << plain << body("\"print\":1,", "123", "100") << false;
        QTest::newRow("an item's name with a blank") << plain << QString(plain).replace("Молоко", "Молоко ") << false;
        QTest::newRow("true is not its text") << body("\"x\":true,", "123", "100") << body("\"x\":\"true\",", "123", "100")
                                              << false;
    }

    // The digest reads a number from its text, as the JSON reader keeps it:
    // digits within 64 bits as an integer, any other spelling as written (a
    // QByteArray), each as its exact decimal text.
    void digestReadsNumbersExactly()
    {
        const auto digest = [](const QVariant &value) {
            return HttpCachePrivate::canonicalDigest({{"document", QVariantMap{{"v", value}}}});
        };
        QCOMPARE(digest(QByteArray("12.50e1")), digest(QString("125")));
        QCOMPARE(digest(QByteArray("-0.0250")), digest(QString("-0.025")));
        QCOMPARE(digest(QByteArray("1E-3")), digest(QString("0.001")));
        QCOMPARE(digest(QByteArray("-0.0")), digest(qlonglong(0)));
        QCOMPARE(digest(qlonglong(9007199254740993LL)), digest(QString("9007199254740993")));
        QVERIFY(digest(qlonglong(9007199254740993LL)) != digest(qlonglong(9007199254740992LL)));
        QVERIFY(digest(QByteArray("9999.999999999999999")) != digest(qlonglong(10000)));
        QVERIFY(digest(QByteArray("1.0000000000000001")) != digest(QByteArray("1")));
    }

    void replayByMeaning()
    {
        QFETCH(QString, stored);
        QFETCH(QString, retried);
        QFETCH(bool, same);
        const auto read = [](const QString &text) {
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
            [&] { QCOMPARE(int(error.error), int(QJsonParseError::NoError)); }();
            return document.object().toVariantMap();
        };
        QVERIFY(HttpCache::initializeDatabase());
        HttpCache cache;
        QVERIFY(cache.storeIncomingCheckData("A", "c", "123", read(stored)));
        QVERIFY(cache.storeOutgoingCheckData("A", "c", "123", {{"result", 0}, {"n", 1}}));
        const CachedCheck check = cache.lookup(false, "A", "c", "123", read(retried));
        QCOMPARE(int(check.state), int(same ? CachedCheck::Answered : CachedCheck::Conflict));
        QCOMPARE(HttpCachePrivate::canonicalDigest(read(stored)) == HttpCachePrivate::canonicalDigest(read(retried)),
                 same);
        // A row rebuilt from a record of an older version holds the digest of
        // the stored form: the request read into the same tree still finds it.
        QVERIFY(cache.restoreMadeRows({[&] {
            MadeRequest made = madeRow("old", 3);
            made.requestDigest = HttpCachePrivate::requestDigest(HttpCachePrivate::compactJson(read(stored)));
            return made;
        }()}) == 1);
        QCOMPARE(int(cache.lookup(false, "A", "c", "old", read(stored)).state), int(CachedCheck::Pending));
        const bool alike = HttpCachePrivate::compactJson(read(stored)) == HttpCachePrivate::compactJson(read(retried));
        QCOMPARE(int(cache.lookup(false, "A", "c", "old", read(retried)).state),
                 int(alike ? CachedCheck::Pending : CachedCheck::Conflict));
    }

    // A record of an older version holds the digest of the request as that
    // version stored it; its XML reader read the flags brief and print as
    // whole numbers, this one keeps their text. The same XML request sent
    // again finds the row rebuilt from the record; another flag is another
    // request.
    void olderXmlFlags()
    {
        QVERIFY(HttpCache::initializeDatabase());
        const auto tree = [](const QVariant &brief, const QVariant &print) {
            return QVariantMap{{"document", QVariantMap{{"sessionId", "x1"}, {"brief", brief}, {"print", print},
                                                        {"data", QVariantMap{{"type", "1"}}}}}};
        };
        MadeRequest made = madeRow("x1", 3);
        made.requestDigest = HttpCachePrivate::requestDigest(HttpCachePrivate::compactJson(tree(1, 0)));
        HttpCache cache;
        QCOMPARE(cache.restoreMadeRows({made}), 1);
        QCOMPARE(int(cache.lookup(false, "A", "c", "x1", tree("1", "0")).state), int(CachedCheck::Pending));
        QCOMPARE(int(cache.lookup(false, "A", "c", "x1", tree(1, 0)).state), int(CachedCheck::Pending));
        QCOMPARE(int(cache.lookup(false, "A", "c", "x1", tree("0", "0")).state), int(CachedCheck::Conflict));
        QCOMPARE(int(cache.lookup(false, "A", "c", "x1", tree("1", "1")).state), int(CachedCheck::Conflict));
    }

    // A file of an older version is brought up in place: its rows and
    // answers stay. From the first version (identity unique by client and
    // session, no times) the rows are kept for the full time from now, and
    // the same client and session may then be stored under another cabinet.
    // Every older row gets the progress columns: an answered one counts as
    // answered, one without answer notes nothing (a retry goes by the
    // register's note), and the request ledger's notes then move it on.
    void upgrade_data()
    {
        QTest::addColumn<int>("from");
        QTest::newRow("first version") << 1;
        QTest::newRow("second version") << 2;
        QTest::newRow("third version") << 3;
        QTest::newRow("fourth version") << 4;
    }

    void upgrade()
    {
        QFETCH(int, from);
        QDir().mkpath(QFileInfo(m_file).absolutePath());
        QString old = HttpCachePrivateDbInitializer().getScript(":/cache/sqlite.cache.sql");
        old.replace(",\n    incomingDigest text,\n    fsNumber text,\n    noteId text\n", from == 4 ? ",\n    incomingDigest text\n" : "\n");
        if (from < 4)
            old.replace(",\n    keptMs integer\n", "\n");
        if (from < 3)
            old.replace(QRegularExpression(",\n    requestState integer,[^)]*fiscalSign integer\n"), "\n");
        if (from == 1) {
            old.replace("    outgoing text,\n    createdAt integer\n", "    outgoing text\n");
            old.replace("(cabinetId, clientId, sessionId)", "(clientId, sessionId)");
            old.replace(QRegularExpression("CREATE INDEX IF NOT EXISTS cache(age|created)idx[^;]*;;\n"), "");
        }
        old.replace(QStringLiteral("VALUES (0, %1)").arg(HttpCachePrivate::kVersion),
                    QStringLiteral("VALUES (0, %1)").arg(from));
        old.replace(";;;", ";");
        old.replace(";;", ";");
        QCOMPARE(old.contains("requestState"), from > 2);
        QCOMPARE(old.contains("createdAt"), from > 1);
        QCOMPARE(old.contains("keptMs") || old.contains("incomingDigest"), from > 3);
        QVERIFY(!old.contains("fsNumber"));
        // Rows of version 2 and 3 were stored on the wall clock.
        const qint64 storedAt = QDateTime::currentMSecsSinceEpoch() - 3600 * 1000;
        sqlite3(m_file, old + ";\ninsert into checksCache (cabinetId, clientId, sessionId, incoming, outgoing) values "
                              "('A', 'c', 's1', '{}', '{\"result\":0,\"n\":1}'), ('A', 'c', 's2', '{}', NULL);"
                              + (from > 1 ? "update checksCache set createdAt = " + QString::number(storedAt) + ";"
                                          : QString())
                              + (from > 2 ? "update checksCache set requestState = 5 where outgoing is not null;"
                                          : QString()));
        QCOMPARE(sqlite3(m_file, "select metadataVersion from cachemetadata"), QString::number(from));

        QVERIFY(HttpCache::initializeDatabase());
        QCOMPARE(sqlite3(m_file, "select metadataVersion from cachemetadata"),
                 QString::number(HttpCachePrivate::kVersion));
        QVERIFY(sqlite3(m_file, "select sql from sqlite_master where name = 'cacheuniqueidx'")
                    .contains("(cabinetId, clientId, sessionId)"));
        QCOMPARE(sqlite3(m_file, "select sessionId, quote(requestState), quote(registerKey), quote(lastDoc), "
                                 "quote(docNumber), quote(fiscalSign) from checksCache order by id"),
                 QString("s1|5|NULL|NULL|NULL|NULL\ns2|NULL|NULL|NULL|NULL|NULL"));
        HttpCache cache;
        const CachedCheck answered = cache.lookup(false, "A", "c", "s1");
        QCOMPARE(int(answered.state), int(CachedCheck::Answered));
        QCOMPARE(answered.answer, QVariantMap({{"result", 0}, {"n", 1}}));
        const qint64 expectedStored = from > 1 ? storedAt : QDateTime::currentMSecsSinceEpoch();
        QVERIFY(qAbs(answered.storedMs - expectedStored) < 60000);
        // The kept clock goes on from the newest row.
        QVERIFY(qAbs(HttpCachePrivate::now() - expectedStored) < 60000);
        // The bodies the older file kept whole became their digests.
        QCOMPARE(sqlite3(m_file, "select quote(incoming), incomingDigest from checksCache group by 1, 2"),
                 "NULL|" + HttpCachePrivate::canonicalDigest(QVariantMap()));
        const CachedCheck pending = cache.lookup(false, "A", "c", "s2");
        QCOMPARE(int(pending.state), int(CachedCheck::Pending));
        QCOMPARE(int(pending.progress.state), int(RequestState::Unnoted));
        QCOMPARE(pending.progress.lastDoc, qint64(-1));
        RequestProgress made;
        made.state = RequestState::Made;
        made.registerKey = "7##1";
        made.docNumber = 8;
        made.fiscalSign = 3000000008;
        QVERIFY(cache.noteProgress("A", "c", "s2", made));
        const RequestProgress moved = cache.lookup(false, "A", "c", "s2").progress;
        QCOMPARE(int(moved.state), int(RequestState::Made));
        QCOMPARE(moved.registerKey, QString("7##1"));
        QCOMPARE(moved.lastDoc, qint64(-1));
        QCOMPARE(moved.docNumber, qint64(8));
        QCOMPARE(moved.fiscalSign, qint64(3000000008));
        QVERIFY(cache.storeIncomingCheckData("B", "c", "s1", {{"n", 2}}));
        HttpCachePrivate::setCacheSettings(1, HttpCachePrivate::GcCabinet, 72);
        QVERIFY(cache.storeIncomingCheckData("A", "c", "s3", {{"n", 3}}));
        QCOMPARE(cache.cacheRecords(), qint64(4));
    }

    // Two handler threads insert the same pair at once: exactly one commits.
    void concurrentInsert()
    {
        QVERIFY(HttpCache::initializeDatabase());
        constexpr int kRounds = 20;
        for (int round = 0; round < kRounds; ++round) {
            std::atomic<int> committed{0};
            QSemaphore ready, go;
            const QString session = QString::number(round);
            auto worker = [&] {
                HttpCache cache;
                ready.release();
                go.acquire();
                if (cache.storeIncomingCheckData("cab", "client", session, {{"n", round}}))
                    ++committed;
            };
            QScopedPointer<QThread> a(QThread::create(worker)), b(QThread::create(worker));
            a->start();
            b->start();
            ready.acquire(2);
            go.release(2);
            QVERIFY(a->wait(60000));
            QVERIFY(b->wait(60000));
            QCOMPARE(committed.load(), 1);
        }
        QCOMPARE(sqlite3(m_file, "select count(*) from checksCache").toInt(), kRounds);
    }

    // The write transactions of the process take turns: a write that fails
    // (a refused insert) or a cache object that goes away in the middle
    // leaves the turn free, so another thread's write goes through at once
    // instead of waiting out the lock's timeout; many writers at once all
    // commit.
    void writeTurns()
    {
        QVERIFY(HttpCache::initializeDatabase());
        HttpCache cache;
        QVERIFY(cache.storeIncomingCheckData("A", "c", "s", {{"n", 1}}));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("UNIQUE constraint failed"));
        QVERIFY(!cache.storeIncomingCheckData("A", "c", "s", {{"n", 1}}));
        QElapsedTimer timer;
        timer.start();
        bool stored = false;
        QScopedPointer<QThread> other(QThread::create([&stored] {
            stored = HttpCache().storeOutgoingCheckData("A", "c", "s", {{"result", 0}});
        }));
        other->start();
        QVERIFY(other->wait(20000));
        QVERIFY(stored);
        QVERIFY2(timer.elapsed() < 5000, QByteArray::number(timer.elapsed()));

        constexpr int kWriters = 16, kEach = 10;
        std::atomic<int> committed{0};
        QList<QThread *> writers;
        for (int w = 0; w < kWriters; ++w)
            writers << QThread::create([w, &committed] {
                HttpCache mine;
                for (int i = 0; i < kEach; ++i) {
                    const QString session = QStringLiteral("w%1-%2").arg(w).arg(i);
                    if (mine.storeIncomingCheckData("B", "c", session, {{"n", i}})
                        && mine.storeOutgoingCheckData("B", "c", session, {{"result", 0}}))
                        ++committed;
                }
            });
        for (QThread *t : writers)
            t->start();
        for (QThread *t : writers) {
            QVERIFY(t->wait(60000));
            delete t;
        }
        QCOMPARE(committed.load(), kWriters * kEach);
    }
};

QTEST_GUILESS_MAIN(TestHttpCache)
#include "tst_httpcache.moc"
