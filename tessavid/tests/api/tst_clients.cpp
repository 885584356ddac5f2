// The fiscal HTTP API as real clients see it: curl with Basic credentials,
// Python's http.client with keep-alive, and xmllint over the XML answers
// that came over the wire.

#include "apitestsupport.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {

QByteArray run(const QString &program, const QStringList &arguments, int *exitCode = nullptr,
               const QByteArray &input = QByteArray())
{
    QProcess process;
    process.start(program, arguments);
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000))
        return "<timeout>";
    if (exitCode)
        *exitCode = process.exitCode();
    return process.readAllStandardOutput() + process.readAllStandardError();
}

} // namespace

class TestClients : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    ProfilesFixture profiles;
    ApiServer server;
    std::unique_ptr<RegisterStandIn> reg;

    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server.port).arg(path);
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("curl").isEmpty() || QStandardPaths::findExecutable("python3").isEmpty())
            QSKIP("curl and python3 are needed");
        QVERIFY(profiles.create(dir.path()));
        reg = std::make_unique<RegisterStandIn>("5##100001", [](const FiscTask &task) {
            Scripted step;
            if (task.type() == 8)
                step.data = {{"fsNumber", "9999078900001234"}, {"lastDocNumber", 17}};
            else if (task.type() == 9)
                step.data = {{"model", 5}, {"modelstr", "M5 <A&B>"}, {"ver", "1.0"}, {"subver", "2"},
                             {"flags", QVariantList{1, 2}}, {"odd key", "\x01"}};
            else
                step.data = {{"document", QVariantMap{{"docNumber", task.params().value("number")},
                                                      {"fiscprops", QVariantList{QVariantMap{{"tag", 1008},
                                                                                             {"value", "x"},
                                                                                             {"printable", "x"}}}}}}};
            return step;
        });
        QVERIFY(server.start(dir.path()));
    }

    void cleanupTestCase() { server.stop(); }

    void curlStatusInJson()
    {
        int exitCode = -1;
        const QByteArray out = run("curl", {"-sS", "-u", "79001112233:secret", "-D", "-",
                                            url("/fsstatus.json?clientid=T1&frmodel=5&frserial=100001")},
                                   &exitCode);
        QCOMPARE(exitCode, 0);
        const Answer got(out);
        QCOMPARE(got.code, 200);
        QCOMPARE(got.headers.value("content-type"), QByteArray("text/json; charset=utf-8"));
        QCOMPARE(got.body, QByteArray(R"({"fsStatus":{"fsNumber":"9999078900001234","lastDocNumber":17,"result":0},)"
                                      R"("protocol":1,"version":"1.0"})"));
    }

    void curlWrongPassword()
    {
        const Answer got(run("curl", {"-sS", "-u", "79001112233:nope", "-D", "-",
                                      url("/fsstatus.json?clientid=T1&frmodel=5&frserial=100001")}));
        QCOMPARE(got.code, 401);
        QCOMPARE(got.headers.value("www-authenticate"), QByteArray("Basic realm=\"wdjc_Tq5Hbz8LpXf4:\""));
    }

    void xmlAnswersPassXmllint_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("register status") << "/cashboxstatus.xml";
        QTest::newRow("register version") << "/cashboxversion.xml";
        QTest::newRow("storage status") << "/fsstatus.xml";
        QTest::newRow("document") << "/fiscaldoc.xml?number=3";
        QTest::newRow("report") << "/cycleopen.xml";
    }

    void xmlAnswersPassXmllint()
    {
        QFETCH(QString, path);
        if (QStandardPaths::findExecutable("xmllint").isEmpty())
            QSKIP("xmllint is not installed");
        const QString separator = path.contains('?') ? "&" : "?";
        const QString file = dir.filePath("answer.xml");
        int exitCode = -1;
        run("curl", {"-sS", "-u", "79001112233:secret", "-o", file,
                     url(path + separator + "clientid=T1&frmodel=5&frserial=100001")},
            &exitCode);
        QCOMPARE(exitCode, 0);
        const QByteArray lint = run("xmllint", {"--noout", file}, &exitCode);
        QVERIFY2(exitCode == 0, lint.constData());
    }

    void pythonKeepAlive()
    {
        // One connection, several requests: status, a refused document
        // number, OPTIONS, a receipt with a malformed body, status again.
        const QByteArray script = R"(
import base64, http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=30)
auth = {"Authorization": "Basic " + base64.b64encode("79001112233:secret".encode()).decode()}
q = "clientid=T1&frmodel=5&frserial=100001"
for method, path, body in [("GET", "/fsstatus.json?" + q, None), ("GET", "/fiscaldoc.json?number=x&" + q, None),
                           ("OPTIONS", "/fsstatus.json", None), ("POST", "/fiscalcheck.xml?" + q, "<document><a>"),
                           ("GET", "/FS_STATUS.JSON?" + q, None)]:
    c.request(method, path, body=body, headers=auth)
    r = c.getresponse()
    data = r.read()
    print(r.status, r.reason, len(data))
)";
        int exitCode = -1;
        const QByteArray out = run("python3", {"-c", QString::fromUtf8(script), QString::number(server.port)},
                                   &exitCode);
        QVERIFY2(exitCode == 0, out.constData());
        const QList<QByteArray> lines = out.trimmed().split('\n');
        QCOMPARE(lines.size(), 5);
        QVERIFY(lines.at(0).startsWith("200 OK "));
        QVERIFY(lines.at(1).startsWith("400 Bad request "));
        QCOMPARE(lines.at(2), QByteArray("200 OK 0"));
        QVERIFY(lines.at(3).startsWith("406 Not Acceptable "));
        QVERIFY(lines.at(4).startsWith("200 OK "));
    }
};

QTEST_GUILESS_MAIN(TestClients)
#include "tst_clients.moc"
