#include "tessavidroot.h"

#include "mgr/cloudsessionnotice.h"
#include "mgr/documentsdatamanager.h"
#include "mgr/documentsdbconnector.h"
#include "mgr/mgrcommandsexecutor.h"
#include "mgr/mgrhttpsworker.h"

#include "api/baserequestprocessor.h"
#include "api/checkedtaskrun.h"
#include "api/pindalerequesthandler.h"
#include "profileslink.h"
#include "mgr/profiles/profilestorehooks.h"
#include "mgr/profilesdbconnector.h"
#include "config/tessavidconfig.h"
#include "httpcache/httpcache.h"
#include "httpcache/httpcacheprivate.h"
#include "localcommandconnection.h"
#include "nalvexversion.h"

#include "daemon/basedaemonroot.h"
#include "httpserver/httpworker.h"
#include "logger/loggermanager.h"
#include "processing/documentnote.h"
#include "processing/journalformat.h"
#include "processing/frtimezone.h"
#include "processing/processingqueue.h"
#include "confighelper/fileconfighelper.h"
#include "service/localpeer.h"
#include "service/servicecontroller.h"
#include "sqlite/basesqlitedbconnector.h"
#include "sys/fileproblem.h"
#include "versions/appversionmanager.h"
#include "processing/fiscalthreadscontroller.h"
#include "utils/morlentcryptodatamanager.h"
#include "network/appsession.h"
#include "workers/abstractworkerthread.h"

#include "fiscaldocpropertytemplateloader.h"
#include "utils/heaptrim.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTextCodec>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

const QString TessavidRoot::SERVICE_NAME = QStringLiteral("tessavid");
const QString TessavidRoot::APP_VERSION = QStringLiteral(NALVEX_VERSION);
const QString TessavidRoot::ORGANISATION_NAME = QStringLiteral("Orvenna");
// The maker's domain; a reserved example domain until one is registered.
const QString TessavidRoot::ORGANISATION_DOMAIN = QStringLiteral("orvenna.example");
const QString TessavidRoot::LOCAL_SOCKET_NAME = QStringLiteral("tessavidcommander");
const QString TessavidRoot::SESSION_KEY = QStringLiteral("morlentSession");

namespace {

const quint16 kGuardPort = 65001;
const int kGuardAttempts = 10;
const int kGuardPauseMs = 200;

// Timings the tests shorten through TESTTIMING (keys no installation
// writes): the lifetime of a result nobody took, and a cap on every wait of
// a request for its register's answer.
void applyTestTimings(const TessavidConfig &config)
{
    bool ok = false;
    const qint64 lifetime = config.value(QStringLiteral("TESTTIMING"), QStringLiteral("resultLifetimeMs"), 0)
                                .toLongLong(&ok);
    if (ok && lifetime > 0) {
        ProcessingQueue::setResultLifetime(lifetime);
        qWarning() << "TESTTIMING: results nobody took are dropped after" << lifetime << "ms";
    }
    const int waitCap = config.value(QStringLiteral("TESTTIMING"), QStringLiteral("requestWaitMs"), 0).toInt(&ok);
    if (ok && waitCap > 0) {
        BaseRequestProcessor::setWaitLimitCap(waitCap);
        qWarning() << "TESTTIMING: requests wait at most" << waitCap << "ms for their register";
    }
}

// The mode of a file or folder in octal, as chmod takes it.
QString modeText(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("unknown");
    return QStringLiteral("%1").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
}

// The work folders the server writes (its data, logs and run folder) must
// be its own and writable: one owned by another account (a chown by root
// gone wrong, a copy restored as root) would fail later in ways that do not
// name it. So must every folder below them that it writes and the files in
// those that hold its state (databases, notes, the session). The refusals,
// one line each; none when all are usable.
QStringList unusableWorkFolders(const TessavidConfig &config)
{
    QStringList refusals;
    const QString account = brass::processAccount();
    auto usable = [&refusals, &account](const QString &path, const QString &what, bool folder) {
        const QFileInfo info(path);
        const QString owner = brass::fileOwner(path);
        if (!account.isEmpty() && owner != account) {
            refusals << QStringLiteral("the %1 %2 belongs to %3, the server runs as %4 (chown %5%4 %2)")
                            .arg(what, path, owner, account, folder ? QStringLiteral("-R ") : QString());
            return false;
        }
        // Its mode: a file is read at least (a key file may be read-only), a
        // folder written and passed through. A disk that is full or mounted
        // read-only is no mode: what is written there is held back until it
        // can be, as each store says.
        const QFileDevice::Permissions needed =
            folder ? QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner : QFileDevice::ReadOwner;
        if ((info.permissions() & needed) != needed) {
            refusals << QStringLiteral("the %1 %2 is not %3 by its owner %4 (%5)")
                            .arg(what, path,
                                 folder ? QStringLiteral("readable, writable and passable")
                                        : QStringLiteral("readable"),
                                 owner, QStringLiteral("mode %1").arg(modeText(path)));
            return false;
        }
        return true;
    };
    const QStringList folders = {config.dataPath(), config.loggerPath(), config.runPath()};
    for (const QString &folder : folders) {
        const QFileInfo info(folder);
        if (!info.isDir()) {
            refusals << QStringLiteral("the work folder %1 does not exist and cannot be made (%2; the server runs "
                                       "as %3)")
                            .arg(folder, brass::fileProblem(info.absolutePath()), account);
            continue;
        }
        if (usable(folder, QStringLiteral("work folder"), true) && !info.isWritable())
            refusals << QStringLiteral("the work folder %1 is not writable by its owner %2 (%3)")
                            .arg(folder, brass::fileOwner(folder), brass::fileProblem(folder));
    }
    // The folders below, where they exist (the server makes the missing ones
    // as its own), and the files in them.
    const QStringList below = {config.versionsPath(), config.profilesPath(), config.documentsPath(),
                               config.cachePath(), config.clientQueuePath(), DocumentNote::folder()};
    const QStringList holding = {config.dataPath(), config.profilesPath(), config.documentsPath(),
                                 config.cachePath(), config.clientQueuePath(), DocumentNote::folder()};
    for (const QString &folder : below) {
        if (QFileInfo(folder).isDir())
            usable(folder, QStringLiteral("folder"), true);
    }
    for (const QString &folder : holding) {
        if (!QFileInfo(folder).isDir())
            continue;
        const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo &file : files) {
            if (!file.isSymLink())
                usable(file.absoluteFilePath(), QStringLiteral("file"), false);
        }
    }
    return refusals;
}

// Modes wider than the installation gives (a copy put back through another
// medium, a chmod by hand): the server's state (databases, notes, the
// session and its key, the login records) is its account's alone, the logs
// and version files written by the account alone (read as the administrator
// chose: the installation makes them 0750 and 0640).
// Narrowed at start, each said once with the mode it had; the owner's own
// bits, and a link, are left as they are.
QStringList narrowedModes(const TessavidConfig &config)
{
    QStringList said;
    auto narrow = [&said](const QString &path, mode_t allowed) {
        const QString line = brass::FileConfigHelper::narrowMode(path, allowed);
        if (!line.isEmpty())
            said << line;
    };
    const struct {
        QString folder;
        mode_t folderMode;
        mode_t fileMode;
    } kinds[] = {
        {config.dataPath(), 0700, 0600},
        {config.profilesPath(), 0700, 0600},
        {config.documentsPath(), 0700, 0600},
        {config.cachePath(), 0700, 0600},
        {config.clientQueuePath(), 0700, 0600},
        {DocumentNote::folder(), 0700, 0600},
        {config.loggerPath(), 0755, 0644},
        {config.versionsPath(), 0755, 0644},
    };
    for (const auto &kind : kinds) {
        if (!QFileInfo(kind.folder).isDir())
            continue;
        narrow(kind.folder, kind.folderMode);
        const QFileInfoList files = QDir(kind.folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo &file : files)
            narrow(file.absoluteFilePath(), kind.fileMode);
    }
    // The settings, with the modes the installation gives them: the folder
    // open to the account's group (the configurator's users) and nobody
    // else (0750); the server's and the services manager's own files the
    // account's alone (0600); the others there (the configurator's settings,
    // the CA file it is given) written by the account, read by the group
    // (0640).
    const QString settings = QFileInfo(TessavidConfig::configFileName()).absolutePath();
    if (QFileInfo(settings).isDir()) {
        narrow(settings, 0750);
        static const QStringList ownerOnly = {QStringLiteral("tessavid.conf"), QStringLiteral("tessavidlistener.conf"),
                                              QStringLiteral("trellmon.conf")};
        const QFileInfoList files = QDir(settings).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo &file : files)
            narrow(file.absoluteFilePath(), ownerOnly.contains(file.fileName()) ? 0600 : 0640);
    }
    return said;
}

// The server's files that are no database carry their format, so that an
// older program never rewrites one a newer program wrote (it would drop what
// it does not know): a register's note as "format" (none: 1), its journal
// in its head (JournalFormat::formatOf; the earlier release's whole-JSON
// journal as "format", none: 1), the login records as a first line
// "# format N" (none: 1). A newer one refuses the start like a newer
// database, the file kept as it is. The registers' files are of format 2
// since their journal proves itself whole (linked lines, a sealed head, a
// note naming the write it follows): the release before, which knew only
// format 1, refuses them instead of writing a journal this one would not
// know as newer.
const int kRegisterFileFormat = JournalFormat::kFormat;
const int kLoginFileFormat = 1;

QStringList &newerFormatFiles()
{
    static QStringList files;
    return files;
}

void noteNewerFormats(const TessavidConfig &config)
{
    newerFormatFiles().clear();
    const QFileInfoList notes = QDir(DocumentNote::folder())
                                    .entryInfoList({QStringLiteral("note-*.json"), QStringLiteral("journal-*.json")},
                                                   QDir::Files);
    for (const QFileInfo &info : notes) {
        QFile file(info.absoluteFilePath());
        if (!file.open(QIODevice::ReadOnly))
            continue; // the owner check names a file that cannot be read
        const QJsonValue format = QJsonDocument::fromJson(DocumentNote::readFile(file)).object().value(
            QStringLiteral("format"));
        if (format.isDouble() && format.toDouble() > kRegisterFileFormat)
            newerFormatFiles() << QStringLiteral("the register file %1 is of format %2, newer than format %3 of this "
                                                 "program")
                                      .arg(info.absoluteFilePath())
                                      .arg(format.toDouble())
                                      .arg(kRegisterFileFormat);
    }
    const QFileInfoList journals =
            QDir(DocumentNote::folder()).entryInfoList({QStringLiteral("journal-*.log")}, QDir::Files);
    for (const QFileInfo &info : journals) {
        QFile file(info.absoluteFilePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const int format = JournalFormat::formatOf(file.read(4096));
        if (format > kRegisterFileFormat)
            newerFormatFiles() << QStringLiteral("the register file %1 is of format %2, newer than format %3 of this "
                                                 "program")
                                      .arg(info.absoluteFilePath())
                                      .arg(format)
                                      .arg(kRegisterFileFormat);
    }
    static const QRegularExpression head(QStringLiteral("^#\\s*format\\s+([0-9]+)"));
    for (const QString &name : {QStringLiteral("loginpairs"), QStringLiteral("logintokens")}) {
        QFile file(QDir(config.dataPath()).filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QRegularExpressionMatch match = head.match(QString::fromUtf8(file.readLine(4096)));
        if (match.hasMatch() && match.captured(1).toLongLong() > kLoginFileFormat)
            newerFormatFiles() << QStringLiteral("the login records %1 are of format %2, newer than format %3 of "
                                                 "this program")
                                      .arg(file.fileName(), match.captured(1))
                                      .arg(kLoginFileFormat);
    }
}

// Looks at the version of every database of the server before anything
// opens it for writing: one a newer program wrote is noted (and refuses the
// start) while it is still as that program left it.
void noteNewerDatabases(const TessavidConfig &config)
{
    brass::BaseSqliteDbConnector::noteIfNewer(config.httpCacheFile(), QStringLiteral("cachemetadata"),
                                              HttpCachePrivate::kVersion);
    const struct {
        QString folder;
        QString pattern;
        QString table;
        qint32 required;
    } kinds[] = {
        {config.profilesPath(), QStringLiteral("profiles_*.db"), QStringLiteral("profilesmetadata"),
         ProfilesDbConnector::REQUIRED_VERSION},
        {config.documentsPath(), QStringLiteral("docs_*.db"), QStringLiteral("documentsmetadata"),
         DocumentsDbConnector::REQUIRED_VERSION},
    };
    for (const auto &kind : kinds) {
        for (const QFileInfo &file : QDir(kind.folder).entryInfoList({kind.pattern}, QDir::Files))
            brass::BaseSqliteDbConnector::noteIfNewer(file.absoluteFilePath(), kind.table, kind.required);
    }
}

} // namespace

TessavidRoot::TessavidRoot(int &argc, char **argv)
    : QObject(nullptr), brass::ServiceBase(argc, argv, SERVICE_NAME)
{
    setServiceDescription(SERVICE_NAME);
    setServiceFlags(brass::ServiceBase::CanBeSuspended | brass::ServiceBase::NeedsStopOnShutdown);
    setStartupType(brass::ServiceController::AutoStartup);
}

TessavidRoot::~TessavidRoot()
{
    // Whatever a stop did not take down (a start abandoned half-way) goes
    // here, while the application object still exists.
    takeDown();
    delete guardServer.data();
}

QString TessavidRoot::runDirectory() const
{
    return TessavidConfig().runPath();
}

QString TessavidRoot::startRefusal() const
{
    return TessavidConfig().startRefusal();
}

QString TessavidRoot::localSocketPath()
{
    return TessavidConfig().runPath() + QLatin1Char('/') + LOCAL_SOCKET_NAME;
}

quint16 TessavidRoot::guardPort()
{
    bool ok = false;
    const uint port = qEnvironmentVariable("TESSAVID_GUARD_PORT").toUInt(&ok);
    return ok && port > 0 && port <= 0xFFFF ? quint16(port) : kGuardPort;
}

void TessavidRoot::start()
{
    // 1-3: codec, names, locale.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QCoreApplication::setApplicationName(SERVICE_NAME);
    QCoreApplication::setOrganizationDomain(ORGANISATION_DOMAIN);
    QCoreApplication::setOrganizationName(ORGANISATION_NAME);
    QCoreApplication::setApplicationVersion(APP_VERSION);
    setUpLocale();

    // 4: configuration and logging.
    TessavidConfig config;
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    LoggerManager::setKeepLogHandlers(config.keepLogsHandlers());
    LoggerManager::initLog(config.loggerPath(), uint(qMax(0, config.keepLogs())), config.rotateLogs(), QtDebugMsg);
    // A configuration file that is missing is said here, once, in the log.
    brass::FileConfigHelper::releaseMissingReports();
    // Settings that are wrong refuse the start, named (on standard error too);
    // a wrong one that has a safe default is said once, with the value used.
    const QStringList wrongSettings = brass::SettingsTable::sayWarnings(
        {config.checkFile(), HttpWorker::settingsTable().check(HttpWorker::settingsPath())});
    if (!wrongSettings.isEmpty()) {
        failService(1, tr("The settings cannot be used"), wrongSettings.join(QStringLiteral("; ")));
        LoggerManager::releaseLog();
        return;
    }
    // Work folders it cannot use refuse the start, named (on standard error
    // too: the log may be among them).
    const QStringList unusable = unusableWorkFolders(config);
    if (!unusable.isEmpty()) {
        failService(1, tr("The work folders cannot be used"), unusable.join(QStringLiteral("; ")));
        LoggerManager::releaseLog();
        return;
    }
    for (const QString &line : narrowedModes(config))
        qWarning().noquote() << line;
    noteNewerDatabases(config);
    noteNewerFormats(config);
    if (refuseNewerFiles())
        return;

    // 5: single instance (the service layer's lock is held by another copy).
    if (isAnotherInstanceRunning()) {
        abandonStart(QStringLiteral("another copy holds %1").arg(brass::ServiceController::lockFilePath(runDirectory(), SERVICE_NAME)));
        return;
    }
    // 6: the machine-wide guard keeps two installations off the same boards.
    if (!takeGuardPort()) {
        abandonStart(QStringLiteral("the guard port 127.0.0.1:%1 is held by another installation").arg(guardPort()));
        return;
    }
    // 7: version file.
    brass::AppVersionManager::saveCurrentVersions(config.versionsPath(), QCoreApplication::applicationName());
    // The registered session's documents database is examined from here
    // on, beside the check cache's check and the register threads' start:
    // it is the longest of the start's checks and a sale waits for it.
    // Whatever opens the file meanwhile waits for the examination, and the
    // listener opens only once it is over (step 11 takes its verdict).
    mgrapi::AppSession::setCurrentSession(mgrapi::AppSession(MorlentCryptoDataManager().sessionData()));
    DocumentsDbInitializer::examineBeside();
    // 8: the check cache database (checked, rebuilt when damaged) and the
    // write-through of every register answer into it; the tag template table.
    HttpCache::initializeDatabase();
    if (refuseNewerFiles())
        return;
    CheckedTaskRun::installResultSink();
    applyTestTimings(config);
    // Register threads hand every fiscal document to the documents store,
    // whose database belongs to the registered session (none: no file).
    installDocumentsSink();
    startHeldBackRetries(this);
    pellan::FiscalDocPropertyTemplateLoader::init();
    // 9: local command socket.
    startLocalServer();
    // Every register's journal, which a new request is looked up in before
    // it is made anywhere, is read on a thread of its own while the rest
    // of the start goes on; a request that comes before the end waits for it.
    if (!journalsReading) {
        journalsReading = QThread::create([] {
            QElapsedTimer took;
            took.start();
            const int registers = DocumentNote::readJournals();
            // The end of this part of the start, for a look at what it
            // took: the files were read into pages of their own, unmapped
            // as each was taken in (no memory of the read stays behind).
            qInfo().noquote() << QStringLiteral("Every register's journal read at the start (%1 registers, %2 ms)")
                                         .arg(registers)
                                         .arg(took.elapsed());
        });
        connect(journalsReading, &QThread::finished, journalsReading, &QObject::deleteLater);
        journalsReading->start();
    }
    // 10: register threads.
    if (!threadsController) {
        qWarning() << "FiscalThreadsController";
        startThreadsController();
    }
    // 11: the cloud session and the TLS default from the encrypted store;
    // the profile and document databases belong to that session (none
    // registered: no file). The register layer reads operators and time
    // zones from the profile store; the register time-zone table is filled.
    restoreCloudSession();
    if (refuseNewerFiles())
        return;
    installProfileStoreHooks();
    loadFrTimezones();
    // An installation starts with the cloud as a placeholder: said once,
    // here, since nothing else it does works until the cloud is set.
    const QString cloudHost = config.processingHost().trimmed();
    if (cloudHost.isEmpty() || cloudHost == TessavidConfig::DEFAULT_PROCESSING_HOST) {
        qWarning().noquote() << QStringLiteral(
                                    "NO CLOUD CONFIGURED: [PROCESSING] host of %1 is %2, not the cloud of the shop's "
                                    "account: no profile arrives (so no cashier can log in) and no document reaches "
                                    "the cloud until it is set and the server restarted")
                                    .arg(TessavidConfig::configFileName(),
                                         cloudHost.isEmpty() ? QStringLiteral("empty") : QStringLiteral("the placeholder ") + cloudHost);
    }
    // 12: HTTP listener.
    if (!httpThread)
        startHttpListener(true);
    // 13-15: the management exchange worker and the cloud command executor,
    // each on a thread of its own; a handled command ends the running
    // exchange chain early.
    startCloudWorkers(true);
    // The databases' checks read the whole day's rows into memory and let
    // them go; in the arenas every thread shares (main.cpp) that memory
    // stays behind between what is kept. It goes back to the system now
    // (the check cache's take-up from the documents store, running beside,
    // gives its own back when it ends).
    trimHeap();
}

bool TessavidRoot::refuseNewerFiles()
{
    // A database a newer program wrote is kept as it is: this older one
    // does not start on it rather than change it.
    const QStringList newer = brass::BaseSqliteDbConnector::newerFiles() + newerFormatFiles();
    if (newer.isEmpty())
        return false;
    // The documents database's examination begun beside ends first.
    DocumentsDbInitializer::endBeside();
    failService(1, tr("A file of a newer version is in the way"),
                newer.join(QStringLiteral("; "))
                    + QStringLiteral("; start the newer program again, or put back the files of this version"));
    LoggerManager::releaseLog();
    return true;
}

void TessavidRoot::startCloudWorkers(bool logIt)
{
    MgrHttpsWorker *worker = createHttpsWorker(logIt);
    MgrCommandsExecutor *executor = createCommandsExecutor(logIt);
    connect(executor, &MgrCommandsExecutor::uploadCommandResults, worker, &MgrHttpsWorker::upload,
            Qt::QueuedConnection);
    if (mgrHttpsThread)
        mgrHttpsThread->start(QThread::InheritPriority);
    startCommandsExecutor();
}

MgrHttpsWorker *TessavidRoot::createHttpsWorker(bool logIt)
{
    auto *worker = new MgrHttpsWorker;
    stopHttpsWorker();
    if (logIt)
        qWarning() << "MgrHttpsWorker";
    mgrHttpsThread = new brass::AbstractWorkerThread(worker, this);
    connect(mgrHttpsThread, &QThread::finished, mgrHttpsThread, &QObject::deleteLater);
    return worker;
}

void TessavidRoot::stopHttpsWorker()
{
    if (!mgrHttpsThread)
        return;
    QThread *thread = mgrHttpsThread;
    mgrHttpsThread = nullptr;
    // Waited for a bounded time (the worker stops and is deleted on its own
    // thread when the loop ends). A worker that does not end by then (stuck
    // in a call that never returns: the system bus connection Qt's network
    // code opens waits for ever for a helper thread the system refused to
    // make, say) is said so and left running: the thread object is never
    // deleted while it runs (it deletes itself should it end after all), and
    // what the worker had not sent stays unsent.
    thread->quit();
    if (thread->wait(kWorkerStopWaitMs))
        return;
    qCritical().noquote() << QStringLiteral("STOP the exchange worker's thread (%1) did not end within %2 s; "
                                            "it is left running until the process ends")
                                 .arg(thread->objectName())
                                 .arg(kWorkerStopWaitMs / 1000);
    thread->setParent(nullptr);
    leftRunning().storeRelease(1);
}

QAtomicInt &TessavidRoot::leftRunning()
{
    static QAtomicInt left;
    return left;
}

bool TessavidRoot::threadLeftRunning()
{
    return leftRunning().loadAcquire() != 0;
}

void TessavidRoot::abandonStart(const QString &detail)
{
    failService(1, tr("The service is already running!"), detail);
    LoggerManager::releaseLog();
}

bool TessavidRoot::takeGuardPort()
{
    guardServer = new QTcpServer(this);
    const quint16 port = guardPort();
    int failures = 0;
    while (!guardServer->listen(QHostAddress::LocalHost, port)) {
        if (++failures >= kGuardAttempts)
            return false;
        QThread::msleep(kGuardPauseMs);
    }
    qWarning().noquote() << QStringLiteral("GUARD %1 failed attempts, listening on %2:%3")
                                .arg(failures)
                                .arg(guardServer->serverAddress().toString())
                                .arg(guardServer->serverPort());
    return true;
}

void TessavidRoot::startLocalServer()
{
    if (localServer) {
        localServer->close();
        delete localServer.data();
    }
    localServer = new QLocalServer(this);
    connect(localServer, &QLocalServer::newConnection, this, &TessavidRoot::processLocalCmd);
    qWarning() << "LISTEN LOCAL tessavidcommander";
    // In the private run folder; the service layer's instance lock is ours,
    // so a socket file of that name is a stale one. The configurator runs as
    // a desktop user: members of the installation's group may reach this
    // socket (and no other file of the run folder).
    if (!brass::LocalPeer::listenPrivate(localServer, localSocketPath())) {
        qWarning().noquote() << QStringLiteral("LISTEN LOCAL failed: %1").arg(localServer->errorString());
        return;
    }
    localGroup_ = brass::LocalPeer::installationGroup();
    if (localGroup_ >= 0 && !brass::LocalPeer::shareWithGroup(localSocketPath(), localGroup_)) {
        qWarning().noquote() << QStringLiteral("LISTEN LOCAL: the group %1 cannot be given the socket; "
                                               "only the service's user and root reach it")
                                    .arg(localGroup_);
        localGroup_ = -1;
    }
}

void TessavidRoot::startThreadsController()
{
    threadsController = new FiscalThreadsController(this);
    threadsController->start();
}

void TessavidRoot::startHttpListener(bool logIt)
{
    if (logIt)
        qWarning() << "LISTENER";
    // The fiscal HTTP API's router serves every request; its neighbours
    // (cashier checks, cloud session, request counter) are reached through
    // the links installed here.
    TessavidLinks::install();
    // Without a port in its settings the server listens on 8088, the port
    // the package ships and the documents name.
    auto *worker = new HttpWorker([] { return new PindaleRequestHandler; }, 8088);
    // A server that cannot take its HTTP port serves no register: it ends
    // with a fault, so that whoever started it (the unit manager, the
    // services manager, a person) sees why and may start it again.
    connect(worker, &HttpWorker::listenFailed, this, [this](quint16 port, const QString &reason) {
        failService(1, QStringLiteral("The HTTP listener cannot listen on port %1: %2; the server stops")
                           .arg(port)
                           .arg(reason));
    }, Qt::QueuedConnection);
    // A setting that decides where it serves and cannot be used: the server
    // ends naming it rather than serve elsewhere or nowhere while it runs.
    connect(worker, &HttpWorker::settingRefused, this, [this](const QString &reason) {
        failService(1, QStringLiteral("The HTTP listener does not start: %1; the server stops").arg(reason));
    }, Qt::QueuedConnection);
    httpThread = new brass::AbstractWorkerThread(worker, this);
    connect(httpThread, &QThread::finished, httpThread, &QObject::deleteLater);
    httpThread->start(QThread::InheritPriority);
}

MgrCommandsExecutor *TessavidRoot::createCommandsExecutor(bool logIt)
{
    auto *executor = new MgrCommandsExecutor;
    stopCommandsExecutor();
    if (logIt)
        qWarning() << "MgrCommandsExecutor";
    mgrCommandsThread = new brass::AbstractWorkerThread(executor, this);
    connect(mgrCommandsThread, &QThread::finished, mgrCommandsThread, &QObject::deleteLater);
    return executor;
}

void TessavidRoot::startCommandsExecutor()
{
    if (mgrCommandsThread)
        mgrCommandsThread->start(QThread::InheritPriority);
}

void TessavidRoot::stopCommandsExecutor()
{
    if (!mgrCommandsThread)
        return;
    // Waited for, so that the thread object is never deleted while its
    // executor still finishes a tick; it deletes itself once finished.
    mgrCommandsThread->quit();
    mgrCommandsThread->wait();
    mgrCommandsThread = nullptr;
}

void TessavidRoot::pause()
{
    qWarning() << "PAUSE";
    takeDown();
}

void TessavidRoot::takeDown()
{
    stopHttpsWorker();
    stopCommandsExecutor();
    if (localServer) {
        localServer->close();
        delete localServer.data();
        localServer = nullptr;
    }
    if (httpThread) {
        // The HTTP worker closes its listener and connection threads on its
        // own thread; wait for it without running a nested event loop.
        httpThread->quit();
        httpThread->wait();
        httpThread = nullptr;   // deletes itself through its finished signal
        TessavidLinks::remove();
    }
    if (threadsController) {
        threadsController->stop();
        delete threadsController.data();
        threadsController = nullptr;
    }
    if (journalsReading)
        journalsReading->wait();
}

void TessavidRoot::stop()
{
    qWarning() << "STOP";
    takeDown();
    LoggerManager::releaseLog();
}

void TessavidRoot::resume()
{
    qWarning() << "RESUME";
    startLocalServer();
    if (!threadsController)
        startThreadsController();
    // The time-zone table keeps its contents.
    restoreCloudSession();
    if (!httpThread)
        startHttpListener(false);
    startCloudWorkers(false);
}

void TessavidRoot::setUpLocale(const QLocale &locale)
{
    TessavidConfig config;
    brass::BaseDaemonRoot::installTranslations(this, locale, config.translationsPath());
}

void TessavidRoot::setUpLocale()
{
    TessavidConfig config;
    setUpLocale(config.locale());
}

void TessavidRoot::processLocalCmd()
{
    while (localServer && localServer->hasPendingConnections()) {
        QLocalSocket *socket = localServer->nextPendingConnection();
        qWarning() << "NEW CONNECTION";
        qint64 uid = -1;
        if (!brass::LocalPeer::isTrustedOrGroupPeer(socket, localGroup_, &uid)) {
            qWarning().noquote() << QStringLiteral("LOCAL connection of uid %1 refused").arg(uid);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (localConnections_ >= MaxLocalConnections) {
            qWarning().noquote() << QStringLiteral("LOCAL connection refused: %1 already open").arg(localConnections_);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++localConnections_;
        // Child of the server: a pause that closes the server ends it too.
        auto *connection = new LocalCommandConnection(
            socket, [this](const QByteArray &request, const QString &cutShort) {
                return answerLocalRequest(request, cutShort);
            },
            localServer);
        connect(connection, &LocalCommandConnection::finished, connection, &QObject::deleteLater);
        connect(connection, &QObject::destroyed, this, [this]() { --localConnections_; });
    }
}

QByteArray TessavidRoot::answerLocalRequest(const QByteArray &request, const QString &cutShort)
{
    QString result;
    QString message;
    QJsonParseError error;
    const QJsonDocument document = cutShort.isEmpty() ? QJsonDocument::fromJson(request, &error) : QJsonDocument();
    if (!cutShort.isEmpty() || error.error != QJsonParseError::NoError) {
        const QString reason = cutShort.isEmpty() ? error.errorString() : cutShort;
        // The bytes may carry a password: only their number is logged.
        qWarning().noquote() << QStringLiteral("LOCAL request of %1 bytes: %2").arg(request.size()).arg(reason);
        result = tr("Data parsing error: %1").arg(reason);
    } else {
        const QVariantMap map = document.object().toVariantMap();
        qWarning().noquote() << "LOCAL request"
                             << QJsonDocument::fromVariant(maskedForLog(map)).toJson(QJsonDocument::Compact);
        if (map.contains(SESSION_KEY)) {
            QString refusal;
            if (updateSession(map.value(SESSION_KEY).toMap(), &refusal, &message))
                result = QStringLiteral("ok");
            else
                result = refusal.isEmpty() ? tr("Invalid session data") : refusal;
        } else if (map.contains(QStringLiteral("retireRegister"))) {
            // A register that is gone: its journal stays for its answers,
            // its entries no longer refuse sales on other registers.
            QString fault;
            result = DocumentNote::retire(map.value(QStringLiteral("retireRegister")).toString(), &fault)
                             ? QStringLiteral("ok")
                             : fault;
        } else {
            result = tr("Unknown command");
        }
    }
    QJsonObject answer;
    answer.insert(QStringLiteral("result"), result);
    if (!message.isEmpty())
        answer.insert(QStringLiteral("message"), message);
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

namespace {

QByteArray forLog(const QVariantMap &map)
{
    return QJsonDocument::fromVariant(TessavidRoot::maskedForLog(map)).toJson(QJsonDocument::Compact);
}

} // namespace

void TessavidRoot::restoreCloudSession()
{
    MorlentCryptoDataManager store;
    const mgrapi::AppSession session(store.sessionData());
    qWarning().noquote() << "SESSION" << forLog(session.toMap()) << "CERTIFICATES"
                         << store.localCertificates().size() << store.storageFileName();
    mgrapi::AppSession::setCurrentSession(session);
    store.applySslConfiguration();
    // The profile and document databases belong to the registered session
    // (none registered: no file).
    initProfilesDb();
    initDocumentsDb(true);
}

bool TessavidRoot::updateSession(const QVariantMap &sessionData, QString *refusal, QString *message)
{
    mgrapi::AppSession offered(sessionData);
    if (!offered.isLoggined()) {
        qWarning().noquote() << "NOT_LOGINED" << forLog(offered.toMap()) << '\t' << forLog(sessionData);
        return false;
    }
    MorlentCryptoDataManager store;
    mgrapi::AppSession stored(store.sessionData());
    // A session of the enrolled dealer for the enrolled server (or for no
    // server) is a new login: it keeps the server's enrolment.
    const bool sameDealer = offered.dealerId() == stored.dealerId();
    const bool sameServer = offered.ownSerial() <= 0 || offered.ownSerial() == stored.ownSerial();
    const bool enrolled = stored.isRegistrated();
    if (sameDealer && sameServer && (enrolled || offered.ownSerial() <= 0)) {
        offered.setOwnSerial(stored.ownSerial());
        offered.setHardwareHash(stored.hardwareHash());
    } else if (enrolled) {
        // Storing it would end the enrolment: every cashier refused until
        // the server is enrolled again. Nothing is stored.
        if (!sameDealer)
            qWarning().noquote() << tr("ALIEN DEALER %1 WAIT %2")
                                        .arg(QString::number(offered.dealerId()), QString::number(stored.dealerId()));
        const QString line =
            tr("Session refused: it is for dealer %1, server serial %2; this server is enrolled for dealer %3, "
               "server serial %4. Nothing was changed. Hand over a session of dealer %3 for server %4 (or "
               "without a server serial); to move the server to another account or serial, stop it, move "
               "tessavid/session.enc and tessavid/session.key aside and enrol it again")
                .arg(QString::number(offered.dealerId()),
                     offered.ownSerial() > 0 ? QString::number(offered.ownSerial()) : tr("none"),
                     QString::number(stored.dealerId()), QString::number(stored.ownSerial()));
        qWarning().noquote() << line;
        if (refusal)
            *refusal = line;
        return false;
    } else if (!sameDealer || !sameServer) {
        offered.setHardwareHash(QString());
    }
    store.setSessionData(offered.toMap());
    stored = mgrapi::AppSession(store.sessionData());
    // The stored form is what toMap keeps (no dealer name, no cookies): the
    // offered session is taken over when that form reads back unchanged.
    const bool same = offered.toMap() == stored.toMap();
    if (same) {
        mgrapi::AppSession::setCurrentSession(offered);
        CloudSessionNotice::changed(QStringLiteral("a new session was handed over"));
        if (message)
            *message = enrolled ? tr("session taken over; the server stays enrolled as serial %1 of dealer %2")
                                      .arg(QString::number(stored.ownSerial()), QString::number(stored.dealerId()))
                                : tr("session taken over; the server is not enrolled");
    }
    qWarning().noquote() << "SESSION" << forLog(offered.toMap()) << '\t' << forLog(sessionData) << '\t'
                         << forLog(stored.toMap());
    return same;
}

QVariant TessavidRoot::maskedForLog(const QVariant &value)
{
    if (value.userType() == QMetaType::QVariantMap) {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it.key() == QLatin1String("password") || it.key() == QLatin1String("idSession"))
                it.value() = QStringLiteral("***");
            else
                it.value() = maskedForLog(it.value());
        }
        return map;
    }
    if (value.userType() == QMetaType::QVariantList) {
        QVariantList list = value.toList();
        for (QVariant &item : list)
            item = maskedForLog(item);
        return list;
    }
    return value;
}
