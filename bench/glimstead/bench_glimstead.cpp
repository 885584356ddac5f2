// The configurator's screens: an accepted login to the main window on
// screen (the program's own root, its log and theme), and the register
// table: CashboxesView::reload plus the first paint for 10 and 100 rows, and
// the log bytes one repaint writes (one entry per painted cell).
//   QT_QPA_PLATFORM=offscreen bench_glimstead      (or under xvfb-run -a)

#include "confighelper/initconfig.h"
#include "glimsteadroot.h"
#include "logger/logadaptors.h"
#include "logger/loggermanager.h"
#include "models/cashboxesviewmodel.h"
#include "versions/appversionmanager.h"
#include "widgets/cashboxesview.h"
#include "widgets/logindialog.h"

#include "nalvexversion.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

namespace {

QVariantMap row(int i)
{
    return QVariantMap {{"modelstr", "Emulated box"}, {"serial", 1000 + i}, {"model", 1}, {"ver", "3"},
                        {"subver", "2"},
                        {"fsStatus", QVariantMap {{"fsNumber", QStringLiteral("99990789%1").arg(i, 8, 10, QLatin1Char('0'))},
                                                  {"phase", 3}, {"lastDocNumber", 12}}},
                        {"regNumber", "0000000001012345"}, {"dt", "Sat, 12 Dec 2026 10:00:00 +0300"},
                        {"cycleNumber", 3}, {"cash", 12345}, {"userName", "Shop"}};
}

qint64 s_logBytes = 0;
QtMessageHandler s_previous = nullptr;

// Counts the text of every entry, then hands it to the file logger.
void countingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    s_logBytes += message.toUtf8().size();
    if (s_previous)
        s_previous(type, context, message);
}

LoginDialog *visibleLogin()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *found = qobject_cast<LoginDialog *>(widget); found && found->isVisible())
            return found;
    }
    return nullptr;
}

// From the login dialog's acceptance to the main window exposed on
// screen, as the root hands over; the best of a few rounds.
void loginToMainWindow(GlimsteadRoot &root)
{
    double best = -1;
    for (int round = 0; round < 5; ++round) {
        LoginDialog *dialog = visibleLogin();
        if (!dialog || !QTest::qWaitForWindowExposed(dialog)) {
            std::printf("login dialog not on screen\n");
            return;
        }
        QElapsedTimer timer;
        timer.start();
        dialog->accept();
        CfgMainWindow *window = root.mainWindowForTest();
        if (!window || !QTest::qWaitForWindowExposed(window)) {
            std::printf("main window not on screen\n");
            return;
        }
        const double ms = timer.nsecsElapsed() / 1e6;
        best = best < 0 ? ms : qMin(best, ms);
        std::printf("accepted login to main window on screen: %.1f ms\n", ms);
        // Log out: the root shows a new login dialog.
        QMetaObject::invokeMethod(&root, "logoutHandler");
        QTest::qWait(200);
        if (!visibleLogin()) {
            std::printf("no login dialog after the logout\n");
            return;
        }
    }
    std::printf("accepted login to main window on screen, best of 5: %.1f ms\n", best);
}

void registerTable(const char *label)
{
    for (int rows : {10, 100}) {
        QVariantList list;
        for (int i = 0; i < rows; ++i)
            list << row(i);
        CashboxesView view;
        view.resize(800, 3000);
        view.show();
        if (!QTest::qWaitForWindowExposed(&view))
            std::printf("table not on screen\n");
        const qint64 before = s_logBytes;
        QElapsedTimer timer;
        timer.start();
        view.reload(list);
        view.repaint();
        const double ms = timer.nsecsElapsed() / 1e6;
        const qint64 bytes = s_logBytes - before;
        const qint64 repaintBefore = s_logBytes;
        view.findChild<QTableView *>()->viewport()->repaint();
        const qint64 repaintBytes = s_logBytes - repaintBefore;
        std::printf("%s, %3d rows: reload + first paint %.1f ms (log %lld bytes), one repaint logs %lld bytes\n",
                    label, rows, ms, static_cast<long long>(bytes), static_cast<long long>(repaintBytes));
    }
}

void registerTable()
{
    registerTable("row entries off");
    // The per-cell entry switched on: what it costs.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false\ncashboxes.rows.debug=true"));
    registerTable("row entries on ");
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    // What one repaint of 100 rows would cost with a warning entry per
    // painted cell (five cells a row), the level the model used to write at.
    const QVariantMap map = row(1);
    const qint64 before = s_logBytes;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 100 * 5; ++i)
        qWarning() << "Cashbox row" << i / 5 << logvariant(map);
    std::printf("100 rows at warning level: %.1f ms and %lld log bytes per repaint\n", timer.nsecsElapsed() / 1e6,
                static_cast<long long>(s_logBytes - before));
}

} // namespace

int main(int argc, char *argv[])
{
    // The program's start-up in a folder of its own: log, version file,
    // instance lock.
    QTemporaryDir folder;
    qputenv("ALLUSERSPROFILE", folder.path().toUtf8());
    qputenv("HOME", folder.path().toUtf8());
    brass::AppVersionManager::addVersion(QStringLiteral("tessavidconfig"),
                                         brass::AppVersion(QStringLiteral(NALVEX_VERSION), QString()));
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    int result = 1;
    {
        GlimsteadRoot root(argc, argv);
        if (!root.init())
            return 1;
        s_previous = qInstallMessageHandler(countingHandler);
        // Measured from inside the program's event loop, once the root
        // shows its login dialog and has closed the splash.
        QTimer start;
        start.setInterval(20);
        QObject::connect(&start, &QTimer::timeout, [&] {
            if (root.splashForTest() && root.splashForTest()->isVisible())
                return;
            if (!visibleLogin())
                return;
            start.stop();
            loginToMainWindow(root);
            if (CfgMainWindow *window = root.mainWindowForTest())
                window->close();
            registerTable();
            result = 0;
            QCoreApplication::exit(0);
        });
        start.start();
        root.exec();
        LoggerManager::releaseLog();
    }
    return result;
}
