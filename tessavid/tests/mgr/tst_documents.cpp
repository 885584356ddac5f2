#include "config/tessavidconfig.h"
#include "httpcache/httpcache.h"
#include "mgr/documentsdatamanager.h"
#include "mgr/documentsdbconnector.h"
#include "network/appsession.h"
#include "processing/documentsink.h"
#include "regdata.h"
#include "utils/heaptrim.h"
#include "../sqlite3cli.h"
#include "documentsfixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <atomic>
#include <functional>
#include <dlfcn.h>
#include <unistd.h>

namespace {

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                            | QFileDevice::ReadUser | QFileDevice::WriteUser;

bool save(qint64 number, qint64 type = 1, const QDateTime &dt = QDateTime::currentDateTime(),
          const pellan::RegData &reg = regData())
{
    DocumentsDataManager store(true);
    return store.saveDocument(number, type, 1000 + number, dt, reg, {{"1040", number}, {"1020", 12.5}});
}

// SQLite's virtual machine steps of the statement beginning with `prefix`
// that run() makes on the store's open connection, as the connection ends
// it (steps -1: none ran); not readable where the library's statistics
// cannot be reached, not ran when run() failed or no connection is open.
struct StepCount {
    bool readable = false;
    bool ran = false;
    int steps = -1;
};

// SQLite's own memory statistics, read through the library the SQL driver
// has loaded by now.
struct SqliteMemory
{
    using Used = long long (*)();
    using Highwater = long long (*)(int);
    Used used = nullptr;
    Highwater highwater = nullptr;

    SqliteMemory()
    {
        void *sqlite = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (sqlite) {
            used = reinterpret_cast<Used>(dlsym(sqlite, "sqlite3_memory_used"));
            highwater = reinterpret_cast<Highwater>(dlsym(sqlite, "sqlite3_memory_highwater"));
        }
    }
    bool readable() const { return used && highwater; }
};

StepCount stepsOf(const QByteArray &prefix, const std::function<bool()> &run)
{
    using Callback = int (*)(unsigned, void *, void *, void *);
    using Trace = int (*)(void *, unsigned, Callback, void *);
    using Status = int (*)(void *, int, int);
    using Sql = const char *(*)(void *);
    static Status status = nullptr;
    static Sql sql = nullptr;
    static QByteArray wanted;
    static int steps;
    StepCount count;
    void *sqlite = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
    const auto trace = sqlite ? reinterpret_cast<Trace>(dlsym(sqlite, "sqlite3_trace_v2")) : nullptr;
    status = sqlite ? reinterpret_cast<Status>(dlsym(sqlite, "sqlite3_stmt_status")) : nullptr;
    sql = sqlite ? reinterpret_cast<Sql>(dlsym(sqlite, "sqlite3_sql")) : nullptr;
    if (!trace || !status || !sql)
        return count;
    void *handle = nullptr;
    for (const QString &name : QSqlDatabase::connectionNames()) {
        const QSqlDatabase db = QSqlDatabase::database(name, false);
        if (name.startsWith("DocumentsDbConnector-") && name.endsWith("-RW") && db.isOpen())
            handle = *static_cast<void *const *>(db.driver()->handle().data());
    }
    count.readable = true;
    if (!handle)
        return count;
    wanted = prefix;
    steps = -1;
    const Callback profile = [](unsigned, void *, void *statement, void *) {
        if (QByteArray(sql(statement)).startsWith(wanted))
            steps = status(statement, 4 /* SQLITE_STMTSTATUS_VM_STEP */, 0);
        return 0;
    };
    trace(handle, 2 /* SQLITE_TRACE_PROFILE */, profile, nullptr);
    count.ran = run();
    trace(handle, 0, nullptr, nullptr);
    count.steps = steps;
    return count;
}

} // namespace

// Each test has its own work folder (ALLUSERSPROFILE) and the registered
// session of serial 42; the store's clock is under the test's control.
class TestDocuments : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<QTemporaryDir> m_dir;
    QString m_file;
    QDateTime m_now;

    void writeConfig()
    {
        const QString name = TessavidConfig::configFileName();
        QDir().mkpath(QFileInfo(name).absolutePath());
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[PINDALE]\n");
    }

    QStringList asideFiles() const
    {
        return QDir(QFileInfo(m_file).absolutePath()).entryList({"docs_42.db.bad-*"}, QDir::Files, QDir::Name);
    }

private slots:
    void init()
    {
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
        qputenv("ALLUSERSPROFILE", m_dir->path().toUtf8());
        writeConfig();
        setSession(42);
        m_file = TessavidConfig().documentsDbFile(42);
        m_now = QDateTime::currentDateTime();
        DocumentsDataManager::setClock([this] { return m_now; });
    }

    void cleanup()
    {
        DocumentsDataManager::setClock(nullptr);
        HttpCachePrivate::setMadeSink(nullptr);
        HttpCachePrivate::setClock(nullptr);
        HttpCachePrivate::setInitialised(false);
    }

    // Without a registered session there is no file, and every store
    // operation answers false at once instead of retrying for seconds.
    void noSession()
    {
        setSession(0);
        QVERIFY(!initDocumentsDb());
        QVERIFY(!QFileInfo::exists(m_file));
        QElapsedTimer timer;
        timer.start();
        QMap<int, QList<QVariant>> docs;
        QStringList ids;
        DocumentsDataManager store(true);
        QVERIFY(!store.saveDocument(1, 1, 1, QDateTime::currentDateTime(), regData(), {}));
        QVERIFY(!store.loadDocumentsForSend(docs, ids));
        QVERIFY(!store.updateDocumentsStatus({"1"}, DocumentsDataManager::DocAccepted));
        QVERIFY(!store.collectGarbage());
        QVERIFY(timer.elapsed() < 2000);
        QVERIFY(!QFileInfo::exists(m_file));
    }

    void repair_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("kept");
        QTest::newRow("fresh") << "" << false;
        QTest::newRow("second start") << "none" << true;
        QTest::newRow("zero bytes") << "truncate" << false;
        QTest::newRow("version 0") << "version 0" << false;
        QTest::newRow("garbage") << "text" << false;
        QTest::newRow("corrupted page") << "page" << false;
    }

    // A file a newer program wrote is kept byte for byte, never moved aside
    // nor replaced; it is named with both versions.
    void keepsANewerFile()
    {
        QVERIFY(initDocumentsDb());
        QVERIFY(save(1));
        sqlite3(m_file, "pragma wal_checkpoint(TRUNCATE)");
        sqlite3(m_file, "drop trigger ondocumentsmetadataupdate; update documentsmetadata set metadataVersion = 5");
        QFile file(m_file);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("is of version 5, newer than version \\d+ of this"));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("documents database .* cannot be used: the database .* is "
                                                               "of version 5, newer .* It is kept as it is"));
        QVERIFY(!initDocumentsDb());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
        QVERIFY(asideFiles().isEmpty());
    }

    // A sound file is kept with its rows; any other one is moved aside with
    // its journal files (never deleted) and a new file of the full schema,
    // owner-only, takes its place.
    void repair()
    {
        QFETCH(QString, damage);
        QFETCH(bool, kept);
        QByteArray before;
        if (!damage.isEmpty()) {
            QVERIFY(initDocumentsDb());
            for (int i = 1; i <= 60; ++i)
                QVERIFY(save(i));
            sqlite3(m_file, "pragma wal_checkpoint(TRUNCATE)");
            if (damage == "truncate") {
                QFile::resize(m_file, 0);
            } else if (damage.startsWith("version")) {
                sqlite3(m_file, "drop trigger ondocumentsmetadataupdate; update documentsmetadata set "
                                "metadataVersion = " + damage.mid(8));
            } else if (damage == "text") {
                QFile file(m_file);
                QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                file.write(QByteArray(8192, 'x'));
            } else if (damage == "page") {
                const int page =
                    sqlite3(m_file, "select rootpage from sqlite_master where name = 'doc_number_idx'").toInt();
                QVERIFY(page > 1);
                QFile file(m_file);
                QVERIFY(file.open(QIODevice::ReadWrite));
                QVERIFY(file.seek(qint64(page - 1) * 4096 + 8));
                QByteArray noise(4000, '\0');
                for (int i = 0; i < noise.size(); ++i)
                    noise[i] = char((i * 37 + 11) & 0xff);
                file.write(noise);
            }
            QFile file(m_file);
            QVERIFY(file.open(QIODevice::ReadOnly));
            before = file.readAll();
            // The unsent documents of a file moved aside are counted and
            // named (the first 50) where the file can still be read.
            const QString unsent = damage == "truncate" || damage == "text"
                                       ? QString("unknown, the file cannot be read")
                                       : QString("60: 9999078900001234/1, 9999078900001234/2, .*"
                                                 "9999078900001234/50, \\.\\.\\.");
            if (!kept)
                QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("documents database .* is damaged \\(.*\\): it "
                                                                       "is moved to .* \\(unsent documents: "
                                                                       + unsent + "\\)$"));
        }
        QVERIFY(initDocumentsDb());

        if (!damage.isEmpty() && !kept) {
            const QStringList aside = asideFiles();
            QCOMPARE(aside.size(), 1);
            QFile file(QFileInfo(m_file).absolutePath() + "/" + aside.first());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), before);
        } else {
            QVERIFY(asideFiles().isEmpty());
        }
        QCOMPARE(QFileInfo(m_file).permissions() & ~kOwnerOnly, QFileDevice::Permissions());
        const QFileInfo folder(QFileInfo(m_file).absolutePath());
        QCOMPARE(folder.permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                         | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther),
                 QFileDevice::Permissions());
        QCOMPARE(sqlite3(m_file, "select count(*) from fiscalDocuments").toInt(), kept ? 60 : 0);
        QCOMPARE(sqlite3(m_file, "pragma journal_mode"), QString("wal"));
        QCOMPARE(sqlite3(m_file, "pragma auto_vacuum"), QString("1"));
        QCOMPARE(sqlite3(m_file, "select id, metadataVersion from documentsmetadata"), QString("0|4"));
        QCOMPARE(sqlite3(m_file, "select name from sqlite_master where type = 'index' and name like 'doc%' "
                                 "order by name").split('\n'),
                 QStringList({"doc_cbkey_idx", "doc_cbmodel_idx", "doc_cbregno_idx", "doc_cbserial_idx",
                              "doc_dt_idx", "doc_lsdt_idx", "doc_number_idx", "doc_status_idx", "doc_storage_number_idx",
                              "doc_type_idx", "docreq_client_idx", "docreq_document_idx", "docreq_kept_idx",
                              "docreq_storage_idx"}));
        QCOMPARE(sqlite3(m_file, "select group_concat(name, ' ') from pragma_table_info('fiscalDocuments')"),
                 QString("id uid serverId creationDt cashboxModel cashboxSerial cashboxKey cashboxRegNo docNumber "
                         "docType fiscalCode fsnumber document status lastSendDt"));
        // The metadata row is single and fixed.
        QVERIFY(sqlite3(m_file, "insert into documentsmetadata values (1, 1)").isEmpty());
        QVERIFY(sqlite3(m_file, "update documentsmetadata set id = 3").isEmpty());
        QVERIFY(sqlite3(m_file, "delete from documentsmetadata").isEmpty());
        QCOMPARE(sqlite3(m_file, "select id, metadataVersion from documentsmetadata"), QString("0|4"));
        const QString triggers = sqlite3(m_file, "select group_concat(sql, ' ') from sqlite_master "
                                                 "where type = 'trigger'");
        for (const char *text : {"'single record!'", "'Updating error! Re-register the terminal!'",
                                 "'Deleting error! Re-register the terminal!'"})
            QVERIFY2(triggers.contains(text), text);
    }

    // Two connectors of one thread share one connection; the last closes it.
    void sharedConnection()
    {
        QVERIFY(initDocumentsDb());
        const QString name = brass::BaseSqliteDbConnector::threadConnectionName("DocumentsDbConnector-", false);
        auto *first = new DocumentsDbConnector(true);
        {
            DocumentsDbConnector second(true);
            QCOMPARE(second.database().connectionName(), name);
            QVERIFY(first->database().isOpen());
        }
        QVERIFY(QSqlDatabase::contains(name));
        delete first;
        QVERIFY(!QSqlDatabase::contains(name));
    }

    void uid_data()
    {
        QTest::addColumn<qint64>("number");
        QTest::addColumn<qint64>("type");
        QTest::addColumn<qint64>("sign");
        QTest::addColumn<QDateTime>("dt");
        QTest::addColumn<QString>("regNo");
        QTest::addColumn<QString>("fsNo");
        QTest::addColumn<QString>("uid");
        // Expected values from Python: base64(sha1(text)) without "=".
        QTest::newRow("local") << qint64(7) << qint64(3) << qint64(5)
                               << QDateTime(QDate(2021, 1, 26), QTime(10, 15, 30, 123), Qt::LocalTime) << "8"
                               << "9" << "+F+DVJ+dVT8oD6IvNC3uLd2aAVc";
        QTest::newRow("utc") << qint64(123) << qint64(45) << qint64(678901)
                             << QDateTime(QDate(2021, 1, 26), QTime(7, 15, 30, 123), Qt::UTC) << "0000000001012345"
                             << "9999078900001234" << "rnoWkv1ZHpMlnk+8ESl3DHxLmTI";
    }

    void uid()
    {
        QFETCH(qint64, number);
        QFETCH(qint64, type);
        QFETCH(qint64, sign);
        QFETCH(QDateTime, dt);
        QFETCH(QString, regNo);
        QFETCH(QString, fsNo);
        QFETCH(QString, uid);
        QCOMPARE(DocumentsDataManager::documentUid(number, type, sign, dt, regNo, fsNo), uid);
    }

    // The stored row; a register without model or serial gives no key and
    // nothing is stored.
    void saveRow()
    {
        QVERIFY(initDocumentsDb());
        const QDateTime dt(QDate(2021, 1, 26), QTime(10, 15, 30, 123), Qt::UTC);
        QVERIFY(save(7, 3, dt, regData(" 21 ", " 0001 ")));
        QCOMPARE(sqlite3(m_file, "select uid, creationDt, cashboxModel, cashboxSerial, cashboxKey, cashboxRegNo, "
                                 "docNumber, docType, fiscalCode, fsnumber, document, status, "
                                 "lastSendDt is null, serverId is null from fiscalDocuments"),
                 DocumentsDataManager::documentUid(7, 3, 1007, dt, "0000000001012345", "9999078900001234")
                     + "|2021-01-26T10:15:30.123Z|21|1|21##0001|1012345|7|3|1007|9999078900001234|"
                       "{\"1020\":12.5,\"1040\":7}|0|1|1");
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("NOT NULL constraint failed"));
        QVERIFY(!save(8, 3, dt, regData("", "0001")));
        QCOMPARE(sqlite3(m_file, "select count(*) from fiscalDocuments"), QString("1"));
        DocumentsDataManager readOnly;
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("read-only store"));
        QVERIFY(!readOnly.saveDocument(9, 3, 9, dt, regData(), {}));
    }

    // A document of a storage is held once: saving it again (a retry, a
    // restart that takes it from the archive) is a success that changes
    // nothing, also across a restart; the same number of another storage is
    // another document.
    void savedOnce()
    {
        QVERIFY(initDocumentsDb());
        const QDateTime dt(QDate(2021, 1, 26), QTime(10, 15, 30, 123), Qt::UTC);
        QVERIFY(save(7, 3, dt));
        const QString row = sqlite3(m_file, "select * from fiscalDocuments");
        QVERIFY(save(7, 3, dt.addSecs(5)));
        QVERIFY(initDocumentsDb());
        QVERIFY(save(7, 3, dt.addSecs(9)));
        QCOMPARE(sqlite3(m_file, "select * from fiscalDocuments"), row);
        pellan::RegData other = regData();
        other.setFsNumber(QStringLiteral("9999078900005678"));
        QVERIFY(save(7, 3, dt, other));
        QCOMPARE(sqlite3(m_file, "select count(*) from fiscalDocuments"), QString("2"));
    }

    // A resend offers a document to the cloud again: one the cloud accepted
    // and one offered within the pause come back at the next upload, one
    // the clean-up took is stored anew; the row itself stays as it was.
    void offeredAgain()
    {
        QVERIFY(initDocumentsDb());
        // Made now: the clean-up after an acceptance keeps it.
        const QDateTime dt = m_now;
        QVERIFY(save(7, 3, dt));
        QVERIFY(save(8, 3, dt));
        DocumentsDataManager store(true);
        QMap<int, QList<QVariant>> docs;
        QStringList ids;
        QVERIFY(store.loadDocumentsForSend(docs, ids));
        QCOMPARE(ids.size(), 2);
        QVERIFY(store.updateDocumentsStatus({ids.first()}, DocumentsDataManager::DocAccepted));
        const QString row = sqlite3(m_file, "select uid, document from fiscalDocuments order by id");
        QVERIFY(!store.loadDocumentsForSend(docs, ids));

        installDocumentsSink();
        const QSharedPointer<DocumentSink> sink = DocumentSink::installed();
        for (qint64 number : {7, 8})
            QVERIFY(sink->offerAgain(number, 3, 1000 + number, dt, regData(), {{"1040", number}}));
        QVERIFY(store.loadDocumentsForSend(docs, ids));
        QCOMPARE(docs.value(3).size(), 2);
        QCOMPARE(sqlite3(m_file, "select uid, document from fiscalDocuments order by id"), row);

        bool found = true;
        QVERIFY(store.offerAgain(regData().fsNumber(), 9, found));
        QVERIFY(!found);
        sqlite3(m_file, "delete from fiscalDocuments where docNumber = 7");
        QVERIFY(sink->offerAgain(7, 3, 1007, dt, regData(), {{"1040", 7}}));
        QVERIFY(store.contains(regData().fsNumber(), 7, found) && found);
    }

    // A file of the first version that holds copies of one document is
    // brought up in place: the copy the cloud accepted (else the first) stays,
    // the others are kept aside in duplicateDocuments, and the file then
    // holds each document once.
    void upgradeWithCopies()
    {
        QVERIFY(initDocumentsDb());
        sqlite3(m_file, "drop index doc_storage_number_idx; drop table documentRequests; "
                        "drop trigger ondocumentsmetadataupdate; "
                        "update documentsmetadata set metadataVersion = 1; "
                        "insert into fiscalDocuments (uid, creationDt, cashboxModel, cashboxSerial, cashboxKey, "
                        "cashboxRegNo, docNumber, docType, fiscalCode, fsnumber, document, status) values "
                        "('a', 't1', 21, 1, '21##1', 5, 1, 3, 11, 'fs', '{}', 0), "
                        "('b', 't2', 21, 1, '21##1', 5, 1, 3, 11, 'fs', '{}', 0), "
                        "('c', 't3', 21, 1, '21##1', 5, 2, 3, 12, 'fs', '{}', 0), "
                        "('d', 't4', 21, 1, '21##1', 5, 2, 3, 12, 'fs', '{}', 1), "
                        "('e', 't5', 21, 1, '21##1', 5, 3, 3, 13, 'fs', '{}', 0), "
                        "('f', 't6', 21, 1, '21##1', 5, 1, 3, 14, 'other', '{}', 0)");
        QVERIFY(initDocumentsDb());
        QCOMPARE(sqlite3(m_file, "select metadataVersion from documentsmetadata"), QString("4"));
        QCOMPARE(sqlite3(m_file, "select count(*) from documentRequests"), QString("0"));
        QCOMPARE(sqlite3(m_file, "select group_concat(uid, '') from (select uid from fiscalDocuments order by id)"),
                 QString("adef"));
        QCOMPARE(sqlite3(m_file, "select group_concat(uid, '') from (select uid from duplicateDocuments order by id)"),
                 QString("bc"));
        QVERIFY(asideFiles().isEmpty());
        DocumentsDataManager store(true);
        bool found = false;
        QVERIFY(store.contains("fs", 2, found) && found);
    }

    // Batches of 2048, the 300 s pause, acceptance, grouping by type.
    void uploadCycle()
    {
        QVERIFY(initDocumentsDb());
        sqlite3(m_file, "with recursive n(i) as (select 1 union all select i + 1 from n where i < 3000) "
                        "insert into fiscalDocuments (uid, creationDt, cashboxModel, cashboxSerial, cashboxKey, "
                        "cashboxRegNo, docNumber, docType, fiscalCode, fsnumber, document) "
                        "select 'u', '2021-01-26T10:15:30.123', 21, 1, '21##1', 5, i, 1 + 2 * (i % 2), i, 'fs', "
                        "'{}' from n");
        DocumentsDataManager store(true);
        QMap<int, QList<QVariant>> docs;
        QStringList ids;
        QMap<int, QStringList> byType;
        QVERIFY(store.loadDocumentsForSend(docs, ids, byType));
        QCOMPARE(ids.size(), 2048);
        QCOMPARE(docs.keys(), QList<int>({1, 3}));
        QCOMPARE(docs[1].size() + docs[3].size(), 2048);
        QCOMPARE(byType[1].size(), docs[1].size());
        QCOMPARE(docs[3].first().toMap().value("type").toInt(), 3);
        QCOMPARE(docs[3].first().toMap().value("regNo").toString(), QString("5"));
        QStringList second;
        QVERIFY(store.loadDocumentsForSend(docs, second));
        QCOMPARE(second.size(), 952);
        QVERIFY(!store.loadDocumentsForSend(docs, second));
        QVERIFY(docs.isEmpty() && second.isEmpty());
        // Accepted rows never come back; the rest does after 300 s.
        QVERIFY(store.updateDocumentsStatus(byType[3], DocumentsDataManager::DocAccepted));
        m_now = m_now.addSecs(301);
        QVERIFY(store.loadDocumentsForSend(docs, second));
        QCOMPARE(second.size(), 3000 - byType[3].size());
        for (const QString &id : byType[3])
            QVERIFY(!second.contains(id));
        // Scaled exchange timers scale the pause too.
        DocumentsDataManager::setResendPause(10000);
        m_now = m_now.addSecs(11);
        QVERIFY(store.loadDocumentsForSend(docs, second));
        QCOMPARE(second.size(), 3000 - byType[3].size());
        DocumentsDataManager::setResendPause(DocumentsDataManager::kResendSeconds * 1000);
    }

    // A batch holds at most kBatchBytes of documents: 200 of 60,000 bytes go
    // in two (one body of 12 MB would be refused by the cloud at 2048 such);
    // a document larger than the bound goes alone.
    void uploadBatchBytes()
    {
        QVERIFY(initDocumentsDb());
        sqlite3(m_file, "with recursive n(i) as (select 1 union all select i + 1 from n where i < 200) "
                        "insert into fiscalDocuments (uid, creationDt, cashboxModel, cashboxSerial, cashboxKey, "
                        "cashboxRegNo, docNumber, docType, fiscalCode, fsnumber, document) "
                        "select 'u', '2021-01-26T10:15:30.123', 21, 1, '21##1', 5, i, 3, i, 'fs', "
                        "printf('%.*c', case when i = 200 then 9000000 else 60000 end, 'x') from n");
        DocumentsDataManager store(true);
        QMap<int, QList<QVariant>> docs;
        QStringList first, second, third;
        QVERIFY(store.loadDocumentsForSend(docs, first));
        QCOMPARE(first.size(), int(DocumentsDataManager::kBatchBytes / 60000));
        QCOMPARE(docs[3].last().toMap().value("body").toString().size(), 60000);
        QVERIFY(store.loadDocumentsForSend(docs, second));
        QCOMPARE(second.size(), 199 - first.size());
        QVERIFY(store.loadDocumentsForSend(docs, third));
        QCOMPARE(third.size(), 1);
        QCOMPARE(docs[3].first().toMap().value("body").toString().size(), 9000000);
        // Nothing left out: each row was offered once.
        QVERIFY(!store.loadDocumentsForSend(docs, third));
        QCOMPARE(QSet<QString>(first.begin(), first.end()).unite(QSet<QString>(second.begin(), second.end())).size(),
                 199);
    }

    // Documents made while the database cannot take them are held back in
    // order and stored once it can: each once, the next document after them.
    void heldBack()
    {
        installDocumentsSink();
        const QSharedPointer<DocumentSink> sink = DocumentSink::installed();
        QVERIFY(sink);
        setSession(0);
        // "no documents database" is said once when the state begins (debug
        // while it lasts): whether here depends on the cases before.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("document 5 of type 3 .* held back .*\\(1 held back"));
        QVERIFY(!sink->saveDocument(5, 3, 1005, m_now, regData(), {{"1040", 5}}));
        // The next one waits behind it without a try of its own.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("document 6 of type 3 .*\\(2 held back"));
        QVERIFY(!sink->saveDocument(6, 3, 1006, m_now, regData(), {{"1040", 6}}));
        QCOMPARE(heldBackDocuments(), 2);
        setSession(42);
        QVERIFY(initDocumentsDb());
        QVERIFY(sink->saveDocument(7, 3, 1007, m_now, regData(), {{"1040", 7}}));
        QCOMPARE(heldBackDocuments(), 0);
        QVERIFY(saveHeldBackDocuments());
        QCOMPARE(sqlite3(m_file, "select group_concat(docNumber || ':' || fiscalCode) from fiscalDocuments order by id"),
                 QString("5:1005,6:1006,7:1007"));
        DocumentSink::install({});
    }

    void statusUpdate_data()
    {
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("result");
        QTest::addColumn<int>("accepted");
        QStringList all;
        for (int i = 1; i <= 250; ++i)
            all << QString::number(i);
        QTest::newRow("250 ids in three chunks") << all << 1 << true << 250;
        QTest::newRow("status 0 changes nothing") << all << 0 << true << 0;
        QTest::newRow("empty list") << QStringList() << 1 << false << 0;
        QTest::newRow("injected id refused") << QStringList({"1", "2) or (1=1"}) << 1 << false << 0;
        QStringList mixed = all.mid(0, 100) + QStringList({"x"}) + all.mid(100);
        QTest::newRow("bad chunk refused, others go on") << mixed << 1 << true << 151;
    }

    void statusUpdate()
    {
        QFETCH(QStringList, ids);
        QFETCH(int, status);
        QFETCH(bool, result);
        QFETCH(int, accepted);
        QVERIFY(initDocumentsDb());
        sqlite3(m_file, "with recursive n(i) as (select 1 union all select i + 1 from n where i < 300) "
                        "insert into fiscalDocuments (uid, creationDt, cashboxModel, cashboxSerial, cashboxKey, "
                        "cashboxRegNo, docNumber, docType, fiscalCode, fsnumber, document) "
                        "select 'u', '2099-01-01T00:00:00.000', 21, 1, '21##1', 5, i, 1, i, 'fs', '{}' from n");
        if (ids.join(' ').contains(QRegularExpression("[^0-9 ]")))
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("non-numeric id"));
        DocumentsDataManager store(true);
        QCOMPARE(store.updateDocumentsStatus(ids, DocumentsDataManager::FiscDocStatus(status)), result);
        QCOMPARE(sqlite3(m_file, "select count(*) from fiscalDocuments where status = 1").toInt(), accepted);
    }

    // The start's take-up reads every record of the documents store into
    // memory beside the requests (tens of megabytes with a day of 32
    // registers); once it has ended, what it read is given back to the
    // system, not kept in the allocator's arenas until the pool's thread
    // ends, half a minute later.
    void takeUpGivesItsMemoryBack()
    {
#if !defined(__GLIBC__) || defined(TESSAVID_SANITIZER_ALLOCATOR)
        QSKIP("the C library's allocator only: a sanitizer's allocator keeps what is freed aside");
#else
        // The allocator's thresholds fixed as the server's main() fixes them:
        // the C library otherwise raises them after a large block is freed
        // (an earlier case's 9 MB document), and an arena's free top below
        // the raised trim threshold then stays whatever is trimmed.
        mallopt(M_MMAP_THRESHOLD, 512 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
        QVERIFY(initDocumentsDb());
        QVERIFY(HttpCache::initializeDatabase());
        installDocumentsSink();
        const int records = 40000;
        sqlite3(m_file, QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) "
                                       "insert into documentRequests (cabinetId, clientId, sessionId, cashboxKey, "
                                       "lastDoc, docNumber, fiscalCode, requestDigest, keptMs, fsnumber) select 'A', "
                                       "'t' || (i % 64), 'session-' || i, '5##1000' || (10 + i % 32), i - 1, i, "
                                       "3000000000 + i, lower(hex(randomblob(32))), i, '9999078900001234' from n")
                            .arg(records));
        const auto residentKb = [] {
            QFile statm(QStringLiteral("/proc/self/statm"));
            if (!statm.open(QIODevice::ReadOnly))
                return qint64(-1);
            return statm.readAll().split(' ').value(1).toLongLong() * (sysconf(_SC_PAGESIZE) / 1024);
        };
        const qint64 before = residentKb();
        QVERIFY(before > 0);
        startCheckCacheTakeUp();
        QVERIFY(QThreadPool::globalInstance()->waitForDone(120000));
        QVERIFY(HttpCachePrivate::takeUpFinished());
        const qint64 grown = residentKb() - before;
        QVERIFY2(grown < 8 * 1024, qPrintable(QStringLiteral("%1 kB kept after the take-up of %2 records")
                                                  .arg(grown)
                                                  .arg(records)));
    }

    // A request's record prunes its terminal's records kept too long, which
    // reads every record of the terminal past its newest ones (the day's):
    // the commit does it in a small cache of pages, not in SQLite's 2 MB,
    // which every receipt of a busy day filled and freed again.
    void recordPrunesInASmallCache()
    {
        QVERIFY(initDocumentsDb());
        const SqliteMemory memory;
        if (!memory.readable())
            QSKIP("SQLite's memory statistics cannot be read here");
        const qint64 now = HttpCachePrivate::now();
        const int records = 20000;
        sqlite3(m_file, QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) "
                                       "insert into documentRequests (cabinetId, clientId, sessionId, cashboxKey, "
                                       "lastDoc, docNumber, fiscalCode, requestDigest, keptMs, fsnumber) select 'A', "
                                       "'t1', 'session-' || i, '5##100001', i - 1, i, 3000000000 + i, "
                                       "lower(hex(randomblob(32))), %2, '9999078900001234' from n")
                            .arg(records)
                            .arg(now));
        DocumentsDataManager store(true);
        if (memory.used() <= 0)
            QSKIP("SQLite keeps no statistics of its memory in this build");
        MadeRequest made;
        made.cabinetId = QStringLiteral("A");
        made.clientId = QStringLiteral("t1");
        made.sessionId = QStringLiteral("session-new");
        made.registerKey = QStringLiteral("5##100001");
        made.lastDoc = records;
        made.docNumber = records + 1;
        made.fsNumber = QStringLiteral("9999078900001234");
        made.keptMs = now;
        const qint64 before = memory.used();
        memory.highwater(1);
        QVERIFY(store.noteRequest(made));
        const qint64 peak = memory.highwater(0) - before;
        QVERIFY2(peak < 1024 * 1024, qPrintable(QStringLiteral("%1 kB taken by SQLite for one record beside %2 of its "
                                                              "terminal")
                                                   .arg(peak / 1024)
                                                   .arg(records)));
        QCOMPARE(sqlite3(m_file, "select count(*) from documentRequests where clientId = 't1'").toInt(), records + 1);
    }

    // A register's start reads the records of its module (the day's records
    // of every register, here 16 of 20,000 its own) to tell which of its
    // documents they account for, every register at once: in a small cache
    // of pages, not in SQLite's 2 MB each.
    void accountReadsInASmallCache()
    {
        QVERIFY(initDocumentsDb());
        const SqliteMemory memory;
        if (!memory.readable())
            QSKIP("SQLite's memory statistics cannot be read here");
        const int records = 20000;
        sqlite3(m_file, QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) "
                                       "insert into documentRequests (cabinetId, clientId, sessionId, cashboxKey, "
                                       "lastDoc, docNumber, fiscalCode, requestDigest, keptMs, fsnumber) select 'A', "
                                       "'t' || (i % 16), 'session-' || i, '5##1000' || (10 + i % 16), i / 16 - 1, "
                                       "i / 16, 3000000000 + i, lower(hex(randomblob(32))), i, "
                                       "'99990789000012' || (10 + i % 16) from n")
                            .arg(records));
        DocumentsDataManager store(true);
        if (memory.used() <= 0)
            QSKIP("SQLite keeps no statistics of its memory in this build");
        ArchiveAccount account;
        const qint64 before = memory.used();
        memory.highwater(1);
        QVERIFY(store.archiveAccount(QStringLiteral("5##100010"), QStringLiteral("9999078900001210"), records,
                                     account));
        const qint64 peak = memory.highwater(0) - before;
        QVERIFY2(peak < 1024 * 1024, qPrintable(QStringLiteral("%1 kB taken by SQLite to read a module's records "
                                                              "among %2")
                                                   .arg(peak / 1024)
                                                   .arg(records)));
        // Every record of the module up to the last document, none of another.
        QCOMPARE(account.recorded.size(), records / 16);
    }

    void recordPruneReadsWhatItDeletes_data()
    {
        QTest::addColumn<QString>("keptMs");
        QTest::addColumn<int>("pruned");
        // Of 20,000 records of terminal A/t1 (i their order), kept 10 hours
        // or among the 100 newest; :now and :old (11 hours ago) stand in.
        QTest::newRow("all of the day") << ":now - 20000 + i" << 0;
        QTest::newRow("past both, and the day") << "case when i <= 5000 then :old + i else :now - 20000 + i end"
                                                << 5000;
        // The kept clock stepped: old records among the day's, and among the
        // newest (those stay).
        QTest::newRow("out of order") << "case when i % 1000 = 0 or i > 19950 then :old - i else :now - i end" << 19;
    }

    // A request's record prunes its terminal's records exactly as the
    // statement that read all of them did (the same rows go, other terminals'
    // and the cabinet-less terminal of the same name untouched), now reading
    // about what it deletes and the newest rows whatever the day holds; a
    // file of this version made without the kept time's index gets it at
    // the start, its version unchanged.
    void recordPruneReadsWhatItDeletes()
    {
        QFETCH(QString, keptMs);
        QFETCH(int, pruned);
        const qint64 hour = 3600 * 1000;
        // The kept clock stands still, 11 hours on.
        HttpCachePrivate::setClock([] { return 0; });
        const qint64 now = HttpCachePrivate::now() + 11 * hour;
        HttpCachePrivate::setKeptTime(now);
        struct Settings {
            const int size = HttpCachePrivate::cacheSize();
            const quint8 policy = HttpCachePrivate::gcPolicy();
            const int hours = HttpCachePrivate::keepHours();
            ~Settings() { HttpCachePrivate::setCacheSettings(size, policy, hours); }
        } settings;
        HttpCachePrivate::setCacheSettings(100, HttpCachePrivate::GcCabinet, 10);
        QVERIFY(initDocumentsDb());
        const QString insert = QStringLiteral(
            "with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) insert into documentRequests "
            "(cabinetId, clientId, sessionId, cashboxKey, docNumber, keptMs) select %2, %3, 's' || i, '5##100001', i, "
            "%4 from n");
        const QString old = QString::number(now - 11 * hour);
        sqlite3(m_file, insert.arg(20000).arg("'A'", "'t1'", QString(keptMs).replace(":now", QString::number(now))
                                                                   .replace(":old", old)));
        sqlite3(m_file, insert.arg(10).arg("'A'", "'t2'", old) + "; " + insert.arg(10).arg("null", "'t1'", old)
                            + "; drop index docreq_kept_idx");
        QVERIFY(initDocumentsDb());
        QCOMPARE(sqlite3(m_file, "select count(*) from sqlite_master where name = 'docreq_kept_idx'"), QString("1"));
        QCOMPARE(sqlite3(m_file, "select metadataVersion from documentsmetadata"), QString("4"));

        // What the statement that read every record deletes, on a copy.
        const QString copy = m_dir->filePath("copy.db");
        sqlite3(m_file, QStringLiteral("vacuum into '%1'").arg(copy));
        sqlite3(copy, QStringLiteral(
                          "insert into documentRequests (cabinetId, clientId, sessionId, cashboxKey, docNumber, "
                          "keptMs) values ('A', 't1', 'new', '5##100001', 30000, %1); delete from documentRequests "
                          "where cabinetId is 'A' and clientId = 't1' and keptMs < %2 and id < (select "
                          "coalesce(min(id), 0) from (select id from documentRequests where cabinetId is 'A' and "
                          "clientId = 't1' order by id desc limit 100))")
                          .arg(now)
                          .arg(now - 10 * hour));

        // The virtual machine's steps of the prune, as the connection ends it.
        DocumentsDataManager store(true);
        MadeRequest made;
        made.cabinetId = QStringLiteral("A");
        made.clientId = QStringLiteral("t1");
        made.sessionId = QStringLiteral("new");
        made.registerKey = QStringLiteral("5##100001");
        made.docNumber = 30000;
        made.keptMs = now;
        const StepCount count = stepsOf("delete from documentRequests where cabinetId is",
                                        [&] { return store.noteRequest(made); });
        if (!count.readable)
            QSKIP("SQLite's statement statistics cannot be read here");
        QVERIFY(count.ran);
        const int steps = count.steps;

        const char *const ids = "select group_concat(id) from (select id from documentRequests order by id)";
        QCOMPARE(sqlite3(m_file, ids), sqlite3(copy, ids));
        QCOMPARE(sqlite3(m_file, "select count(*) from documentRequests").toInt(), 20000 + 20 + 1 - pruned);
        // A row deleted takes about 25 steps; reading the day's 20,000 rows
        // past the newest took 100,000 with nothing deleted.
        QVERIFY2(steps >= 0 && steps < 40 * (pruned + 100) + 1000,
                 qPrintable(QStringLiteral("%1 steps to prune %2 records").arg(steps).arg(pruned)));
    }

    // A register's start compares its storage with the request records of
    // its module and the module-less ones of its key (up to its last
    // number) exactly as the statement that read every record of the day
    // did, now reading those alone: a table of cases among 20,000 records of
    // other registers and modules, with and without a module. A file of this
    // version made without the index by storage module gets it at the start,
    // its version unchanged.
    void startAccountReadsItsOwnRecords()
    {
        QVERIFY(initDocumentsDb());
        const pellan::RegData reg = regData("5", "100001");
        const QString fs = reg.fsNumber();
        QVERIFY(save(5, 3, m_now, reg));
        QVERIFY(save(6, 3, m_now, reg));
        const QString key = sqlite3(m_file, "select distinct cashboxKey from fiscalDocuments");
        const QString other = QStringLiteral("5##777777");
        const qint64 last = 30;
        struct Record {
            qint64 number;
            QString module; // empty: none (an older file's record)
            QString key;
        };
        const QList<Record> cases = {
            {1, fs, key}, {2, fs, key}, {3, fs, key}, // of this module
            {31, fs, key},                              // beyond the last number
            {4, fs, other},                             // of this module under another key
            {7, "9999078900005678", key},               // of another module of this key
            {5, QString(), key},                        // no module, this key, the store holds it
            {8, QString(), key},                        // no module, this key, not held
            {32, QString(), key},                       // no module, beyond the last number
            {6, QString(), other},                      // no module, another key
        };
        QString records = QStringLiteral(
            "with recursive n(i) as (select 1 union all select i + 1 from n where i < 20000) insert into "
            "documentRequests (cabinetId, clientId, sessionId, cashboxKey, docNumber, keptMs, fsnumber) select 'A', "
            "'t' || (i % 50), 'o' || i, '5##2' || (i % 400), i, 0, case when i % 10 = 0 then null else '99990789' || "
            "printf('%08d', i % 400) end from n;");
        for (int i = 0; i < cases.size(); ++i)
            records += QStringLiteral("insert into documentRequests (cabinetId, clientId, sessionId, cashboxKey, "
                                      "docNumber, keptMs, fsnumber) values ('A', 't', 's%1', '%2', %3, 0, %4);")
                           .arg(i)
                           .arg(cases[i].key)
                           .arg(cases[i].number)
                           .arg(cases[i].module.isEmpty() ? QStringLiteral("null") : "'" + cases[i].module + "'");
        sqlite3(m_file, records + "drop index docreq_storage_idx");
        QVERIFY(initDocumentsDb());
        QCOMPARE(sqlite3(m_file, "select count(*) from sqlite_master where name = 'docreq_storage_idx'"), QString("1"));
        QCOMPARE(sqlite3(m_file, "select metadataVersion from documentsmetadata"), QString("4"));

        // The statement's rows here and, on a copy without the index, as it
        // read them before.
        const QString rows = QStringLiteral(
                                 "select group_concat(docNumber || ':' || nullish) from (select docNumber, fsnumber is "
                                 "null as nullish from documentRequests where (fsnumber = '%1' or (fsnumber is null "
                                 "and cashboxKey = '%2')) and docNumber <= %3 order by docNumber)")
                                 .arg(fs, key)
                                 .arg(last);
        const QString copy = m_dir->filePath("copy.db");
        sqlite3(m_file, QStringLiteral("vacuum into '%1'").arg(copy));
        sqlite3(copy, "drop index docreq_storage_idx");
        QCOMPARE(sqlite3(m_file, rows), QString("1:0,2:0,3:0,4:0,5:1,8:1"));
        QCOMPARE(sqlite3(copy, rows), sqlite3(m_file, rows));

        DocumentsDataManager store(true);
        ArchiveAccount account;
        const StepCount count = stepsOf("select docNumber, fsnumber is null from documentRequests",
                                        [&] { return store.archiveAccount(key, fs, last, account); });
        if (!count.readable)
            QSKIP("SQLite's statement statistics cannot be read here");
        QVERIFY(count.ran);
        QCOMPARE(account.recorded, (QSet<qint64>{1, 2, 3, 4, 5}));
        // A record read takes a few steps; reading the day's 20,000 took
        // about 100,000.
        QVERIFY2(count.steps >= 0 && count.steps < 300, qPrintable(QStringLiteral("%1 steps").arg(count.steps)));
    }

    // Every request the check cache notes as made is recorded in the store
    // too (the installed made sink), once per document; a terminal's
    // records go only past both of what keeps a cache row (its keeping time
    // and its newest rows); and a start with a lost check cache takes the
    // last record of every request up into the new cache as made, never a
    // shift opening made on a request's way.
    void requestRecords()
    {
        QVERIFY(initDocumentsDb());
        QVERIFY(HttpCache::initializeDatabase());
        HttpCachePrivate::setCacheSettings(2, HttpCachePrivate::GcCabinet, 10);
        qint64 source = 0;
        HttpCachePrivate::setClock([&source] { return source; });
        installDocumentsSink();
        const qint64 hour = 3600 * 1000;
        // Requests of terminal t1 an hour apart (the last one first noted for
        // an earlier document, then for its own), one of t2 long ago.
        const auto made = [](const QString &client, const QString &session, qint64 docNumber) {
            HttpCache cache;
            if (!cache.lookup(false, "A", client, session).state)
                cache.storeIncomingCheckData("A", client, session, {{"session", session}});
            RequestProgress progress;
            progress.state = RequestState::Made;
            progress.registerKey = "5##100001";
            progress.lastDoc = docNumber - 1;
            progress.docNumber = docNumber;
            progress.fiscalSign = 3000000000 + docNumber;
            progress.fsNumber = "9999078900001234";
            return cache.noteProgress("A", client, session, progress);
        };
        QVERIFY(made("t2", "old", 1));
        for (int i = 1; i <= 14; ++i) {
            source += hour;
            QVERIFY(made("t1", QStringLiteral("s%1").arg(i), i + 1));
        }
        QVERIFY(made("t1", "s14", 16));
        QVERIFY(made("t1", "s14", 16));
        // A request whose only record is the shift opening made on its way.
        QVERIFY(save(30, 2, m_now, regData("5", "100001")));
        QVERIFY(made("t3", "cut", 30));
        QCOMPARE(sqlite3(m_file, "select count(*) from documentRequests where clientId = 't2'"), QString("1"));
        // Kept 10 hours, or among the terminal's 2 newest: s4 (noted 4 hours
        // in) and later stay.
        QCOMPARE(sqlite3(m_file, "select group_concat(sessionId || ':' || docNumber, ' ') from (select * from "
                                 "documentRequests where clientId = 't1' order by id)"),
                 QString("s4:5 s5:6 s6:7 s7:8 s8:9 s9:10 s10:11 s11:12 s12:13 s13:14 s14:15 s14:16"));
        const QString digest = sqlite3(m_file, "select requestDigest from documentRequests where sessionId = 's9'");
        QCOMPARE(digest, HttpCachePrivate::canonicalDigest({{"session", "s9"}}));

        // The cache is lost; a start takes the requests up again.
        const QString cacheFile = TessavidConfig().httpCacheFile();
        for (const QString &suffix : {QString(), QString("-wal"), QString("-shm")})
            QFile::remove(cacheFile + suffix);
        HttpCachePrivate::setClock(nullptr);
        QVERIFY(HttpCache::initializeDatabase());
        QVERIFY(initDocumentsDb());
        QCOMPARE(sqlite3(cacheFile, "select count(*) from checksCache where requestState = 4 and outgoing is null"),
                 QString("12"));
        const CachedCheck back = HttpCache().lookup(false, "A", "t1", "s14",
                                                    QVariantMap{{"session", "s14"}}, "5##100001");
        QCOMPARE(int(back.state), int(CachedCheck::Pending));
        QCOMPARE(back.progress.docNumber, qint64(16));
        QCOMPARE(back.progress.lastDoc, qint64(15));
        QCOMPARE(back.progress.fiscalSign, qint64(3000000016));
        QCOMPARE(back.progress.fsNumber, QString("9999078900001234"));
        QCOMPARE(int(HttpCache().lookup(false, "A", "t3", "cut").state), int(CachedCheck::Missing));
        // What a start's new request asks before the listing: any record of
        // its identity (the shift opening's too), none once collected.
        for (const auto &row : {std::make_pair(QString("s14"), true), std::make_pair(QString("s3"), false)}) {
            bool found = !row.second;
            QVERIFY(DocumentsDataManager(false).hasRequest("A", "t1", row.first, found));
            QCOMPARE(found, row.second);
        }
        bool cut = false;
        QVERIFY(DocumentsDataManager(false).hasRequest("A", "t3", "cut", cut));
        QVERIFY(cut);
        QVERIFY(HttpCachePrivate::now() >= 14 * hour);
        // A second start finds nothing to take up.
        QCOMPARE(rebuildCheckCache(), 0);
        // A store put back from a copy older than a record: the start records
        // again what the cache notes as made, once.
        sqlite3(m_file, "delete from documentRequests where sessionId in ('s13', 's14')");
        QCOMPARE(rebuildCheckCache(), 0);
        QCOMPARE(sqlite3(m_file, "select group_concat(sessionId || ':' || docNumber || ':' || fiscalCode || ':' || "
                                 "fsnumber, ' ') from (select * from documentRequests where sessionId in ('s13', "
                                 "'s14') order by id)"),
                 QString("s13:14:3000000014:9999078900001234 s14:16:3000000016:9999078900001234"));
        QCOMPARE(rebuildCheckCache(), 0);
        QCOMPARE(sqlite3(m_file, "select count(*) from documentRequests where sessionId in ('s13', 's14')"),
                 QString("2"));

        // Once an opening made on a request's way was accepted a day ago and
        // its row goes, the request's record naming it goes too: a lost cache
        // never takes the opening up as the request's document.
        QVERIFY(save(40, 2, m_now.addSecs(-25 * 3600), regData("5", "100001")));
        QVERIFY(made("t4", "late", 40));
        {
            DocumentsDataManager store(true);
            const QString id = sqlite3(m_file, "select id from fiscalDocuments where docNumber = 40");
            QVERIFY(store.updateDocumentsStatus({id}, DocumentsDataManager::DocAccepted));
        }
        QCOMPARE(sqlite3(m_file, "select count(*) from fiscalDocuments where docNumber = 40"), QString("0"));
        QCOMPARE(sqlite3(m_file, "select count(*) from documentRequests where clientId = 't4'"), QString("0"));
        for (const QString &suffix : {QString(), QString("-wal"), QString("-shm")})
            QFile::remove(cacheFile + suffix);
        QVERIFY(HttpCache::initializeDatabase());
        QVERIFY(initDocumentsDb());
        QCOMPARE(int(HttpCache().lookup(false, "A", "t4", "late").state), int(CachedCheck::Missing));
        QCOMPARE(int(HttpCache().lookup(false, "A", "t3", "cut").state), int(CachedCheck::Missing));

        // A module replaced since numbers its documents from 1 again: the
        // new module's shift opening of a request's number, accepted a day
        // ago, is not that request's document, and neither the clean-up nor
        // the start's reading takes the record for it.
        QVERIFY(made("t5", "old-module", 41));
        pellan::RegData replaced = regData("5", "100001");
        replaced.setFsNumber(QStringLiteral("9999078900005678"));
        QVERIFY(save(41, 2, m_now.addSecs(-25 * 3600), replaced));
        {
            DocumentsDataManager store(true);
            const QString id = sqlite3(m_file, "select id from fiscalDocuments where docNumber = 41");
            QVERIFY(store.updateDocumentsStatus({id}, DocumentsDataManager::DocAccepted));
        }
        QCOMPARE(sqlite3(m_file, "select count(*) from fiscalDocuments where docNumber = 41"), QString("0"));
        QCOMPARE(sqlite3(m_file, "select docNumber || ':' || fsnumber from documentRequests where clientId = 't5'"),
                 QString("41:9999078900001234"));
        QVERIFY(save(41, 2, m_now, replaced));
        for (const QString &suffix : {QString(), QString("-wal"), QString("-shm")})
            QFile::remove(cacheFile + suffix);
        QVERIFY(HttpCache::initializeDatabase());
        QVERIFY(initDocumentsDb());
        QCOMPARE(HttpCache().lookup(false, "A", "t5", "old-module").progress.docNumber, qint64(41));

        // Records of an older file name no module: they are matched by
        // register and number, a shift opening of theirs is not taken up,
        // a receipt is; a request's newer record naming its module stands
        // for it over an older one naming none.
        QVERIFY(save(42, 2, m_now, regData("5", "100001")));
        QVERIFY(save(43, 3, m_now, regData("5", "100001")));
        QVERIFY(save(44, 3, m_now, regData("5", "100001")));
        const QString key = sqlite3(m_file, "select cashboxKey from fiscalDocuments where docNumber = 43");
        const QString kept = sqlite3(m_file, "select max(keptMs) from documentRequests");
        QString older;
        for (const auto &record : {std::make_pair("old-opening", 42), std::make_pair("old-receipt", 43),
                                   std::make_pair("both", 43)})
            older += QStringLiteral("insert into documentRequests (cabinetId, clientId, sessionId, cashboxKey, "
                                    "docNumber, keptMs) values ('A', 't6', '%1', '%2', %3, %4);")
                         .arg(record.first, key)
                         .arg(record.second)
                         .arg(kept);
        older += QStringLiteral("insert into documentRequests (cabinetId, clientId, sessionId, cashboxKey, "
                                "docNumber, keptMs, fsnumber) values ('A', 't6', 'both', '%1', 44, %2, "
                                "'9999078900001234');")
                     .arg(key, kept);
        sqlite3(m_file, older);
        for (const QString &suffix : {QString(), QString("-wal"), QString("-shm")})
            QFile::remove(cacheFile + suffix);
        QVERIFY(HttpCache::initializeDatabase());
        QVERIFY(initDocumentsDb());
        QCOMPARE(int(HttpCache().lookup(false, "A", "t6", "old-opening").state), int(CachedCheck::Missing));
        QCOMPARE(HttpCache().lookup(false, "A", "t6", "old-receipt").progress.docNumber, qint64(43));
        QCOMPARE(HttpCache().lookup(false, "A", "t6", "both").progress.docNumber, qint64(44));
    }

    // Clean-up removes accepted rows older than a day, never unsent ones.
    // Which documents of a storage module no record accounts for: a
    // request's document only by its record (one of an older file, naming
    // no module, only where the store holds the module's row), any other
    // kind by its row; judged from the run of numbers that reaches the
    // newest row, or from the first row of the last day when that is
    // earlier (no clean-up made its gaps); a module replaced since (from 1);
    // a register the store never saw (nothing). Which requests the records
    // name as the makers of one document, by the same rule.
    void archiveAccount()
    {
        QVERIFY(initDocumentsDb());
        const pellan::RegData reg = regData("5", "100001");
        const QString fs = reg.fsNumber();
        QVERIFY(save(3, 3, m_now.addDays(-3), reg)); // an old one the cloud has not accepted
        QVERIFY(save(10, 2, m_now, reg));
        for (int n = 11; n <= 19; ++n)
            QVERIFY(save(n, 3, m_now, reg));
        QVERIFY(save(20, 5, m_now, reg));
        const QString key = sqlite3(m_file, "select distinct cashboxKey from fiscalDocuments");
        QString records;
        const auto record = [&](int n, const QString &module) {
            records += QStringLiteral("insert into documentRequests (cabinetId, clientId, sessionId, cashboxKey, "
                                      "docNumber, keptMs, fsnumber) values ('A', 't', 's%1%2', '%3', %1, 0, %4);")
                               .arg(n)
                               .arg(module.size())
                               .arg(key, module.isEmpty() ? QStringLiteral("null") : "'" + module + "'");
        };
        for (int n : {11, 12, 13, 14, 17, 18, 19, 22})
            record(n, fs);
        record(16, QString()); // the store holds its row: accounted
        record(23, QString()); // no row: a module replaced since may have made it
        record(2, QStringLiteral("9999078900005678"));
        sqlite3(m_file, records);
        using Ranges = QList<QPair<qint64, qint64>>;
        DocumentsDataManager store(true);
        ArchiveAccount account;
        QVERIFY(store.archiveAccount(key, fs, 25, account));
        QCOMPARE(account.unaccounted(25), (Ranges{{15, 15}, {21, 21}, {23, 25}}));
        QCOMPARE(account.unaccounted(20), (Ranges{{15, 15}}));
        // Which requests the records name as the makers of one document of
        // the module: by the same rule (one of an older file only where the
        // store holds the module's row), of that register only.
        const auto makers = [&](const QString &registerKey, const QString &module, qint64 number) {
            QList<QStringList> found;
            return store.madeFor(registerKey, module, number, found) ? found : QList<QStringList>{{"unread"}};
        };
        QCOMPARE(makers(key, fs, 11), (QList<QStringList>{{"A", "t", "s1116"}}));
        QCOMPARE(makers(key, fs, 16), (QList<QStringList>{{"A", "t", "s160"}}));
        QCOMPARE(makers(key, fs, 15), QList<QStringList>());
        QCOMPARE(makers(key, fs, 23), QList<QStringList>());
        QCOMPARE(makers(key, fs, 2), QList<QStringList>());
        QCOMPARE(makers(key, "9999078900005678", 2), (QList<QStringList>{{"A", "t", "s216"}}));
        QCOMPARE(makers("5##999999", fs, 11), QList<QStringList>());
        // A shift opening after a gap (databases put back): the gap is no
        // clean-up's, the rows before it being of the last day.
        QVERIFY(save(30, 2, m_now, reg));
        QVERIFY(store.archiveAccount(key, fs, 30, account));
        QCOMPARE(account.unaccounted(30), (Ranges{{15, 15}, {21, 21}, {23, 29}}));
        QVERIFY(save(8, 2, m_now.addDays(-2), reg));
        QVERIFY(store.archiveAccount(key, fs, 30, account));
        QCOMPARE(account.unaccounted(30), (Ranges{{15, 15}, {21, 21}, {23, 29}}));
        // The module replaced: its documents from 1, but for the recorded one.
        QVERIFY(store.archiveAccount(key, "9999078900005678", 4, account));
        QVERIFY(account.stored.isEmpty());
        QCOMPARE(account.unaccounted(4), (Ranges{{1, 1}, {3, 4}}));
        QVERIFY(store.archiveAccount("5##999999", "9999078900009999", 4, account));
        QCOMPARE(account.unaccounted(4), Ranges());
        // The modules the register had before the one named, each with its
        // last stored number (another register's rows apart), and a stored
        // document read back whole.
        pellan::RegData earlier = reg;
        earlier.setFsNumber(QStringLiteral("9999078900005678"));
        QVERIFY(save(6, 3, m_now, earlier));
        QVERIFY(save(7, 3, m_now, earlier));
        pellan::RegData elsewhere = regData("5", "100002");
        elsewhere.setFsNumber(QStringLiteral("9999078900007777"));
        QVERIFY(save(9, 3, m_now, elsewhere));
        QMap<QString, qint64> modules;
        QVERIFY(store.otherModules(key, fs, modules));
        QCOMPARE(modules, (QMap<QString, qint64>{{"9999078900005678", 7}}));
        QVERIFY(store.otherModules(key, "9999078900005678", modules));
        QCOMPARE(modules, (QMap<QString, qint64>{{fs, 30}}));
        qint64 type = 0;
        QJsonObject document;
        bool found = false;
        QVERIFY(store.storedDocument("9999078900005678", 7, type, document, found));
        QVERIFY(found);
        QCOMPARE(type, qint64(3));
        QCOMPARE(document.value("1040").toInt(), 7);
        QVERIFY(store.storedDocument("9999078900005678", 8, type, document, found));
        QVERIFY(!found);
    }

    void garbage()
    {
        QVERIFY(initDocumentsDb());
        const QDateTime old = m_now.addSecs(-25 * 3600);
        QVERIFY(save(1, 1, old));
        QVERIFY(save(2, 1, old));
        QVERIFY(save(3, 1, m_now.addSecs(-3600)));
        QVERIFY(save(4, 1, old.addYears(-3)));
        DocumentsDataManager store(true);
        QVERIFY(store.updateDocumentsStatus({"1", "3"}, DocumentsDataManager::DocAccepted));
        QCOMPARE(sqlite3(m_file, "select group_concat(docNumber) from fiscalDocuments order by id"),
                 QString("2,3,4"));
    }

    // Eight register threads save while another loads, marks and cleans up:
    // every saved row is committed and either pending or accepted.
    void concurrentSaves()
    {
        QVERIFY(initDocumentsDb());
        std::atomic<int> saved{0};
        std::atomic<int> failed{0};
        std::atomic<bool> stop{false};
        QList<QThread *> threads;
        for (int t = 0; t < 8; ++t) {
            threads << QThread::create([t, &saved, &failed] {
                for (int i = 0; i < 150; ++i)
                    (save(t * 1000 + i) ? saved : failed)++;
            });
        }
        std::atomic<int> marked{0};
        QThread *uploader = QThread::create([&] {
            while (!stop) {
                DocumentsDataManager store(true);
                QMap<int, QList<QVariant>> docs;
                QStringList ids;
                if (store.loadDocumentsForSend(docs, ids) && store.updateDocumentsStatus(ids, DocumentsDataManager::DocAccepted))
                    marked += ids.size();
            }
        });
        uploader->start();
        for (QThread *t : threads)
            t->start();
        for (QThread *t : threads)
            QVERIFY(t->wait(120000));
        stop = true;
        QVERIFY(uploader->wait(60000));
        qDeleteAll(threads);
        delete uploader;
        QCOMPARE(failed.load(), 0);
        QCOMPARE(saved.load(), 1200);
        QCOMPARE(sqlite3(m_file, "select count(*) from fiscalDocuments").toInt(), 1200);
        QCOMPARE(sqlite3(m_file, "select count(*) from fiscalDocuments where status = 1").toInt(), marked.load());
    }
};

QTEST_GUILESS_MAIN(TestDocuments)
#include "tst_documents.moc"
