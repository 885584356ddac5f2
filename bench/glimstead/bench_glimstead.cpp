// Register table: CashboxesView::reload plus the first paint for 10 and 100
// rows, and the log bytes one repaint writes (one entry per painted cell).
//   QT_QPA_PLATFORM=offscreen bench_glimstead

#include "logger/logadaptors.h"
#include "logger/loggermanager.h"
#include "models/cashboxesviewmodel.h"
#include "widgets/cashboxesview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QTemporaryDir>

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

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QTemporaryDir logs;
    LoggerManager::setDebugOuts(LoggerManager::EQtDebugOut(1));
    LoggerManager::initLog(logs.path(), 30, false, QtDebugMsg);
    s_previous = qInstallMessageHandler(countingHandler);
    for (int rows : {10, 100}) {
        QVariantList list;
        for (int i = 0; i < rows; ++i)
            list << row(i);
        CashboxesView view;
        view.resize(800, 3000);
        view.show();
        QCoreApplication::processEvents();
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
        std::printf("%3d rows: reload + first paint %.1f ms (log %lld bytes), one repaint logs %lld bytes\n", rows,
                    ms, static_cast<long long>(bytes), static_cast<long long>(repaintBytes));
    }
    // What one repaint of 100 rows would cost with a warning entry per
    // painted cell (five cells a row), the level the model used to write at.
    {
        const QVariantMap map = row(1);
        const qint64 before = s_logBytes;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 100 * 5; ++i)
            qWarning() << "Cashbox row" << i / 5 << logvariant(map);
        std::printf("100 rows at warning level: %.1f ms and %lld log bytes per repaint\n", timer.nsecsElapsed() / 1e6,
                    static_cast<long long>(s_logBytes - before));
    }
    LoggerManager::releaseLog();
    return 0;
}
