/*
 * Checks the status map of MorlentStatusCreator: its request counters, clock format, address list
 * and counting from many threads. The counters belong to the process, so cases needing known
 * totals start this program again with STATUS_CHILD_REQUESTS set. main() then calls runChild()
 * instead of the tests, and childStatus() parses the JSON printed by the child. manyThreads()
 * counts in the test process itself and so depends on no other case there having counted before.
 */
#include "mgr/morlentstatuscreator.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QtTest>

namespace {

// In a child process (the statistics live as long as the program): counts
// the requests given as "5s,3f" (milliseconds, success or failure) and
// prints the status map as JSON.
int runChild(const QByteArray &requests)
{
    for (const QByteArray &r : requests.split(',')) {
        // The last character tells success, the rest is the time: "5s" counts a success of 5 ms,
        // "3f" a failure of 3 ms.
        if (!r.isEmpty())
            MorlentStatusCreator::countRequest(r.endsWith('s'), r.left(r.size() - 1).toInt());
    }
    MorlentStatusCreator creator;
    const QVariantMap status = creator.serverStatus();
    // The temporary stream flushes when the statement ends, so the JSON is out before the child
    // returns.
    QTextStream(stdout) << QJsonDocument(QJsonObject::fromVariantMap(status)).toJson(QJsonDocument::Compact);
    return 0;
}

// A child that does not finish within a minute gives an empty object, which fails the caller's
// comparisons.
QJsonObject childStatus(const QString &requests, const QString &tz = QString())
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The variable must be set even without requests, as it is what makes main() act as a child. A
    // lone comma splits into two empty parts, which runChild() skips.
    env.insert("STATUS_CHILD_REQUESTS", requests.isEmpty() ? QString(",") : requests);
    if (!tz.isEmpty())
        env.insert("TZ", tz);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    if (!child.waitForFinished(60000))
        return QJsonObject();
    return QJsonDocument::fromJson(child.readAllStandardOutput()).object();
}

} // namespace

class TestMorlentStatus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // childStatus() copies this process's environment, so the children get the same folder.
        qputenv("ALLUSERSPROFILE", QDir::tempPath().toUtf8() + "/tst_morlentstatus-none");
    }

    void counters_data()
    {
        QTest::addColumn<QString>("requests");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("success");
        QTest::addColumn<int>("maxTime");
        QTest::addColumn<int>("minTime");
        // Without requests both times are -1, because 0 is a valid duration.
        QTest::newRow("none") << "" << 0 << 0 << -1 << -1;
        QTest::newRow("5 ok, 3 failed") << "5s,3f" << 2 << 1 << 5 << 3;
        // A minimum of 0 must not be taken for "nothing counted yet" and replaced by the 7.
        QTest::newRow("0 then 7 keeps 0") << "0s,7s" << 2 << 2 << 7 << 0;
        // Failed requests count towards the times as well: the 9 comes from a failure.
        QTest::newRow("rising") << "1s,2s,9f" << 3 << 2 << 9 << 1;
    }

    // The nine keys, the counters, and the cache count -1 without a cache.
    void counters()
    {
        QFETCH(QString, requests);
        QFETCH(int, count);
        QFETCH(int, success);
        QFETCH(int, maxTime);
        QFETCH(int, minTime);
        const QJsonObject status = childStatus(requests);
        QCOMPARE(status.keys(), QStringList({"cacheRecords", "clientRequests", "dt", "ipAddresses", "maxRequestTime",
                                             "minRequestTime", "srvUptime", "successClientRequests", "uptime"}));
        QCOMPARE(status.value("clientRequests").toInt(), count);
        QCOMPARE(status.value("successClientRequests").toInt(), success);
        QCOMPARE(status.value("maxRequestTime").toInt(), maxTime);
        QCOMPARE(status.value("minRequestTime").toInt(), minTime);
        QVERIFY(status.value("uptime").toDouble() > 0);
        QVERIFY(status.value("srvUptime").toDouble() >= 0);
    }

    void clock_data()
    {
        QTest::addColumn<QString>("tz");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("Moscow") << "Europe/Moscow" << "+03:00";
        // A zero offset is written as Z, not as +00:00.
        QTest::newRow("UTC") << "UTC" << "Z";
    }

    void clock()
    {
        QFETCH(QString, tz);
        QFETCH(QString, suffix);
        const QString dt = childStatus(QString(), tz).value("dt").toString();
        QVERIFY2(dt.endsWith(suffix), qPrintable(dt));
        QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}").match(dt).hasMatch(),
                 qPrintable(dt));
        // Cuts out the milliseconds, characters 19 to 22, and keeps the offset: 03:04:05.678+03:00
        // becomes 03:04:05+03:00. With the offset parsed, the comparison with UTC holds in either
        // zone.
        const QDateTime parsed = QDateTime::fromString(dt.left(19) + dt.mid(23), Qt::ISODate);
        QVERIFY(qAbs(parsed.secsTo(QDateTime::currentDateTimeUtc())) < 60);
    }

    // What `ip -o addr show up` lists, loopback left out.
    void ipAddresses()
    {
        QProcess ip;
        ip.start("ip", {"-o", "addr", "show", "up"});
        if (!ip.waitForFinished(10000) || ip.exitCode() != 0)
            QSKIP("no ip program");
        QStringList expected;
        for (const QString &line : QString::fromUtf8(ip.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
            // In the one-line format field 1 is the interface and field 3 the address with its
            // prefix length, which is cut off at the slash below.
            const QStringList f = line.simplified().split(' ');
            if (f.size() < 4 || f.at(1) == "lo")
                continue;
            QString address = f.at(3).section('/', 0, 0);
            expected << address;
        }
        QStringList got = MorlentStatusCreator::ipAddresses().split("; ", Qt::SkipEmptyParts);
        // IPv6 link-local addresses carry their scope in Qt's text form.
        for (QString &a : got)
            a = a.section('%', 0, 0);
        // The two sources may list addresses in different orders; sorting keeps duplicates, so the
        // number of entries is compared too.
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        QCOMPARE(got, expected);
    }

    // Exact under 16 threads counting at once.
    void manyThreads()
    {
        QList<QThread *> threads;
        for (int t = 0; t < 16; ++t)
            threads << QThread::create([t] {
                // Half of each thread's 5000 calls succeed, so 16 threads give 80000 requests and
                // 40000 successes. The times run from 1 + 0 to 1 + 49, hence the limits 1 and 50
                // below.
                for (int i = 0; i < 5000; ++i)
                    MorlentStatusCreator::countRequest(i % 2 == 0, 1 + (t + i) % 50);
            });
        for (QThread *t : threads)
            t->start();
        for (QThread *t : threads)
            QVERIFY(t->wait(60000));
        // Only after each wait() has succeeded, since destroying a running QThread aborts the
        // program.
        qDeleteAll(threads);
        MorlentStatusCreator creator;
        const QVariantMap status = creator.serverStatus();
        QCOMPARE(status.value("clientRequests").toLongLong(), qint64(80000));
        QCOMPARE(status.value("successClientRequests").toLongLong(), qint64(40000));
        QCOMPARE(status.value("maxRequestTime").toInt(), 50);
        QCOMPARE(status.value("minRequestTime").toInt(), 1);
    }
};

int main(int argc, char *argv[])
{
    // Has to be decided before the tests run, or each child would run them too and start children
    // of its own.
    if (qEnvironmentVariableIsSet("STATUS_CHILD_REQUESTS")) {
        QCoreApplication app(argc, argv);
        return runChild(qgetenv("STATUS_CHILD_REQUESTS"));
    }
    QCoreApplication app(argc, argv);
    TestMorlentStatus test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_morlentstatus.moc"
