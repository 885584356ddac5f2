// The documents store on a file system that cannot write: a read-only or a
// full one, made for the test with a tmpfs in a private mount namespace
// (root only; elsewhere the cases are skipped). The store is kept as it is,
// said with its path and the error, and what could not be written (the
// documents and the records of their requests) is held back and written
// once the store can write again, the records also across a restart.
#include "config/tessavidconfig.h"
#include "httpcache/httpcache.h"
#include "mgr/documentsdatamanager.h"
#include "mgr/documentsdbconnector.h"
#include "network/appsession.h"
#include "processing/documentsink.h"
#include "regdata.h"
#include "../sqlite3cli.h"
#include "documentsfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool mountTmpfs(const QString &path, const QByteArray &options)
{
    return ::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, options.constData()) == 0;
}

bool remount(const QString &path, unsigned long flags)
{
    return ::mount(nullptr, QFile::encodeName(path).constData(), nullptr, MS_REMOUNT | flags, "size=2m,mode=0700") == 0;
}

int modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Fills the file system of a folder to its last byte.
void fill(const QString &file)
{
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return;
    QByteArray block(1 << 16, '\0');
    while (block.size() > 0) {
        if (out.write(block) != block.size())
            block.resize(block.size() / 2);
    }
}

} // namespace

class TestDocumentsDisk : public QObject
{
    Q_OBJECT

private:
    bool m_mounts = false;
    QScopedPointer<QTemporaryDir> m_dir;
    QString m_folder;
    QString m_file;

    // A request made for document n of register 5##100001, noted in the
    // check cache (whose made sink records it in the store).
    static bool made(const QString &session, qint64 n)
    {
        HttpCache cache;
        if (!cache.lookup(false, "A", "t1", session).state)
            cache.storeIncomingCheckData("A", "t1", session, {{"session", session}});
        RequestProgress progress;
        progress.state = RequestState::Made;
        progress.registerKey = "5##100001";
        progress.lastDoc = n - 1;
        progress.docNumber = n;
        progress.fiscalSign = 3000000000 + n;
        return cache.noteProgress("A", "t1", session, progress);
    }

    QString records() const
    {
        return sqlite3(m_file, "select group_concat(sessionId || ':' || docNumber, ' ') from (select * from "
                               "documentRequests order by id)");
    }

    QStringList asideFiles() const
    {
        return QDir(m_folder).entryList({"docs_42.db.bad-*"}, QDir::Files);
    }

private slots:
    void initTestCase()
    {
        // Mounts of this process only, never seen outside it.
        m_mounts = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0
                   && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }

    void init()
    {
        if (!m_mounts)
            QSKIP("needs root and a private mount namespace");
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
        qputenv("ALLUSERSPROFILE", m_dir->path().toUtf8());
        const QString config = TessavidConfig::configFileName();
        QDir().mkpath(QFileInfo(config).absolutePath());
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[PINDALE]\n");
        file.close();
        setSession(42);
        m_file = TessavidConfig().documentsDbFile(42);
        m_folder = QFileInfo(m_file).absolutePath();
        QVERIFY(QDir().mkpath(m_folder));
        QVERIFY(mountTmpfs(m_folder, "size=2m,mode=0700"));
    }

    void cleanup()
    {
        DocumentSink::install({});
        HttpCachePrivate::setMadeSink(nullptr);
        HttpCachePrivate::setInitialised(false);
        if (!m_folder.isEmpty())
            ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
        m_folder.clear();
        m_dir.reset();
    }

    void unwritable_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("said");
        QTest::newRow("read-only") << "read-only" << "read-only file system";
        QTest::newRow("full") << "full" << "no space left on device";
    }

    // A store that cannot write is kept as it is and said as that; the
    // documents and the request records made meanwhile are held back (the
    // records also in a side file, owner-only, above the store's folder
    // that cannot take it) and written once the store opens again.
    void unwritable()
    {
        QFETCH(QString, fault);
        QFETCH(QString, said);
        QVERIFY(HttpCache::initializeDatabase());
        QVERIFY(initDocumentsDb());
        installDocumentsSink();
        const QSharedPointer<DocumentSink> sink = DocumentSink::installed();
        const pellan::RegData reg = regData("5", "100001");
        QVERIFY(sink->saveDocument(1, 3, 3000000001, QDateTime::currentDateTime(), reg, {{"1040", 1}}));
        QVERIFY(made("r1", 1));
        QCOMPARE(records(), QString("r1:1"));
        const QByteArray before = [this] {
            sqlite3(m_file, "pragma wal_checkpoint(TRUNCATE)");
            QFile file(m_file);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        QVERIFY(!before.isEmpty());

        if (fault == "read-only")
            QVERIFY(remount(m_folder, MS_RDONLY));
        else
            fill(m_folder + "/filler");
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(QStringLiteral("The documents database %1 cannot be used: .*\\(%2 "
                                                               "\\(%3\\)\\)\\. It is kept as it is")
                                                    .arg(QRegularExpression::escape(m_file), said,
                                                         QRegularExpression::escape(
                                                             QFileInfo(m_file).absoluteFilePath()))));
        QVERIFY(!initDocumentsDb());
        QVERIFY(asideFiles().isEmpty());

        // Made meanwhile: held back, in order.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("document 2 of type 3 .* held back"));
        QVERIFY(!sink->saveDocument(2, 3, 3000000002, QDateTime::currentDateTime(), reg, {{"1040", 2}}));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("record of request A t1 r2 \\(document 2 .*\\(1 held"));
        QVERIFY(made("r2", 2));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("record of request A t1 r3 \\(document 3 .*\\(2 held"));
        QVERIFY(made("r3", 3));
        QCOMPARE(heldBackRequests(), 2);
        // Beside the store where it fits (a full file system may still take
        // a small file), else in the folder above.
        const QString beside = m_file + ".requests";
        const QString above = QFileInfo(m_folder).absolutePath() + "/docs_42.db.requests";
        QVERIFY(QFileInfo::exists(beside) != QFileInfo::exists(above));
        if (fault == "read-only")
            QVERIFY(QFileInfo::exists(above));
        const QString side = QFileInfo::exists(beside) ? beside : above;
        QCOMPARE(modeOf(side), 0600);
        QFile held(side);
        QVERIFY(held.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = held.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QCOMPARE(QJsonDocument::fromJson(lines.at(1)).object().value("sessionId").toString(), QString("r3"));
        held.close();

        // The store's place comes back: the file is the same, and the next
        // examination writes what was held back.
        if (fault == "read-only")
            QVERIFY(remount(m_folder, 0));
        else
            QVERIFY(QFile::remove(m_folder + "/filler"));
        QVERIFY(asideFiles().isEmpty());
        {
            QFile file(m_file);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), before);
        }
        QVERIFY(initDocumentsDb());
        QCOMPARE(heldBackRequests(), 0);
        QCOMPARE(heldBackDocuments(), 0);
        QVERIFY(!QFileInfo::exists(beside));
        QVERIFY(!QFileInfo::exists(above));
        QCOMPARE(records(), QString("r1:1 r2:2 r3:3"));
        QCOMPARE(sqlite3(m_file, "select group_concat(docNumber) from fiscalDocuments order by id"), QString("1,2"));
        QVERIFY(asideFiles().isEmpty());
    }

    // Records a run held back when it ended are written by the next one;
    // a line that is no record is said and skipped.
    void heldAcrossRestart()
    {
        QVERIFY(HttpCache::initializeDatabase());
        QVERIFY(initDocumentsDb());
        QFile side(m_file + ".requests");
        QVERIFY(side.open(QIODevice::WriteOnly));
        side.write("{\"cabinetId\":\"A\",\"clientId\":\"t1\",\"sessionId\":\"k1\",\"registerKey\":\"5##100001\","
                   "\"lastDoc\":6,\"docNumber\":7,\"fiscalSign\":3000000007,\"requestDigest\":\"d7\",\"keptMs\":70}\n"
                   "not a record\n"
                   "{\"cabinetId\":null,\"clientId\":\"t1\",\"sessionId\":\"k2\",\"registerKey\":\"5##100001\","
                   "\"lastDoc\":-1,\"docNumber\":8,\"fiscalSign\":3000000008,\"requestDigest\":\"d8\",\"keptMs\":80}\n");
        side.close();
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("is no request record: not a record"));
        QVERIFY(initDocumentsDb());
        QVERIFY(!side.exists());
        QCOMPARE(sqlite3(m_file, "select group_concat(coalesce(cabinetId, '-') || ' ' || sessionId || ' ' || "
                                 "coalesce(lastDoc, '-') || ' ' || docNumber || ' ' || fiscalCode || ' ' || "
                                 "requestDigest || ' ' || keptMs, ', ') from (select * from documentRequests order "
                                 "by id)"),
                 QString("A k1 6 7 3000000007 d7 70, - k2 - 8 3000000008 d8 80"));
    }
};

QTEST_GUILESS_MAIN(TestDocumentsDisk)
#include "tst_documentsdisk.moc"
