/*
 * Starts one working thread per register board, adds threads for boards that appear later, and
 * takes them all down in order. A scan at start feeds startRegister() directly; after that the
 * watch thread reports new keys through a queued signal to serveBoards(), which starts only the
 * keys not yet in m_served. That set is what keeps a key from getting a second thread, and it is
 * emptied only at the end of a stop. Stopping ends the watch first, then the register threads, and
 * closes the adapters last.
 */
#include "processing/fiscalthreadscontroller.h"

#include "processing/frworkingthread.h"
#include "processing/modeexecutors.h"
#include "processing/processingqueue.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"
#include "wrappers/i2ctinyusb.h"

#include <QDebug>
#include <QDeadlineTimer>

BoardWatch::BoardWatch(QObject* parent) : QThread(parent)
{
    setObjectName(QStringLiteral("BoardWatch"));
}

BoardWatch::~BoardWatch()
{
    finish();
}

void BoardWatch::finish()
{
    {
        QMutexLocker lock(&m_mutex);
        m_finishing = true;
        m_wake.wakeAll();
    }
    // The lock must be released by now, since run() needs the mutex to see the flag and return. On
    // a thread that has already ended this returns at once, so the destructor may call finish()
    // again.
    wait();
}

void BoardWatch::run()
{
    for (;;) {
        {
            QMutexLocker lock(&m_mutex);
            // The deadline is set once per round, so a spurious wake-up goes back to waiting for
            // the remainder and does not restart the 2000 ms.
            const QDeadlineTimer next(SCAN_INTERVAL_MS);
            while (!m_finishing && !next.hasExpired())
                m_wake.wait(&m_mutex, next);
            if (m_finishing)
                return;
        }
        QStringList keys;
        if (I2CTinyUsb::scanNewAdapters(keys) > 0)
            emit boardsFound(keys);
    }
}

FiscalThreadsController::FiscalThreadsController(QObject* parent)
    : brass::AbstractWorkerController(parent)
{
}

FiscalThreadsController::~FiscalThreadsController()
{
    stopWatch();
}

bool FiscalThreadsController::doStart()
{
    // The register threads build their executors from the mode table.
    installModeExecutors();
    m_stopping = false;
    QStringList keys;
    I2CTinyUsb::scanAdapters(keys);
    keys.sort();
    QStringList numbered;
    for (int i = 0; i < keys.size(); ++i)
        numbered << QStringLiteral("%1. %2").arg(i).arg(keys.at(i));
    qWarning().noquote() << keys.size() << "register(s) found:" << numbered.join(QLatin1Char('\n'));
    for (const QString& key : qAsConst(keys))
        startRegister(key);

    // Boards plugged in later are served as they come.
    if (!m_watch) {
        m_watch = new BoardWatch(this);
        // Queued, because the signal is emitted on the watch thread while m_served belongs to the
        // controller's thread.
        connect(m_watch, &BoardWatch::boardsFound, this, &FiscalThreadsController::serveBoards, Qt::QueuedConnection);
        m_watch->start();
    }
    return true;
}

void FiscalThreadsController::serveBoards(const QStringList& keys)
{
    // A report queued before the watch ended can still be delivered after doStop().
    if (m_stopping)
        return;
    for (const QString& key : keys) {
        if (m_served.contains(key)) {
            // Its thread finds the board again under its new device file.
            qInfo().noquote() << key << "board plugged back in; served by its register thread";
            continue;
        }
        qWarning().noquote() << "register found while running:" << key;
        startRegister(key);
    }
}

void FiscalThreadsController::startRegister(const QString& key)
{
    if (key.trimmed().isEmpty() || m_served.contains(key))
        return;
    m_served.insert(key);
    ProcessingQueue queue;
    QString regNumber;
    // A failed read and an empty number are handled alike: the register is then reachable by its
    // key only.
    if (EepromRegisters(key).getRegNumber(regNumber) != EepromNoError || regNumber.isEmpty())
        queue.registerKey(key);
    else
        queue.registerKeyWithAlias(key, regNumber, true);

    auto* worker = new FrWorkingThread(key);
    brass::AbstractWorkerThread* thread = addWorkerToThread(worker);
    connect(worker, &FrWorkingThread::fsStatusChanged, this, &FiscalThreadsController::fsStatusChanged,
            Qt::QueuedConnection);
    thread->start();
}

void FiscalThreadsController::stopWatch()
{
    if (!m_watch)
        return;
    m_watch->finish();
    delete m_watch;
    m_watch = nullptr;
}

bool FiscalThreadsController::doStop()
{
    m_stopping = true;
    // No board is taken up while the registers are taken down.
    stopWatch();
    ProcessingQueue().clear();
    // A register thread waiting for its storage's answer would hold the
    // stop for the whole read time-out, and the next command's after it.
    FsWorker::setStopping(true);
    emit stopWorker();
    // Each register thread ends after its current turn; none is deleted
    // while it runs.
    const QList<QPointer<brass::AbstractWorkerThread>> threads = threads_;
    threads_.clear();
    for (const QPointer<brass::AbstractWorkerThread>& thread : threads) {
        if (!thread)
            continue;
        thread->quit();
        // Each wait() gives up after 10000 ms, so a stuck thread is logged every ten seconds and
        // waited for without limit.
        while (!thread->wait(STOP_WARNING_MS))
            qWarning().noquote() << "still waiting for register thread" << thread->objectName() << "to end";
        delete thread.data();
    }
    m_served.clear();
    I2CTinyUsb::closeAllAdapters();
    FsWorker::setStopping(false);
    return true;
}

void FiscalThreadsController::processStartedWorker()
{
}
