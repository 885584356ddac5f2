/*
 * Shows the configurator's windows over a fake HTTP server and a faked service control, checks the
 * texts on them and saves a picture of each. initTestCase prepares the environment, the icon theme
 * and the server once, and the slots then run in the order they are declared, in one process and
 * one settings folder. mainScreens is the common part: screens() runs it with the English texts,
 * and russian(), declared last, runs it again after writing ru_RU to the machine settings. Server
 * data is the same in both runs, so only the language differs.
 */
#include "fakehttpserver.h"
#include "pictures.h"
#include "fakeservicecontrol.h"
#include "glimsteadroot.h"
#include "glimsteadsettings.h"
#include "models/cashboxesviewmodel.h"
#include "network/appsession.h"
#include "versions/appversionmanager.h"
#include "widgets/cashboxesview.h"
#include "widgets/cbstatusviewdialog.h"
#include "widgets/cfgmainwindow.h"
#include "widgets/logindialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QNetworkProxy>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

// The windows as the operator sees them, fed by a stand-in manager
// endpoint; under Xvfb the pictures, English and Russian, go to
// <build>/artefacts/glimstead/standin/ (the end-to-end test puts those of the
// real server one folder up).
class TestScreens : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void screens();
    void trayIcon();
    void russian();

private:
    // Texts that depend on the language. mainScreens hands them back instead of comparing them, so
    // the same steps serve both languages.
    struct Shown
    {
        QString registration;
        QString dialogTitle;
    };
    // Fails the slot if the picture is too small in either direction or blank. A failed check
    // leaves only save(), so the caller goes on to its next step.
    void save(const QImage &image, const QString &name, const QSize &minimum);
    // The main window, its register table and a register's status dialog
    // over the stand-in server; pictures into folder, names ending in suffix.
    void mainScreens(const QString &folder, const QString &suffix, Shown &shown);

    // Home and settings root of the whole run, removed together with the test object.
    QTemporaryDir tmp;
    FakeHttpServer server;
    // The fake service control is given the address of this member, so it must live as long as the
    // windows that ask for the service's state.
    FakeServiceState service;
    QString artefacts;
};

namespace {

// One register as the server reports it. The index goes into three numbers: 1 gives serial 1001, a
// 16-digit fsNumber ending in 01 and a regNumber ending in 1. Register 2 has an empty regNumber,
// so the table also holds one without a registration. The long address gives the check for cut
// texts something to catch.
QVariantMap cashbox(int i)
{
    return QVariantMap {
        {"modelstr", "Emulated box"}, {"serial", 1000 + i}, {"model", 1}, {"ver", "3"}, {"subver", "2"},
        {"fsStatus", QVariantMap {{"fsNumber", QStringLiteral("99990789000012%1").arg(i, 2, 10, QLatin1Char('0'))},
                                  {"phase", 3}, {"fsVersion", "fn-emu 1.0"}, {"warnings", 0}, {"lastDocNumber", 12}}},
        {"regNumber", i == 2 ? "" : QStringLiteral("000000000101234%1").arg(i)},
        {"dt", "Sat, 12 Dec 2026 10:00:00 +0300"}, {"cycleNumber", 3},
        {"cycleOpened", "Sat, 12 Dec 2026 09:00:00 +0300"}, {"lastCheckNumber", 5}, {"cash", 12345},
        {"userName", "Shop"}, {"userInn", "7707083893"},
        {"paymentAddress", QStringLiteral("г. Москва, ул. Тверская, д. 1, строение 2, торговый зал на первом этаже")},
        {"result", 0}};
}

} // namespace

void TestScreens::initTestCase()
{
    QVERIFY(tmp.isValid());
    // Set before settings are first used, so that their files land in the temporary folder and not
    // in the user's home.
    qputenv("ALLUSERSPROFILE", tmp.path().toUtf8());
    qputenv("HOME", tmp.path().toUtf8());
    brass::InitConfig::setAppWorkDir("nalvex");
    service.installed = true;
    service.running = true;
    FakeServiceControl::install(&service);
    GlimsteadRoot::loadThemeResources();
    QIcon::setThemeSearchPaths({":/themes"});
    QIcon::setThemeName("default");
    // Requests must go straight to the local server; a proxy taken from the machine's
    // configuration would come between them.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    QVERIFY(server.listenAsLocalServer());
    // Without GLIMSTEAD_SCREENSHOTS the pictures are still taken and checked, but they go to the
    // temporary folder and vanish with it.
    artefacts = qEnvironmentVariable("NALVEX_BUILD_DIR") + "/artefacts/glimstead/standin";
    if (!qEnvironmentVariableIsSet("GLIMSTEAD_SCREENSHOTS"))
        artefacts = tmp.path() + "/artefacts";
    QDir().mkpath(artefacts);
}

void TestScreens::save(const QImage &image, const QString &name, const QSize &minimum)
{
    // A bare name goes to the stand-in folder.
    const QString path = name.contains(QLatin1Char('/')) ? name : artefacts + "/" + name;
    QVERIFY2(image.width() >= minimum.width() && image.height() >= minimum.height(), qPrintable(name));
    QVERIFY2(!isBlankPicture(image), qPrintable(name + " is blank"));
    QVERIFY(image.save(path));
}

void TestScreens::screens()
{
    LoginDialog login;
    login.show();
    QVERIFY(QTest::qWaitForWindowExposed(&login));
    save(login.grab().toImage(), "login.png", QSize(300, 200));
    login.close();

    Shown shown;
    mainScreens(artefacts, QString(), shown);
    // A failed QVERIFY inside mainScreens returns only from mainScreens. Without this check the
    // slot would go on to compare texts that were never filled in.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(shown.registration, QStringLiteral("Registered to 42"));
    QCOMPARE(shown.dialogTitle, QStringLiteral("Cashbox Emulated box #1001"));
}

void TestScreens::mainScreens(const QString &folder, const QString &suffix, Shown &shown)
{
    // Takes the place of a login: the session is made current before the main window is built.
    mgrapi::AppSession session;
    session.setLogin("oper");
    session.setUserName("Ivan Petrov");
    mgrapi::AppSession::setCurrentSession(session);
    QVariantList boxes;
    for (int i = 1; i <= 3; ++i)
        boxes << cashbox(i);
    // The answer has to be in place before reload() asks for it. The serialNo given here is the 42
    // that the registration label shows.
    server.body = QJsonDocument::fromVariant(QVariantMap {{"serialNo", 42}, {"isRegistered", true},
                                                          {"status", QVariantMap()}, {"cashboxStatuses", boxes},
                                                          {"dt", "Sat, 12 Dec 2026 10:00:00 +0300"}})
                      .toJson(QJsonDocument::Compact);
    CfgMainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.reload();
    auto *view = window.findChild<CashboxesView *>("centralwidget");
    // The view becoming enabled is the sign that the answer has arrived, so the label and the rows
    // are read only after it.
    QTRY_VERIFY_WITH_TIMEOUT(view->isEnabled(), 10000);
    shown.registration = window.findChild<QLabel *>("registrationLabel")->text();
    QCOMPARE(view->model()->rowCount(), 3);
    QTest::qWait(100);
    save(window.grab().toImage(), folder + "/mainwindow" + suffix + ".png", QSize(800, 600));
    save(view->grab().toImage(), folder + "/cashboxes" + suffix + ".png", QSize(300, 100));

    // A double click opens the status dialog of the row; its picture is
    // taken as it first shows, and none of its texts may be cut.
    auto *table = view->findChild<QTableView *>("tvCashboxes");
    // Row 0 is cashbox(1), which is where the 1001 in the expected dialog title comes from.
    const QRect cell = table->visualRect(table->model()->index(0, 0));
    QImage dialogImage;
    QStringList cut;
    // The dialog is modal, so the code after the double click may not run until it closes. The
    // timer therefore has to be running beforehand: it finds the dialog from within the event
    // loop, reads what is needed and closes it.
    QTimer poll;
    poll.setInterval(50);
    connect(&poll, &QTimer::timeout, this, [&] {
        auto *dialog = qobject_cast<CbStatusViewDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || !QTest::qWaitForWindowExposed(dialog))
            return;
        // Stopped before the wait below, because qWait handles events and a running timer would
        // enter this lambda again every 50 ms.
        poll.stop();
        QTest::qWait(300);
        dialogImage = dialog->grab().toImage();
        shown.dialogTitle = dialog->windowTitle();
        cut = cutTexts(dialog->findChild<QTableView *>("tableView"));
        dialog->reject();
    });
    poll.start();
    // Through the window, as the platform delivers it.
    QTest::mouseDClick(window.windowHandle(), Qt::LeftButton, Qt::NoModifier,
                       table->viewport()->mapTo(&window, cell.center()));
    // A picture that is not null proves that the timer met the dialog. The title and the cut texts
    // are filled in by the same pass of the lambda, so they are ready too.
    QTRY_VERIFY(!dialogImage.isNull());
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join('\n')));
    save(dialogImage, folder + "/cbstatus" + suffix + ".png", QSize(300, 300));
}

void TestScreens::trayIcon()
{
    // No tray under Xvfb: the icon is made all the same, with its icon and
    // the root's messages connected.
    QSystemTrayIcon icon(QIcon::fromTheme("cashbox"));
    QVERIFY(!icon.icon().isNull());
    // Finding an icon by name does not prove that it can be drawn, so the LED is rendered at 48
    // pixels as well.
    QVERIFY(!QIcon::fromTheme("greenled").pixmap(48).isNull());
}

// The order matters: the catalogue is copied, the locale is written to the settings, and only then
// is the root built and setUpLocale() called. The windows are made after that, so their texts are
// translated from the start.
void TestScreens::russian()
{
    GlimsteadSettings settings;
    const QString qm = qEnvironmentVariable("NALVEX_BUILD_DIR") + "/translations/glimstead_ru.qm";
    if (!QFile::exists(qm))
        QSKIP("translations not built");
    QVERIFY(QFile::copy(qm, settings.translationsPath() + "/glimstead_ru.qm"));
    {
        // The block ends before the root is built, because the destructor of QSettings is what
        // surely writes the locale to disk.
        QSettings raw(GlimsteadSettings::machineConfigPath(), QSettings::IniFormat);
        raw.setValue("INIT/locale", "ru_RU");
    }
    int argc = 1;
    char name[] = "glimstead";
    char *argv[] = {name, nullptr};
    brass::AppVersionManager::addLocalisation("glimstead");
    GlimsteadRoot root(argc, argv);
    root.setUpLocale();
    LoginDialog login;
    QCOMPARE(login.windowTitle(), QStringLiteral("Конфигуратор фискального сервера"));
    QCOMPARE(login.findChild<QLabel *>("label")->text(), QStringLiteral("Пользователь"));
    // Qt's own buttons come from Qt's catalogues.
    QString cancel = login.findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Cancel)->text();
    // Compared only where Qt's Russian catalogue is installed. The ampersand marking the shortcut
    // letter is dropped first, as its place is not under test.
    if (QFile::exists(QLibraryInfo::location(QLibraryInfo::TranslationsPath) + "/qtbase_ru.qm"))
        QCOMPARE(cancel.remove(QLatin1Char('&')), QStringLiteral("Отмена"));
    CfgMainWindow window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Конфигуратор фискального сервера (в. -1.-1.-1)"));
    // The Russian screens, as a shop's desktop shows them, beside the
    // English ones (the end-to-end test takes them over the real server).
    const QString folder = artefacts;
    login.show();
    QVERIFY(QTest::qWaitForWindowExposed(&login));
    save(login.grab().toImage(), folder + "/login_ru.png", QSize(300, 200));
    login.close();
    Shown shown;
    // The suffix keeps these pictures from overwriting the English ones in the same folder.
    mainScreens(folder, "_ru", shown);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(shown.registration, QStringLiteral("Зарегистрирован под номером 42"));
    QCOMPARE(shown.dialogTitle, QStringLiteral("Касса Emulated box №1001"));
}

QTEST_MAIN(TestScreens)
#include "tst_screens.moc"
