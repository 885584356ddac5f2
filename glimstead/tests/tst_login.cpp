/*
 * Fills in the login dialog and presses Ok as a user would, then checks the message boxes, the
 * session handed over and the state of the Ok button. The set-up redirects the home and settings
 * folders, replaces the service control, starts the cloud emulator and writes its address to the
 * settings that the dialog's login uses. Log messages of the whole run collect in one string,
 * which the clean-up searches for the password along with the settings and log files.
 */
#include "boxrecorder.h"
#include "cloudemuharness.h"
#include "fakecommander.h"
#include "fakeservicecontrol.h"
#include "glimsteadsettings.h"
#include "network/appsession.h"
#include "widgets/logindialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QTcpServer>
#include <QNetworkProxy>
#include <QPushButton>
#include <QSslConfiguration>
#include <QtTest>

namespace {
QString s_logText;
QtMessageHandler s_previous = nullptr;
// Keeps the bare message text and passes the message on to the handler that was active before, so
// normal test output goes on.
void recordingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    s_logText += message + QLatin1Char('\n');
    if (s_previous)
        s_previous(type, context, message);
}
} // namespace

// The login dialog: cloud login against the cloud emulator, then the
// session hand-over to a stand-in command socket.
class TestLogin : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void handover_data();
    void handover();
    void cloudRefused();
    void form();

private:
    void pointSettings(quint16 port);
    void pressOk(LoginDialog &dialog, const QString &user, const QString &password);

    QTemporaryDir tmp;
    // Created in initTestCase(), since it needs the temporary folder, and released in
    // cleanupTestCase() while that folder still exists.
    std::unique_ptr<CloudEmuHarness> cloud;
    // Handed out by address, so it has to live as long as the fake service control is in use.
    FakeServiceState service;
};

void TestLogin::initTestCase()
{
    QVERIFY(tmp.isValid());
    // Installed first, so that messages from the rest of the set-up are recorded too.
    s_previous = qInstallMessageHandler(recordingHandler);
    // Both variables must be set before any settings path is worked out, or the tests could touch
    // the real settings of the machine.
    qputenv("ALLUSERSPROFILE", tmp.path().toUtf8());
    qputenv("HOME", tmp.path().toUtf8());
    brass::InitConfig::setAppWorkDir("nalvex");
    FakeServiceControl::install(&service);
    // The emulator runs on this machine; a system proxy must not get between it and the dialog.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    cloud = std::make_unique<CloudEmuHarness>(tmp.path() + "/cloud");
    QVERIFY2(cloud->start(), qPrintable(cloud->errorString()));
    // The login verifies the emulator's certificate against its test CA.
    QSslConfiguration::setDefaultConfiguration(cloud->sslConfiguration());
    pointSettings(cloud->port());
}

void TestLogin::cleanupTestCase()
{
    // No log entry and no settings file carries the password.
    QVERIFY(!s_logText.contains("Pw%1 secret"));
    // Without this the check above would also pass if the handler had recorded nothing at all.
    QVERIFY(!s_logText.isEmpty());
    QDirIterator files(tmp.path(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        // The emulator's own files are not the configurator's.
        if (path.startsWith(tmp.path() + "/cloud/") || (!path.endsWith(".conf") && !path.endsWith(".log")))
            continue;
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(!file.readAll().contains("Pw%1 secret"), qPrintable(path));
    }
    // Put back before the emulator goes, so messages from its shutdown are no longer recorded.
    qInstallMessageHandler(s_previous);
    cloud.reset();
}

void TestLogin::pointSettings(quint16 port)
{
    GlimsteadSettings settings;
    // The values are on disk at the latest when this object is destroyed on return, so call this
    // before creating the dialog that is to use them.
    QSettings raw(GlimsteadSettings::machineConfigPath(), QSettings::IniFormat);
    raw.setValue("PROCESSING/host", "127.0.0.1");
    raw.setValue("PROCESSING/port", port);
    raw.setValue("PROCESSING/scheme", "HTTPS");
}

// Finds the widgets by object name, so renaming one in the form breaks the tests. The click only
// starts the login; callers have to wait for its result.
void TestLogin::pressOk(LoginDialog &dialog, const QString &user, const QString &password)
{
    dialog.findChild<QLineEdit *>("leUser")->setText(user);
    dialog.findChild<QLineEdit *>("lePassword")->setText(password);
    dialog.findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok)->click();
}

void TestLogin::handover_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("answer");
    // The expected error text; empty means that the dialog must be accepted without a box.
    QTest::addColumn<QString>("box");
    QTest::newRow("accepted") << "answer" << QByteArray(R"({"result":" OK "})") << "";
    QTest::newRow("refused") << "answer" << QByteArray(R"({"result":"busy"})") << "Fiscal server reply busy";
    QTest::newRow("no result") << "answer" << QByteArray(R"({"status":"ok"})") << "Fiscal server does not accessible";
    QTest::newRow("no server") << "" << QByteArray() << "Fiscal server does not accessible";
}

void TestLogin::handover()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, answer);
    QFETCH(QString, box);
    FakeCommander fake;
    LoginDialog dialog;
    if (mode.isEmpty()) {
        dialog.setCommanderPath(tmp.path() + "/nowhere/tessavidcommander");
    } else {
        QVERIFY(fake.start(tmp.path(), mode, answer));
        dialog.setCommanderPath(fake.socket);
    }
    // Has to stay well below the 20000 ms waits further down, which cover the cloud login and the
    // hand-over together.
    dialog.setHandoverTimeout(5000);
    dialog.show();
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    BoxRecorder boxes;
    // The %1 would be replaced if the password ever passed through QString::arg() as part of a
    // format. cleanupTestCase() searches for this same text, so change both together.
    const QString password = "Pw%1 secret";
    pressOk(dialog, "oper", password);
    auto *ok = dialog.findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok);
    if (box.isEmpty()) {
        // wait() counts only signals emitted after it is called, so this relies on the login
        // finishing in the event loop and not inside the click.
        QVERIFY(accepted.wait(20000));
        QVERIFY(boxes.boxes.isEmpty());
        const QVariantMap sent = QJsonDocument::fromJson(fake.request()).toVariant().toMap();
        const QVariantMap session = sent.value("morlentSession").toMap();
        QCOMPARE(session.value("login").toString(), QStringLiteral("oper"));
        QCOMPARE(session.value("password").toString(), password);
        // The test cannot know the session id, so it checks only that there is one.
        QVERIFY(!session.value("idSession").toString().isEmpty());
        QCOMPARE(mgrapi::AppSession::currentSession().login(), QStringLiteral("oper"));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), 1, 20000);
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("Login"));
        QCOMPARE(boxes.boxes[0].text, box);
        QCOMPARE(accepted.count(), 0);
    }
    // Holds after success and failure alike; it is retried because the button may be enabled only
    // after the box was recorded.
    QTRY_VERIFY(ok->isEnabled());
}

void TestLogin::cloudRefused()
{
    // A cloud that cannot be reached: the login error box, Ok enabled again.
    QTcpServer closed;
    // Listening without a port number makes the system pick a free one; once closed, that port
    // refuses connections.
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    pointSettings(port);
    LoginDialog dialog;
    dialog.show();
    BoxRecorder boxes;
    pressOk(dialog, "oper", "pw");
    QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), 1, 20000);
    QCOMPARE(boxes.boxes[0].title, QStringLiteral("Login"));
    // Only the start is compared, as the rest depends on the network error.
    QVERIFY(boxes.boxes[0].text.startsWith("Server authorization is fail: "));
    QVERIFY(dialog.findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok)->isEnabled());
    // Back to the emulator, so that later tests do not depend on the order of the slots.
    pointSettings(cloud->port());
}

void TestLogin::form()
{
    LoginDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Fiscal server configurator"));
    QCOMPARE(dialog.findChild<QLineEdit *>("lePassword")->echoMode(), QLineEdit::Password);
    // The nested search also proves that the services widget sits inside its placeholder.
    QVERIFY(dialog.findChild<QWidget *>("wServices")->findChild<QWidget *>("ServicesControlWidget"));
    // A null pixmap would mean that the logo image was not loaded.
    QVERIFY(!dialog.findChild<QLabel *>("lLogo")->pixmap(Qt::ReturnByValue).isNull());
}

// The dialog needs a full QApplication, unlike the tests that run without widgets.
QTEST_MAIN(TestLogin)
#include "tst_login.moc"
