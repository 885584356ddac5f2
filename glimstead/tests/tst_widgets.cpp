/*
 * Builds the widgets, clicks buttons or triggers actions, and reads the outcome from child objects
 * found by object name, so renaming a child breaks a test at run time and not at build time.
 * Service state lives in one FakeServiceState, which a test fills before it builds a widget and
 * which service operations then change. Message boxes are collected by a BoxRecorder. The client
 * is pointed at no server, so a status is passed in directly and a real request ends in a refused
 * connection.
 */
#include "fakehttpserver.h"
#include "boxrecorder.h"
#include "fakeservicecontrol.h"
#include "glimsteadroot.h"
#include "glimsteadsettings.h"
#include "models/cashboxesviewmodel.h"
#include "network/appsession.h"
#include "widgets/cashboxesview.h"
#include "widgets/cfgmainwindow.h"
#include "widgets/serverregistrationdialog.h"
#include "widgets/servicescontrolwidget.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QToolButton>
#include <QtTest>

// The configurator's widgets, driven in-process with the service framework
// replaced by an in-process stand-in.
class TestWidgets : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void spinner();
    void strip_data();
    void strip();
    void stripOperations();
    void windowActions_data();
    void windowActions();
    void windowStartReloads();
    void windowStatus_data();
    void windowStatus();
    void windowTitleAndSession();
    void model_data();
    void model();
    void modelEmptyAndRoles();
    void registration_data();
    void registration();
    void registrationButtons();

private:
    QTemporaryDir tmp;
    // Its address is handed to FakeServiceControl once, so tests change this object in place.
    FakeServiceState service;
};

void TestWidgets::initTestCase()
{
    QVERIFY(tmp.isValid());
    qputenv("ALLUSERSPROFILE", tmp.path().toUtf8());
    qputenv("HOME", tmp.path().toUtf8());
    brass::InitConfig::setAppWorkDir("nalvex");
    FakeServiceControl::install(&service);
    // The icon search path below points into these resources, so they are loaded before the theme
    // is chosen.
    GlimsteadRoot::loadThemeResources();
    QIcon::setThemeSearchPaths({":/themes"});
    QIcon::setThemeName("default");
    QVERIFY(FakeHttpServer::pointAtNoServer());
}

void TestWidgets::init()
{
    // Assigning a fresh value keeps the address given to install() valid, and clears the flags,
    // the recorded calls and a pending failure left by the test before.
    service = FakeServiceState();
}

void TestWidgets::spinner()
{
    QString message = "Themes loading";
    const QStringList expected {"|\tThemes loading", "/\tThemes loading", "-\tThemes loading",
                                "\\\tThemes loading", "|\tThemes loading"};
    for (const QString &step : expected) {
        message = GlimsteadRoot::nextSpinnerMessage(message);
        QCOMPARE(message, step);
    }
    // An empty message gets no mark and stays empty.
    QCOMPARE(GlimsteadRoot::nextSpinnerMessage(QString()), QString());
    // These lookups rely on the resources and the theme set up in initTestCase().
    QVERIFY(!QIcon::fromTheme("cashbox").isNull());
    QVERIFY(QFile::exists(":/themes/default/images/splash.png"));
    QVERIFY(QFile::exists(":/logo/logo_orvenna.png"));
}

// Each digit of enabled belongs to one operation: "0101" allows run and uninstall and blocks
// install and stop. windowActions() uses the same table.
void TestWidgets::strip_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("enabled"); // install, run, stop, uninstall as 0/1
    QTest::addColumn<QString>("led");
    QTest::newRow("not installed") << false << false << "1000" << "redled";
    QTest::newRow("stopped") << true << false << "0101" << "redled";
    QTest::newRow("start pending / running") << true << true << "0010" << "greenled";
}

void TestWidgets::strip()
{
    QFETCH(bool, installed);
    QFETCH(bool, running);
    QFETCH(QString, enabled);
    QFETCH(QString, led);
    // Set before the widget is built, as the buttons are checked straight after construction with
    // no event loop in between.
    service.installed = installed;
    service.running = running;
    ServicesControlWidget widget;
    QSignalSpy started(&widget, &ServicesControlWidget::started);
    // The order has to match the digits of enabled.
    const QStringList names {"tbInstall", "tbRun", "tbStop", "tbUninstall"};
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(widget.findChild<QToolButton *>(names[i])->isEnabled(), enabled[i] == '1');
    QCOMPARE(widget.findChild<QToolButton *>("tbLed")->property("iconName").toString(), led);
    // The next check follows 2 s later.
    QVERIFY(started.wait(3000));
    QCOMPARE(started.first().first().toBool(), running);
}

// Takes one widget through a start without a service, an install, a start and a failing stop. Each
// step builds on the state that the one before left in the fake service, so they can't be
// reordered.
void TestWidgets::stripOperations()
{
    ServicesControlWidget widget;
    QSignalSpy before(&widget, &ServicesControlWidget::beforeStarting);
    // Not installed: start does nothing but announce itself.
    QVERIFY(QMetaObject::invokeMethod(&widget, "startService"));
    QCOMPARE(before.count(), 1);
    QVERIFY(service.calls.isEmpty());

    // Has to exist before the first click, since the polling below counts the boxes it has
    // recorded.
    BoxRecorder boxes;
    QTest::mouseClick(widget.findChild<QToolButton *>("tbInstall"), Qt::LeftButton);
    QTRY_COMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].icon, QMessageBox::Information);
    QCOMPARE(boxes.boxes[0].title, QStringLiteral("Service message"));
    QCOMPARE(boxes.boxes[0].text, QStringLiteral("Service was registered successfully!"));
    QVERIFY(service.calls.first().endsWith("/ostrevan"));
    // The state follows at once, without the timer.
    QVERIFY(widget.findChild<QToolButton *>("tbRun")->isEnabled());
    QVERIFY(!widget.findChild<QToolButton *>("tbInstall")->isEnabled());

    // Works because the install above succeeded: a click on a disabled button does nothing.
    QTest::mouseClick(widget.findChild<QToolButton *>("tbRun"), Qt::LeftButton);
    QTRY_COMPARE(boxes.boxes.size(), 2);
    QCOMPARE(widget.findChild<QToolButton *>("tbLed")->property("iconName").toString(), QStringLiteral("greenled"));

    // Set only now, so that the install and the start above succeed and the stop is the operation
    // that fails.
    service.failNext = true;
    QTest::mouseClick(widget.findChild<QToolButton *>("tbStop"), Qt::LeftButton);
    QTRY_COMPARE(boxes.boxes.size(), 3);
    QCOMPARE(boxes.boxes[2].icon, QMessageBox::Critical);
    QCOMPARE(boxes.boxes[2].title, QStringLiteral("Service Error"));
    QCOMPARE(boxes.boxes[2].text, QStringLiteral("Service can't be stoped!"));
}

// The window's actions have to follow the same rules as the strip's buttons; the led column is not
// fetched there.
void TestWidgets::windowActions_data()
{
    strip_data();
}

void TestWidgets::windowActions()
{
    QFETCH(bool, installed);
    QFETCH(bool, running);
    QFETCH(QString, enabled);
    service.installed = installed;
    service.running = running;
    CfgMainWindow window;
    // Same order as the digits of enabled, so a new action needs its place in both.
    const QStringList names {"actionInstallServer", "actionStartServer", "actionStopServer", "actionUninstallServer"};
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(window.findChild<QAction *>(names[i])->isEnabled(), enabled[i] == '1');
    // Updates are offered whatever the service state.
    QVERIFY(window.findChild<QAction *>("actionUpdate")->isEnabled());
}

void TestWidgets::windowStartReloads()
{
    // Installed but not running is the state in which the start action is enabled; a disabled
    // action would ignore trigger().
    service.installed = true;
    CfgMainWindow window;
    auto *view = window.findChild<CashboxesView *>("centralwidget");
    QVERIFY(view);
    // Checked beforehand, so that finding the view disabled later can be put down to the reload.
    QVERIFY(view->isEnabled());
    BoxRecorder boxes;
    window.findChild<QAction *>("actionStartServer")->trigger();
    QTRY_COMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].text, QStringLiteral("Service was started successfully!"));
    // The reload went out: the view waits for the status.
    QVERIFY(!view->isEnabled());
    QVERIFY(window.findChild<QAction *>("actionStopServer")->isEnabled());
}

// Missing or mistyped values fall back to defaults: no serial reads as -1, a 0 for isRegistered as
// false, and a text in place of the status list as no rows.
void TestWidgets::windowStatus_data()
{
    QTest::addColumn<QVariantMap>("status");
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("rows");
    QVariantList two {QVariantMap {{"modelstr", "A"}}, QVariantMap {{"modelstr", "B"}}};
    QTest::newRow("registered") << QVariantMap {{"isRegistered", true}, {"serialNo", 42}, {"cashboxStatuses", QVariantList()}}
                                << "Registered to 42" << 0;
    QTest::newRow("registered without serial") << QVariantMap {{"isRegistered", true}} << "Registered to -1" << 0;
    QTest::newRow("not registered") << QVariantMap {{"cashboxStatuses", two}} << "Not registered" << 2;
    QTest::newRow("mistyped") << QVariantMap {{"isRegistered", 0}, {"cashboxStatuses", "x"}}
                              << "Not registered" << 0;
    QTest::newRow("empty") << QVariantMap() << "Not registered" << 0;
}

void TestWidgets::windowStatus()
{
    QFETCH(QVariantMap, status);
    QFETCH(QString, label);
    QFETCH(int, rows);
    CfgMainWindow window;
    // Disables the view, so that the check after statusLoaded shows it being enabled again.
    window.reload();
    auto *view = window.findChild<CashboxesView *>("centralwidget");
    QVERIFY(!view->isEnabled());
    // Called by name within one thread, the slot runs at once and its effects can be checked on
    // the next line. invokeMethod() returns false if no method has this name and argument type,
    // hence the check.
    QVERIFY(QMetaObject::invokeMethod(&window, "statusLoaded", Q_ARG(QVariantMap, status)));
    QVERIFY(view->isEnabled());
    QCOMPARE(window.findChild<QLabel *>("registrationLabel")->text(), label);
    QCOMPARE(view->model()->rowCount(), rows);
}

void TestWidgets::windowTitleAndSession()
{
    mgrapi::AppSession session;
    session.setLogin("oper");
    session.setUserName("Ivan");
    // Has to happen before the window is built, as the label is read straight after construction.
    mgrapi::AppSession::setCurrentSession(session);
    {
        // The first window is gone before the version file is written, so the title checked later
        // comes from a window that started with the file in place.
        CfgMainWindow window;
        // Without a version file each of the three parts reads as -1.
        QCOMPARE(window.windowTitle(), QStringLiteral("Fiscal server configurator (v -1.-1.-1)"));
        QCOMPARE(window.findChild<QLabel *>("sessionLabel")->text(), QStringLiteral("oper [Ivan]"));
        QCOMPARE(window.size(), QSize(800, 600));
    }
    QFile ver(GlimsteadSettings().versionsPath() + "/tessavid.ver");
    QVERIFY(ver.open(QIODevice::WriteOnly));
    ver.write(R"({"tessavid":{"ver":"1.1.8","build":"2026-01-02T03:04:05"}})");
    // Flushes the text to disk before the next window looks for it.
    ver.close();
    CfgMainWindow window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Fiscal server configurator (v 1.1.8)"));
    // Keeps the tests that follow from finding an installed version.
    ver.remove();
}

// cells holds the expected text of the five columns in order. A missing and an empty number give
// the same placeholder, while a missing model, serial or date gives empty text.
void TestWidgets::model_data()
{
    QTest::addColumn<QVariantMap>("row");
    QTest::addColumn<QStringList>("cells");
    QTest::newRow("full") << QVariantMap {{"modelstr", "Emu"}, {"serial", 12345},
                                          {"fsStatus", QVariantMap {{"fsNumber", "9999078900001234"}}},
                                          {"regNumber", "0000000001012345"}, {"dt", "Sat, 12 Dec 2026 10:00:00 +0300"}}
                          << QStringList {"Emu", "12345", "9999078900001234", "0000000001012345",
                                          "Sat, 12 Dec 2026 10:00:00 +0300"};
    QTest::newRow("bare") << QVariantMap() << QStringList {"", "", "No Fs", "Not fiscalized", ""};
    QTest::newRow("empty fs number") << QVariantMap {{"fsStatus", QVariantMap {{"fsNumber", ""}}}, {"regNumber", ""}}
                                     << QStringList {"", "", "No Fs", "Not fiscalized", ""};
    QTest::newRow("fsStatus not a map") << QVariantMap {{"fsStatus", "x"}} << QStringList {"", "", "No Fs", "Not fiscalized", ""};
}

void TestWidgets::model()
{
    QFETCH(QVariantMap, row);
    QFETCH(QStringList, cells);
    CashboxesViewModel model;
    model.reload(QVariantList {row});
    QCOMPARE(model.rowCount(), 1);
    for (int c = 0; c < 5; ++c)
        QCOMPARE(model.data(model.index(0, c)).toString(), cells[c]);
    // toString() gives the same empty text for an invalid value and an empty string, so the
    // missing date is checked separately: the cell must hold no value at all.
    if (!row.contains("dt"))
        QVERIFY(!model.data(model.index(0, 4)).isValid());
}

void TestWidgets::modelEmptyAndRoles()
{
    CashboxesViewModel model;
    model.reload({});
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.columnCount(), 5);
    const QStringList headers {"Model", "Serial", "Fs number", "Reg Number", "Dt"};
    for (int c = 0; c < 5; ++c)
        QCOMPARE(model.headerData(c, Qt::Horizontal).toString(), headers[c]);
    // Rows that are no maps read as empty maps.
    const QVariantMap row {{"modelstr", "M"}};
    // The number and the text still take up a row each, so three entries give three rows and row
    // numbers keep matching the list.
    model.reload(QVariantList {row, 5, "text"});
    QCOMPARE(model.rowCount(), 3);
    // This role returns the whole row's map from each column, so a caller with an index need not
    // care which cell it points at.
    for (int c = 0; c < 5; ++c)
        QCOMPARE(model.data(model.index(0, c), Qt::UserRole + 1).toMap(), row);
    QCOMPARE(model.data(model.index(1, 2)).toString(), QStringLiteral("No Fs"));
    QVERIFY(!model.data(model.index(0, 0), Qt::DecorationRole).isValid());
    QVERIFY(!model.index(0, 5).isValid());
    // Row 7 does not exist, so the index is invalid and data() must answer with no value.
    QVERIFY(!model.data(model.index(7, 0)).isValid());
}

// The session is checked before the server id: when both are wrong, as in the second row, the
// message is about the session.
void TestWidgets::registration_data()
{
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<int>("serverId");
    QTest::addColumn<QString>("text");
    QTest::newRow("no session") << false << 5 << "Invalid session data";
    QTest::newRow("no session, id 0") << false << 0 << "Invalid session data";
    QTest::newRow("id 0") << true << 0 << "Invalid server id";
    // Nothing listens where the manager client looks: the network error
    // arrives as the error map's text.
    QTest::newRow("server not running") << true << 5 << "Connection refused";
}

void TestWidgets::registration()
{
    QFETCH(bool, loggedIn);
    QFETCH(int, serverId);
    QFETCH(QString, text);
    mgrapi::AppSession session;
    if (loggedIn) {
        session.setLogin("oper");
        session.setPassword("pw");
        session.setSessionId("S");
        session.setDealerId(3);
        session.setUserId(4);
    }
    ServerRegistrationDialog dialog;
    dialog.setRegistrationData(false, -5, session);
    // Replaces what the -5 above led to, so the click acts on the row's own id.
    dialog.findChild<QSpinBox *>("sbServerId")->setValue(serverId);
    BoxRecorder boxes;
    auto *button = dialog.findChild<QPushButton *>("actionButton");
    QTest::mouseClick(button, Qt::LeftButton);
    // Polls because a request that does go out fails later, through the event loop, and not within
    // the click.
    QTRY_COMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes.boxes[0].title, QStringLiteral("Server registration"));
    QCOMPARE(boxes.boxes[0].text, text);
    // After a failure the button has to work again, so that the user can retry.
    QVERIFY(button->isEnabled());
}

void TestWidgets::registrationButtons()
{
    mgrapi::AppSession session;
    session.setDealerName("Dealer Ltd");
    session.setUserName("Ivan");
    {
        ServerRegistrationDialog dialog;
        dialog.setRegistrationData(false, -1, session);
        QCOMPARE(dialog.findChild<QPushButton *>("actionButton")->text(), QStringLiteral("Registrate"));
        QCOMPARE(dialog.findChild<QLabel *>("lInfo")->text(), QStringLiteral("First server registration"));
        // The id of -1 passed in above is shown as 0, which registration() expects to be refused
        // as invalid.
        QCOMPARE(dialog.findChild<QSpinBox *>("sbServerId")->value(), 0);
        QCOMPARE(dialog.findChild<QLineEdit *>("leDealer")->text(), QStringLiteral("Dealer Ltd"));
        QVERIFY(dialog.findChild<QLineEdit *>("leDealer")->isReadOnly());
        QVERIFY(!dialog.findChild<QLineEdit *>("leUser")->isEnabled());
    }
    ServerRegistrationDialog dialog;
    dialog.setRegistrationData(true, 77, session);
    QCOMPARE(dialog.findChild<QPushButton *>("actionButton")->text(), QStringLiteral("Reregistrate"));
    // Checked in pieces, as the label holds the question and the warning together.
    QVERIFY(dialog.findChild<QLabel *>("lInfo")->text().contains("Server is alredy registered? Reregistrate?"));
    QVERIFY(dialog.findChild<QLabel *>("lInfo")->text().contains("WARNING"));
    QCOMPARE(dialog.findChild<QSpinBox *>("sbServerId")->value(), 77);
}

// Widgets need a QApplication, which QTEST_MAIN creates when the widgets module is in use; the
// guiless variant would not do here.
QTEST_MAIN(TestWidgets)
#include "tst_widgets.moc"
