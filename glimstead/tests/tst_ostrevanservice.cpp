// The service strip over the framework's real controller and the real
// services manager program: Install writes its unit (into a test folder, the
// system's own units are left alone), Run starts it and the LED turns green,
// Stop and Uninstall bring the strip back to where it began.
#include "boxrecorder.h"
#include "glimsteadsettings.h"
#include "service/servicecontroller.h"
#include "servicecontrol.h"
#include "widgets/servicescontrolwidget.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QToolButton>
#include <QTcpServer>
#include <QtTest>

#include <unistd.h>

class TestOstrevanService : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void installRunStopUninstall();

private:
    QString runDir() const { return GlimsteadSettings().runPath(); }
    QString led(ServicesControlWidget &strip) const
    {
        return strip.findChild<QToolButton *>(QStringLiteral("tbLed"))->property("iconName").toString();
    }
    // Presses the strip's button; the one message box it shows goes to
    // lastBox.
    void press(ServicesControlWidget &strip, const char *button);

    QTemporaryDir tmp;
    RecordedBox lastBox {QMessageBox::NoIcon, QString(), QString()};
};

void TestOstrevanService::initTestCase()
{
    // Installing a service is the administrator's job.
    if (::geteuid() != 0)
        QSKIP("needs root");
    QVERIFY(tmp.isValid());
    qputenv("ALLUSERSPROFILE", tmp.path().toUtf8());
    qputenv("HOME", tmp.path().toUtf8());
    // The unit goes to the test's folder and systemctl is not called.
    qputenv("NALVEX_SYSTEMD_UNIT_DIR", (tmp.path() + QStringLiteral("/units")).toUtf8());
    // The manager started here guards a free port, not the machine's.
    {
        QTcpServer free;
        QVERIFY(free.listen(QHostAddress::LocalHost, 0));
        qputenv("OSTREVAN_GUARD_PORT", QByteArray::number(free.serverPort()));
    }
    QVERIFY(QDir().mkpath(tmp.path() + QStringLiteral("/units")));
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    QVERIFY(QFile::exists(ServiceControl::installProgram()));
    // The manager starts nothing: an empty run queue.
    const QString queueDir = tmp.path() + QStringLiteral("/nalvex/.config/trellmon");
    QVERIFY(QDir().mkpath(queueDir));
    QVERIFY(QFile::setPermissions(queueDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QFile queue(queueDir + QStringLiteral("/services.q"));
    QVERIFY(queue.open(QIODevice::WriteOnly));
    queue.write(QJsonDocument(QJsonObject {{"defaultExePath", tmp.path()}, {"services", QJsonArray()}}).toJson());
    queue.close();
}

void TestOstrevanService::cleanupTestCase()
{
    if (tmp.isValid() && ::geteuid() == 0) {
        // Whatever the test left running ends with it.
        brass::ServiceController controller(ServiceControl::SERVICE_NAME, runDir());
        if (controller.isRunning())
            controller.terminate(10000);
    }
}

void TestOstrevanService::press(ServicesControlWidget &strip, const char *button)
{
    BoxRecorder boxes;
    auto *tool = strip.findChild<QToolButton *>(QLatin1String(button));
    QVERIFY2(tool && tool->isEnabled(), button);
    tool->click();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), 1, 30000);
    lastBox = boxes.boxes.first();
}

void TestOstrevanService::installRunStopUninstall()
{
    ServicesControlWidget strip;
    strip.show();
    QCOMPARE(led(strip), QStringLiteral("redled"));
    QVERIFY(strip.findChild<QToolButton *>(QStringLiteral("tbInstall"))->isEnabled());
    QVERIFY(!strip.findChild<QToolButton *>(QStringLiteral("tbRun"))->isEnabled());

    // Install: the program installs its own unit.
    press(strip, "tbInstall");
    QCOMPARE(lastBox.text, QStringLiteral("Service was registered successfully!"));
    const QString unit = tmp.path() + QStringLiteral("/units/ostrevan.service");
    QVERIFY(QFile::exists(unit));
    QFile unitFile(unit);
    QVERIFY(unitFile.open(QIODevice::ReadOnly));
    QVERIFY(unitFile.readAll().contains("ExecStart=\"" + ServiceControl::installProgram().toUtf8() + "\" -exec"));
    QTRY_VERIFY(strip.findChild<QToolButton *>(QStringLiteral("tbRun"))->isEnabled());
    QVERIFY(!strip.findChild<QToolButton *>(QStringLiteral("tbInstall"))->isEnabled());
    QCOMPARE(led(strip), QStringLiteral("redled"));

    // Run: the manager answers on its control socket, the LED turns green.
    press(strip, "tbRun");
    QCOMPARE(lastBox.text, QStringLiteral("Service was started successfully!"));
    QTRY_COMPARE_WITH_TIMEOUT(led(strip), QStringLiteral("greenled"), 5000);
    QVERIFY(strip.isRunning());
    QVERIFY(strip.findChild<QToolButton *>(QStringLiteral("tbStop"))->isEnabled());
    QVERIFY(!strip.findChild<QToolButton *>(QStringLiteral("tbUninstall"))->isEnabled());

    // Stop, then Uninstall: red again and the unit gone.
    press(strip, "tbStop");
    QCOMPARE(lastBox.text, QStringLiteral("Service was stopped successfully!"));
    QTRY_COMPARE_WITH_TIMEOUT(led(strip), QStringLiteral("redled"), 5000);
    press(strip, "tbUninstall");
    QCOMPARE(lastBox.text, QStringLiteral("Service was unregistered successfully!"));
    QVERIFY(!QFile::exists(unit));
    QTRY_VERIFY(strip.findChild<QToolButton *>(QStringLiteral("tbInstall"))->isEnabled());
}

QTEST_MAIN(TestOstrevanService)
#include "tst_ostrevanservice.moc"
