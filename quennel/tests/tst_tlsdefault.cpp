#include "cloudtest.h"

using namespace mgrapi;

// A program of its own: it changes the process-wide TLS default.
class TestTlsDefault : public QObject
{
    Q_OBJECT
private slots:
    void managerWithoutConfigurationUsesProcessDefault();
};

void TestTlsDefault::managerWithoutConfigurationUsesProcessDefault()
{
    pinNoProxy();
    QTemporaryDir tmp;
    CloudEmuHarness cloud(tmp.path());
    QVERIFY2(cloud.start(), qPrintable(cloud.errorString()));
    QVERIFY(cloud.setTls("server", "require"));
    // Where the service installs the CA and its client certificate.
    QSslConfiguration::setDefaultConfiguration(cloud.sslConfiguration("client"));

    HttpsAccessManager manager("127.0.0.1", cloud.port(), nullptr);
    manager.setScheme("HTTPS");
    QVERIFY(manager.sslConfiguration().isNull());
    const Outcome outcome = waitData(manager, manager.getData("/kestrune/api/Data", QVariantMap()));
    QCOMPARE(outcome.errors, 0);
    QCOMPARE(outcome.data, 1);
    QVERIFY(cloud.requests().first().toObject().value("cn").toString().startsWith("term_1001ver_6hash_"));
}

QTEST_GUILESS_MAIN(TestTlsDefault)
#include "tst_tlsdefault.moc"
