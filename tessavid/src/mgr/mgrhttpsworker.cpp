#include "mgr/mgrhttpsworker.h"

#include "config/tessavidconfig.h"
#include "logger/logadaptors.h"
#include "mgr/cloudsessionnotice.h"
#include "mgr/documentsdatamanager.h"
#include "mgr/documentsdbconnector.h"
#include "mgr/morlentstatuscreator.h"
#include "mgr/processingsrvaccessmgr.h"
#include "mgr/profiles/srvprofilemanager.h"
#include "mgr/websocketaccessmanager.h"
#include "network/appsession.h"
#include "network/clouderror.h"
#include "network/httperrorcode.h"
#include "network/logsafe.h"
#include "processing/frtimezone.h"
#include "utils/heaptrim.h"

#include <QScopeGuard>
#include <QTimer>

#include <limits>

namespace {

// Dynamic properties of the document upload's handler.
const char *const kDocIds = "docIds";
const char *const kDocDatabase = "docDatabase";

// Chain steps, in the dispatcher's numbering; a chain runs 0, 4, 2, 3, 1, 5.
enum Step { StatusStep = 0, SettingsStep = 1, CommandStatesStep = 2, DocumentsStep = 3, CommandResultsStep = 4, EndStep = 5 };
// Step timers: the chain's start, when each request step last began, and
// the two throttles (status upload, profile download).
enum Timer { ChainTimer = 0, DocumentsTimer = 1, CommandResultsTimer = 2, CommandStatesTimer = 3, StatusTimer = 4,
             SettingsTimer = 5 };

// An error map of the access manager in an administrator's words: the
// cloud's own code and text (the library moves cloud codes up), or the
// library's and the network's codes as they are.
QString describeError(const QVariantMap &error)
{
    bool ok = false;
    qint64 code = error.value(QStringLiteral("result")).toLongLong(&ok);
    const QString text = error.value(QStringLiteral("resultDescription")).toString();
    QString said;
    if (mgrapi::cloudErrorCode(error, &code))
        said = QStringLiteral("the cloud answered error %1").arg(code);
    else if (ok && code >= mgrapi::UnknownError && code <= mgrapi::IncorrectProcessingAnswer)
        said = QStringLiteral("no usable answer (code 0x%1)").arg(code, 0, 16);
    else if (ok && code > 0)
        said = QStringLiteral("the connection to the cloud failed (network error %1)").arg(code);
    else
        said = QStringLiteral("an unexpected answer (code %1)").arg(error.value(QStringLiteral("result")).toString());
    return text.isEmpty() ? said : QStringLiteral("%1: \"%2\"").arg(said, text);
}

QVariantMap modulePart(const QVariantMap &data)
{
    return data.value(mgrapi::AppSession::moduleName()).toMap();
}

} // namespace

const QString MgrExchangeTimings::GROUP = QStringLiteral("TESTTIMING");
const QString MgrExchangeTimings::DIVISOR = QStringLiteral("mgrExchangeDivisor");

MgrExchangeTimings MgrExchangeTimings::configured()
{
    MgrExchangeTimings timings;
    bool ok = false;
    const int divisor = TessavidConfig().value(GROUP, DIVISOR, 1).toInt(&ok);
    if (!ok || divisor <= 1)
        return timings;
    for (int *value : {&timings.restartMs, &timings.statusThrottleMs, &timings.settingsThrottleMs,
                       &timings.settingsLiftMs, &timings.watchdogMs, &timings.pingMs, &timings.resendMs,
                       &timings.pushMs})
        *value = qMax(1, *value / divisor);
    return timings;
}

MgrHttpsWorker::MgrHttpsWorker()
{
    for (int key = ChainTimer; key <= SettingsTimer; ++key)
        m_stepTimers.insert(key, QElapsedTimer());
}

MgrHttpsWorker::~MgrHttpsWorker() = default;

void MgrHttpsWorker::invalidate(int key)
{
    m_stepTimers[key].invalidate();
}

bool MgrHttpsWorker::elapsedAtLeast(int key, qint64 ms) const
{
    const QElapsedTimer timer = m_stepTimers.value(key);
    return !timer.isValid() || timer.elapsed() >= ms;
}

void MgrHttpsWorker::runStep(int step)
{
    if (m_accessManager && !m_abort) {
        switch (step) {
        case StatusStep:
            uploadStatus();
            return;
        case SettingsStep:
            downloadSettingsData();
            return;
        case CommandStatesStep:
            downloadCommandsStates();
            return;
        case DocumentsStep:
            uploadDocuments();
            return;
        case CommandResultsStep:
            uploadCommandResults();
            return;
        case EndStep:
            break;
        default:
            return;
        }
    }
    // End of the chain: the next one begins after the restart delay.
    if (m_restartTimer)
        m_restartTimer->start(m_timings.restartMs);
}

bool MgrHttpsWorker::sent(QObject *handler, const char *errorSlot)
{
    if (!handler)
        return false;
    connect(handler, SIGNAL(error(QVariantMap)), this, errorSlot);
    m_inFlight.insert(handler, m_chain);
    return true;
}

bool MgrHttpsWorker::answered(QObject *handler)
{
    const auto it = m_inFlight.find(handler);
    if (it == m_inFlight.end())
        return false;
    const bool current = it.value() == m_chain;
    m_inFlight.erase(it);
    if (!current) {
        qCWarning(lcOrlith) << "REPLY OF AN EARLIER CHAIN: applied, no further step";
        // The waiting chain begins once this reply's data is applied.
        if (m_chainWaiting && m_inFlight.isEmpty()) {
            m_chainWaiting = false;
            QMetaObject::invokeMethod(this, &MgrHttpsWorker::startChain, Qt::QueuedConnection);
        }
    }
    return current;
}

void MgrHttpsWorker::download()
{
    qCWarning(lcOrlith) << "DOWNLOAD";
    m_abort = false;
    ++m_chain;
    m_stepTimers[ChainTimer].start();
    if (m_restartTimer) {
        m_restartTimer->stop();
    } else {
        m_restartTimer = new QTimer(this);
        m_restartTimer->setSingleShot(true);
        connect(m_restartTimer, &QTimer::timeout, this, &MgrHttpsWorker::download);
    }
    m_restartTimer->setInterval(m_timings.restartMs);

    if (!m_accessManager) {
        m_accessManager = new ProcessingSrvAccessMgr(this);
        prepareAccessManager(m_accessManager);
        // Errors reach the worker only through each request's own error slot.
        disconnect(m_accessManager, &mgrapi::HttpsAccessManager::error, this, &MgrHttpsWorker::httpsError);
        connect(m_accessManager, &ProcessingSrvAccessMgr::settingsDataLoaded, this, &MgrHttpsWorker::settingsDataLoaded);
        connect(m_accessManager, &ProcessingSrvAccessMgr::commandsStatusesLoaded, this,
                &MgrHttpsWorker::cmdStatusesRecieved);
        connect(m_accessManager, &ProcessingSrvAccessMgr::commandsResultsSended, this,
                &MgrHttpsWorker::cmdResultsRecieved);
        connect(m_accessManager, &ProcessingSrvAccessMgr::statusUploaded, this, &MgrHttpsWorker::statusResultRecieved);
        connect(m_accessManager, &ProcessingSrvAccessMgr::documentsUploaded, this, &MgrHttpsWorker::documentsUploaded);
    }
    if (!m_pushChannel) {
        m_pushChannel = new WebSocketAccessManager(this);
        m_pushChannel->setPingInterval(m_timings.pingMs);
        m_pushChannel->setPort(port());
        m_pushChannel->setHost(host());
        m_pushChannel->setScheme(scheme().toUpper() == QLatin1String("HTTPS") ? QStringLiteral("wss")
                                                                             : QStringLiteral("ws"));
        m_pushChannel->setSslConfiguration(m_accessManager->sslConfiguration());
        m_pushChannel->initWebSocket();
        connect(m_pushChannel, &WebSocketAccessManager::objectRecieved, this, &MgrHttpsWorker::wsObjectRecieved);
        connect(m_pushChannel, &WebSocketAccessManager::channelBack, this, &MgrHttpsWorker::pushChannelBack);
        connect(CloudSessionNotice::instance(), &CloudSessionNotice::sessionChanged, this,
                &MgrHttpsWorker::sessionChanged, Qt::UniqueConnection);
    }
    startChain();
}

void MgrHttpsWorker::startChain()
{
    if (m_restartTimer)
        m_restartTimer->stop();
    // A request of an earlier chain is still out: the new chain begins when
    // it has been answered (or aborted by the watchdog).
    if (!m_inFlight.isEmpty()) {
        qCWarning(lcOrlith) << "CHAIN WAITS FOR THE REQUEST IN FLIGHT";
        m_chainWaiting = true;
        return;
    }
    if (m_accessManager)
        runStep(StatusStep);
    else if (m_restartTimer)
        m_restartTimer->start(m_timings.restartMs);
}

void MgrHttpsWorker::uploadStatus()
{
    qCWarning(lcOrlith) << "UPLOAD_STATUS";
    // No status creator before the first chain of a start has run.
    if (!m_statusCreator || !elapsedAtLeast(StatusTimer, m_timings.statusThrottleMs)) {
        runStep(CommandResultsStep);
        return;
    }
    const QVariantMap server = m_statusCreator->serverStatus();
    bool unknownRegisters = false;
    SrvProfileManager profiles(this);
    QVariantList kkms;
    {
        // Waits for the registers' answers without running this thread's
        // events, so nothing re-enters the chain meanwhile.
        MorlentStatusCreator creator(&profiles, nullptr);
        kkms = creator.cashboxes(&unknownRegisters);
    }
    if (!m_accessManager) {
        runStep(CommandResultsStep);
        return;
    }
    const qint64 afterChId = unknownRegisters ? profiles.maxObjVersion() : ProcessingSrvAccessMgr::NO_CHANGES;
    if (!sent(m_accessManager->uploadStatus(server, kkms, afterChId), SLOT(statusResultError(QVariantMap)))) {
        runStep(CommandResultsStep);
        return;
    }
    m_stepTimers[StatusTimer].start();
}

void MgrHttpsWorker::uploadCommandResults()
{
    qCWarning(lcOrlith) << "UPLOAD_COMMAND_RESULTS";
    if (!m_accessManager) {
        runStep(CommandStatesStep);
        return;
    }
    m_stepTimers[CommandResultsTimer].start();
    QVariantList rows;
    SrvProfileManager profiles(this);
    if (profiles.loadCommandsForSending(rows) && !rows.isEmpty()) {
        // The status goes up again in the next chain.
        invalidate(StatusTimer);
        if (sent(m_accessManager->uploadCommandResults(rows), SLOT(cmdResultsError(QVariantMap))))
            return;
    }
    runStep(CommandStatesStep);
}

void MgrHttpsWorker::downloadCommandsStates()
{
    qCWarning(lcOrlith) << "DOWNLOAD_COMMANDS_STATES";
    if (!m_accessManager) {
        runStep(DocumentsStep);
        return;
    }
    m_stepTimers[CommandStatesTimer].start();
    QVariantList ids;
    SrvProfileManager profiles(this);
    if (profiles.loadCommandsForStatuses(ids) && !ids.isEmpty()
        && sent(m_accessManager->downloadCommandsStates(ids), SLOT(cmdStatusesError(QVariantMap))))
        return;
    runStep(DocumentsStep);
}

void MgrHttpsWorker::uploadDocuments()
{
    if (!m_accessManager) {
        runStep(SettingsStep);
        return;
    }
    qCWarning(lcOrlith) << "UPLOAD DOCUMENTS";
    // Made first, so that it runs last: after the pack's rows and records
    // have gone.
    bool large = false;
    const auto trim = qScopeGuard([&large] {
        if (large)
            trimHeap();
    });
    QMap<int, QList<QVariant>> batch;
    QStringList ids;
    QMap<int, QStringList> idsByType;
    const QString database = DocumentsDbConnector::databasePath();
    bool loaded = false;
    // Documents a register could not store when it made them go in first.
    saveHeldBackDocuments();
    {
        DocumentsDataManager store(true, this);
        loaded = store.loadDocumentsForSend(batch, ids, idsByType);
    }
    large = ids.size() >= kTrimAfterDocuments;
    // Only the rows of types the cloud has a key for go out; the others stay
    // unsent (the data pack logs them as invalid types).
    QStringList sentIds;
    for (auto it = idsByType.cbegin(); it != idsByType.cend(); ++it) {
        if (ProcessingSrvAccessMgr::hasDocumentKey(it.key()))
            sentIds += it.value();
    }
    if (loaded && !batch.isEmpty() && sentIds.isEmpty()) {
        for (auto it = batch.cbegin(); it != batch.cend(); ++it)
            qCCritical(lcOrlith).noquote()
                << QStringLiteral("INVALID DOC TYPE %1 (%2 document(s) left unsent)").arg(it.key()).arg(it.value().size());
    } else if (loaded && !batch.isEmpty() && m_accessManager) {
        mgrapi::HttpsReplyHandler *handler = m_accessManager->uploadDocuments(batch);
        if (handler) {
            m_stepTimers[DocumentsTimer].start();
            qCWarning(lcOrlith).noquote() << "UPLOAD DOCUMENTS" << sentIds.size() << "rows:" << sentIds.join(QLatin1Char(','));
            handler->setProperty(kDocIds, sentIds.join(QLatin1Char(',')));
            handler->setProperty(kDocDatabase, database);
            sent(handler, SLOT(documentsError(QVariantMap)));
            m_largePackOut = m_largePackOut || large;
            return;
        }
    }
    runStep(SettingsStep);
}

void MgrHttpsWorker::downloadSettingsData()
{
    qCWarning(lcOrlith) << "DOWNLOAD_SETTINGS_DATA";
    if (!m_accessManager) {
        runStep(EndStep);
        return;
    }
    const QElapsedTimer last = m_stepTimers.value(SettingsTimer);
    if (last.isValid() && last.elapsed() <= m_timings.settingsThrottleMs) {
        runStep(EndStep);
        return;
    }
    // Started before anything is sent: a failed download also waits.
    m_stepTimers[SettingsTimer].start();
    m_lastSettingsSent.start();
    SrvProfileManager profiles(this);
    const qint64 version = profiles.maxObjVersion();
    qCDebug(lcOrlith).noquote() << (version == std::numeric_limits<qint64>::max()
                                        ? QStringLiteral("profile: none stored, the whole profile is asked for")
                                        : QStringLiteral("profile: the changes after version %1 are asked for").arg(version));
    if (sent(m_accessManager->downloadSettingsData(version, QVariantMap()), SLOT(settingsDataError(QVariantMap)))) {
        qCWarning(lcOrlith) << "DOWNLOAD_SETTINGS_DATA_STARTED";
        return;
    }
    runStep(EndStep);
}

void MgrHttpsWorker::statusResultRecieved(QVariantMap data)
{
    const bool current = answered(m_accessManager ? m_accessManager->replyHandler() : nullptr);
    {
        // The processing server answers a status with profile changes.
        SrvProfileManager profiles(true, this);
        profiles.saveProfile(modulePart(data));
    }
    loadFrTimezones();
    if (current)
        runStep(CommandResultsStep);
}

// Both command answers carry the states the cabinet acknowledged under
// "commandResults"; the status goes up again in the next chain.
void MgrHttpsWorker::commandsAnswered(const QVariantMap &data, int nextStep)
{
    const bool current = answered(m_accessManager ? m_accessManager->replyHandler() : nullptr);
    invalidate(StatusTimer);
    const QVariantMap module = modulePart(data);
    if (module.contains(QStringLiteral("commandResults"))) {
        SrvProfileManager profiles(true, this);
        profiles.saveCommandResults(module.value(QStringLiteral("commandResults")).toList());
    }
    if (current)
        runStep(nextStep);
}

void MgrHttpsWorker::cmdResultsRecieved(QVariantMap data)
{
    commandsAnswered(data, CommandStatesStep);
}

void MgrHttpsWorker::cmdStatusesRecieved(QVariantMap data)
{
    commandsAnswered(data, DocumentsStep);
}

void MgrHttpsWorker::packAnswered()
{
    if (!m_largePackOut)
        return;
    m_largePackOut = false;
    QTimer::singleShot(kTrimAfterAnswerMs, this, []() { trimHeap(); });
}

void MgrHttpsWorker::documentsUploaded(QVariantMap data, QStringList ids)
{
    Q_UNUSED(data)
    packAnswered();
    QObject *handler = m_accessManager ? m_accessManager->replyHandler() : nullptr;
    const bool current = answered(handler);
    // The rows belong to the database they were loaded from: after a change
    // of the registered serial the same ids name other documents.
    const QString database = handler ? handler->property(kDocDatabase).toString() : QString();
    ids.removeAll(QString());
    if (database.isEmpty() || database != DocumentsDbConnector::databasePath()) {
        qCWarning(lcOrlith).noquote() << "DOCUMENTS ACCEPTED" << ids.size()
                                      << "but their database is no longer the current one: not marked";
    } else if (!ids.isEmpty()) {
        qCWarning(lcOrlith).noquote() << "DOCUMENTS ACCEPTED" << ids.size();
        DocumentsDataManager store(true, this);
        store.updateDocumentsStatus(ids, DocumentsDataManager::DocAccepted);
    }
    if (current)
        runStep(SettingsStep);
}

void MgrHttpsWorker::settingsDataLoaded(QVariantMap data)
{
    const bool current = answered(m_accessManager ? m_accessManager->replyHandler() : nullptr);
    // The countdown runs while the profile is applied.
    if (current)
        runStep(EndStep);
    qCWarning(lcOrlith) << "SETTINGS LOADED";
    {
        SrvProfileManager profiles(true, this);
        profiles.saveProfile(modulePart(data));
    }
    loadFrTimezones();
}

void MgrHttpsWorker::failed(const char *what, const QVariantMap &error, int nextStep)
{
    const bool current = answered(sender());
    qCWarning(lcOrlith).noquote() << what << describeError(error);
    qCDebug(lcOrlith).noquote() << what << logvariant(mgrapi::hideSecrets(QVariant(mgrapi::errorForLog(error))));
    if (!current)
        return;
    // The access manager is still inside the failed reply (about to replace
    // its network manager): the next step's request goes out afterwards,
    // unless another chain has begun meanwhile.
    const quint64 chain = m_chain;
    QTimer::singleShot(0, this, [this, chain, nextStep]() {
        if (chain == m_chain && m_inFlight.isEmpty())
            runStep(nextStep);
    });
}

void MgrHttpsWorker::statusResultError(QVariantMap data)
{
    failed("STATUS ERROR", data, CommandResultsStep);
}

void MgrHttpsWorker::cmdResultsError(QVariantMap data)
{
    failed("COMMAND RESULTS ERROR", data, CommandStatesStep);
}

void MgrHttpsWorker::cmdStatusesError(QVariantMap data)
{
    failed("COMMAND STATES ERROR", data, DocumentsStep);
}

void MgrHttpsWorker::documentsError(QVariantMap data)
{
    packAnswered();
    failed("DOCUMENTS ERROR", data, SettingsStep);
}

void MgrHttpsWorker::settingsDataError(QVariantMap data)
{
    failed("SETTINGS ERROR", data, EndStep);
}

// Starts the countdown to the next chain unless it already runs: a stream
// of pushes or command results must not put the next chain off again and
// again (it begins at most one restart delay after the first of them).
void MgrHttpsWorker::restartSoon()
{
    if (m_restartTimer && !m_restartTimer->isActive())
        m_restartTimer->start(m_timings.restartMs);
}

void MgrHttpsWorker::fetchPushed()
{
    invalidate(SettingsTimer);
    m_abort = true;
    if (!m_restartTimer)
        return;
    // Soon, but never sooner than pushMs after the last profile download:
    // a flood of pushes costs the cloud one download per pushMs.
    const qint64 since = m_lastSettingsSent.isValid() ? m_lastSettingsSent.elapsed() : m_timings.pushMs;
    const int wait = int(qBound<qint64>(qMin(250, m_timings.pushMs), m_timings.pushMs - since, m_timings.pushMs));
    if (!m_restartTimer->isActive() || m_restartTimer->remainingTime() > wait)
        m_restartTimer->start(wait);
}

void MgrHttpsWorker::reload(bool resendStatus)
{
    // The chain's start time stays: the watchdog tells a stuck chain by it.
    for (int key = DocumentsTimer; key <= SettingsTimer; ++key) {
        if (key == StatusTimer) {
            if (resendStatus)
                invalidate(key);
        } else if (key == SettingsTimer) {
            const QElapsedTimer timer = m_stepTimers.value(key);
            if (timer.isValid() && timer.elapsed() > m_timings.settingsLiftMs)
                invalidate(key);
        } else {
            invalidate(key);
        }
    }
    m_abort = true;
    restartSoon();
}

void MgrHttpsWorker::upload()
{
    for (int key : {DocumentsTimer, CommandResultsTimer, StatusTimer, CommandStatesTimer})
        invalidate(key);
    m_abort = true;
    restartSoon();
}

void MgrHttpsWorker::wsObjectRecieved(QVariantMap data)
{
    qCWarning(lcOrlith).noquote() << "PUSH" << logvariant(mgrapi::hideSecrets(QVariant(data)));
    // A push says the cloud holds something new: the cashiers of a shop
    // filled in right after its enrolment among it. Fetched within seconds,
    // whatever the last download.
    reload(false);
    fetchPushed();
}

void MgrHttpsWorker::pushChannelBack()
{
    // A push is sent once, into the open channel: one the cloud sent while
    // the channel was down is lost. What it may have said is fetched as if
    // it had come (at most one download per pushMs, as for pushes).
    qCWarning(lcOrlith).noquote() << "PUSH CHANNEL BACK: the profile is fetched, a push sent while it was down is lost";
    reload(false);
    fetchPushed();
}

void MgrHttpsWorker::sessionChanged(const QString &why)
{
    // The cloud's settings as they are now, and its TLS credentials (an
    // enrolment brings the client certificate).
    reloadSettings();
    if (m_pushChannel) {
        m_pushChannel->setPort(port());
        m_pushChannel->setHost(host());
        m_pushChannel->setScheme(scheme().toUpper() == QLatin1String("HTTPS") ? QStringLiteral("wss")
                                                                             : QStringLiteral("ws"));
        if (m_accessManager)
            m_pushChannel->setSslConfiguration(m_accessManager->sslConfiguration());
        m_pushChannel->wakeUp(why);
    }
    // The next exchange, with the status again and the profile of the
    // session, comes within seconds.
    reload(true);
    fetchPushed();
}

void MgrHttpsWorker::applySettings()
{
    loadFrTimezones();
}

void MgrHttpsWorker::checkDownloading()
{
    const QElapsedTimer chain = m_stepTimers.value(ChainTimer);
    qCWarning(lcOrlith).noquote() << "CHECK DOWNLOADING" << (chain.isValid() ? chain.elapsed() : 0)
                                  << (chain.isValid() ? "true" : "false");
    if (chain.isValid() && chain.elapsed() <= m_timings.watchdogMs)
        return;
    m_abort = true;
    // A request that never got an answer is given up: its error ends the
    // chain, and nothing of it arrives later.
    if (!m_inFlight.isEmpty() && m_accessManager) {
        qCWarning(lcOrlith) << "ABORT REQUESTS" << m_inFlight.size();
        m_accessManager->abortRequests();
    }
    if (m_restartTimer && !m_restartTimer->isActive())
        m_restartTimer->start(m_timings.restartMs);
}

bool MgrHttpsWorker::doStart()
{
    doStop();
    qCWarning(lcOrlith) << "START";
    reloadSettings();
    reload(false);
    download();
    m_statusCreator = new MorlentStatusCreator(this);
    if (!m_watchdogTimer) {
        m_watchdogTimer = new QTimer(this);
        m_watchdogTimer->setInterval(m_timings.watchdogMs);
        connect(m_watchdogTimer, &QTimer::timeout, this, &MgrHttpsWorker::checkDownloading);
        m_watchdogTimer->start();
    }
    return true;
}

bool MgrHttpsWorker::doStop()
{
    qCWarning(lcOrlith) << "STOP";
    if (m_accessManager) {
        // Replies still in flight reach no slot.
        m_accessManager->blockSignals(true);
        m_accessManager->deleteLater();
        m_accessManager.clear();
    }
    m_inFlight.clear();
    m_chainWaiting = false;
    delete m_restartTimer.data();
    delete m_watchdogTimer.data();
    if (m_pushChannel) {
        m_pushChannel->releaseWebSocket();
        delete m_pushChannel.data();
    }
    delete m_statusCreator;
    m_statusCreator = nullptr;
    return true;
}

void MgrHttpsWorker::reloadSettings()
{
    TessavidConfig config;
    setHost(config.processingHost());
    setPort(config.processingPort());
    setScheme(config.processingScheme());
    m_timings = MgrExchangeTimings::configured();
    DocumentsDataManager::setResendPause(m_timings.resendMs);
}

void MgrHttpsWorker::prepareHttpsError(const QVariantMap &error)
{
    qCWarning(lcOrlith).noquote() << describeError(error);
    qCDebug(lcOrlith).noquote() << logvariant(mgrapi::hideSecrets(QVariant(mgrapi::errorForLog(error))));
    mgrapi::HttpsWorker::prepareHttpsError(error);
}
