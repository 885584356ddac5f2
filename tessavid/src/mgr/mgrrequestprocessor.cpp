/*
 * Answers the two manager requests: the status document and the enrolment in the cloud. An
 * enrolment goes from the posted session through the exchange thread to the check of the answer,
 * and only then to the store, the current session and the databases. Its outcome travels in
 * m_result and m_finished, which registrateServer turns into the body. A refusal by the cloud or a
 * failed check of its answer therefore reaches the caller as HTTP 200 with a "result" code inside.
 */
#include "mgr/mgrrequestprocessor.h"

#include "config/tessavidconfig.h"
#include "httpserver/httprequest.h"
#include "httpserver/httpresponse.h"
#include "mgr/cloudsessionnotice.h"
#include "mgr/documentsdbconnector.h"
#include "mgr/morlentstatuscreator.h"
#include "mgr/processingsrvaccessmgr.h"
#include "mgr/profilesdbconnector.h"
#include "network/clouderror.h"
#include "records/cashier.h"
#include "sys/sysutils.h"
#include "utils/morlentcryptodatamanager.h"

#include <QDebug>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QThread>

#include <memory>

namespace {

// Serialises every change of the stored and current session made by an
// enrolment, so two enrolments never interleave their steps.
QMutex enrolmentMutex;

QByteArray compactJson(const QVariantMap &map)
{
    return QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact);
}

// "serialNo" of the answer, a JSON number or decimal text, equal to the
// serial that was sent.
bool sameSerial(const QVariant &value, qint64 serial)
{
    // The cast allows a comparison with QMetaType ids. A missing value has none of the listed
    // types and so never matches.
    switch (int(value.type())) {
    case QMetaType::QString:
        // Text must match digit for digit: "007" is not serial 7.
        return value.toString() == QString::number(serial);
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toLongLong() == serial;
    case QMetaType::Double: {
        const double number = value.toDouble();
        // A double holds whole numbers exactly only up to 2^53. Serial 9007199254740993 rounds to
        // ...992 as a double, so the first test alone would accept ...992; converting back to
        // qint64 exposes the difference. A fraction such as 7.5 already fails the first test.
        return number == double(serial) && qint64(number) == serial;
    }
    default:
        return false;
    }
}

// What the enrolment thread hands back to the request thread.
struct EnrolmentExchange
{
    // Released after success and answer are written, so a thread that acquired it reads finished
    // values.
    QSemaphore done;
    bool success = false;
    QVariantMap answer;
};

} // namespace

MgrRequestProcessor::MgrRequestProcessor(QObject *parent) : QObject(parent) {}

MgrRequestProcessor::~MgrRequestProcessor() = default;

FiscTask MgrRequestProcessor::createTask(const QString &frKey)
{
    // The ids come from the process-wide current session, not from m_session, which holds an
    // enrolment that may not be applied yet.
    const mgrapi::AppSession session = mgrapi::AppSession::currentSession();
    FiscTask task;
    task.setCabinetId(QString::number(session.dealerId()));
    task.setClientId(QString::number(session.userId()));
    Cashier cashier;
    cashier.setName(QStringLiteral("MANAGER"));
    task.setCashier(cashier);
    task.setFrKey(frKey);
    return task;
}

bool MgrRequestProcessor::service(HttpRequest &request, HttpResponse &response)
{
    const QByteArray rawPath = request.getPath();
    // Text behind a NUL byte takes no part in the match.
    const int nul = rawPath.indexOf('\0');
    QString path = QString::fromUtf8(nul < 0 ? rawPath : rawPath.left(nul));
    // The prefix is removed before lower-casing, so it must be in lower case itself, while
    // "/manager/REGISTRATE" still matches. The tests below look at the start only, so anything may
    // follow the name.
    path = path.remove(QStringLiteral("/manager/")).trimmed().toLower();
    const QByteArray method = request.getMethod().toUpper();

    QByteArray body;
    QByteArray statusText;
    qint32 status;
    if (method == "GET" && path.startsWith(QLatin1String("morlentstatus"))) {
        status = statusAnswer(body, statusText);
    } else if (method == "POST" && path.startsWith(QLatin1String("registrate"))) {
        body = request.getBody();
        status = registrateServer(body, statusText);
    } else {
        status = 404;
        statusText = "Not found";
    }
    qDebug() << "manager request" << rawPath << statusText;
    response.setStatus(status, statusText);
    // The body goes out with status 200 only; other statuses carry just their status text.
    if (status == 200)
        response.write(body, true);
    return status == 200;
}

qint32 MgrRequestProcessor::registrateServer(QByteArray &body, QByteArray &statusText)
{
    // Both are reset because m_finished later tells a refused answer, which has a result to send,
    // from a failed store, which has none.
    m_finished = false;
    m_result.clear();

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qWarning() << "enrolment: request body is not JSON:" << parseError.errorString();
        body.clear();
        statusText = "Not Acceptable";
        return 406;
    }
    mgrapi::AppSession session(document.object().toVariantMap());
    // The same array carries the request in and the answer out, so the request is dropped once it
    // is parsed.
    body.clear();
    statusText = "OK";

    if (!session.isLoggined()) {
        body = compactJson({{"result", qint32(mgrapi::UserNotAuthorized)},
                            {"resultDescription", tr("Invalid session data")}});
        return 200;
    }
    if (session.ownSerial() <= 0) {
        body = compactJson({{"result", qint32(mgrapi::InvalidServerSerial)},
                            {"resultDescription", tr("Invalid fiscal server serial number")}});
        return 200;
    }
    // Must come before the copies into m_session and the thread: the hash sent has to be the one
    // prepareRegistrationAnswer later compares with.
    session.buildHardwareHash(brass::SysUtils::hardwareHash());
    m_session = session;

    QString host;
    quint16 port;
    QString scheme;
    {
        TessavidConfig config;
        host = config.processingHost();
        port = config.processingPort();
        scheme = config.processingScheme();
    }

    // The exchange lives on its own thread; this thread only waits. The
    // thread ends when the answer is in or when told to (after a timeout),
    // and its access manager dies with it, so a late answer goes nowhere.
    EnrolmentExchange exchange;
    // Only exchange is captured by reference; the session and address are copies. The reference
    // stays valid because the thread is joined before this function returns.
    std::unique_ptr<QThread> thread(QThread::create([&exchange, session, host, port, scheme] {
        QEventLoop loop;
        ProcessingSrvAccessMgr manager(host, port, nullptr);
        manager.setScheme(scheme);
        // The first outcome wins. A later signal must neither overwrite the answer, which the
        // waiting thread may already be reading, nor release the semaphore again.
        bool taken = false;
        auto take = [&](bool success, const QVariantMap &answer) {
            if (taken)
                return;
            taken = true;
            exchange.success = success;
            exchange.answer = answer;
            exchange.done.release();
            loop.quit();
        };
        QObject::connect(&manager, &mgrapi::HttpsAccessManager::error, &loop,
                         [&](const QVariantMap &error) { take(false, error); });
        QObject::connect(&manager, &ProcessingSrvAccessMgr::serverRegistrated, &loop,
                         [&](const QVariantMap &answer) { take(true, answer); });
        // If the manager has already reported an error by the time it returns false, that error
        // stands and this general one is dropped.
        if (!manager.registrateServer(session))
            take(false, {{"result", qint32(mgrapi::UnknownError)}, {"resultDescription", "Unknown error"}});
        // quit() has no effect on a loop that is not running yet, so an outcome taken during the
        // call above must skip exec().
        if (!taken)
            loop.exec();
    }));
    thread->setObjectName(QStringLiteral("enrolment"));
    // Lives on the enrolment thread: a quit posted to it is taken by that
    // thread's loop whenever it runs, so it is never lost.
    QObject stopper;
    stopper.moveToThread(thread.get());
    thread->start();

    const bool answered = exchange.done.tryAcquire(1, RegistrationTimeoutMs);
    // QThread::quit() also ends the local QEventLoop, as it makes the loops running in the thread
    // exit. If the lambda has already finished, the posted call simply never runs.
    QMetaObject::invokeMethod(&stopper, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
    // Joined without a time limit, since the lambda still refers to exchange on this stack.
    thread->wait();

    // An answer arriving between the expired wait and the join is ignored too, because answered is
    // not read again.
    if (!answered) {
        qWarning() << "enrolment: no answer of the processing server within" << RegistrationTimeoutMs << "ms";
        statusText = "Request Timeout";
        return 408;
    }
    if (exchange.success) {
        // False has two meanings here. A failed check has set m_finished and an error, which is
        // sent below with 200; a failed store has set neither and gives 500.
        if (!procServerSuccessRegistration(exchange.answer) && !m_finished) {
            statusText = "Internal Server Error";
            return 500;
        }
    } else {
        // The cloud's refusal is answered with the cloud's own code, as the
        // cloud sent it (the library hands it on moved into its own range).
        procServerError(mgrapi::errorForLog(exchange.answer));
    }
    body = compactJson(m_result);
    return 200;
}

qint32 MgrRequestProcessor::statusAnswer(QByteArray &body, QByteArray &statusText)
{
    const bool registered = isRegistered();
    MorlentStatusCreator creator;
    body = creator.managerStatus(registered);
    statusText = "OK";
    return 200;
}

bool MgrRequestProcessor::prepareRegistrationAnswer(const QVariantMap &answer)
{
    const QString module = mgrapi::AppSession::moduleName();
    // toMap() gives an empty map when the part is missing or is no object, so the key tests below
    // cover those cases as well.
    const QVariantMap part = answer.value(module).toMap();
    // Logged by its keys only: the answer may carry credentials.
    if (!answer.contains(module) || !part.contains(QStringLiteral("serialNo"))
        || !part.contains(QStringLiteral("guidHardware"))) {
        qWarning() << "enrolment: incomplete answer, keys" << answer.keys() << module << "keys" << part.keys();
        procServerError(mgrapi::IncorrectProcessingAnswer, tr("Incorrect processing server answer"));
        return false;
    }
    const QVariant guid = part.value(QStringLiteral("guidHardware"));
    // The hash must be a string and equal in case; a number that merely converts to the same text
    // is refused.
    if (!sameSerial(part.value(QStringLiteral("serialNo")), m_session.ownSerial())
        || guid.type() != QVariant::String || guid.toString() != m_session.hardwareHash()) {
        qWarning() << "enrolment: the answer names another server or machine";
        procServerError(mgrapi::IncorrectProcessingAnswer, tr("Incorrect processing server answer"));
        return false;
    }
    return true;
}

void MgrRequestProcessor::procServerError(const QVariantMap &error)
{
    qWarning() << "enrolment failed:" << error.value("result").toLongLong()
               << error.value("resultDescription").toString();
    // Marks the result as ready, which keeps registrateServer from answering 500.
    m_finished = true;
    m_result = error;
}

void MgrRequestProcessor::procServerError(mgrapi::HttpErrorCode code, const QString &text)
{
    procServerError(QVariantMap{{"result", qint32(code)}, {"resultDescription", text}});
}

bool MgrRequestProcessor::procServerSuccessRegistration(const QVariantMap &answer)
{
    if (!prepareRegistrationAnswer(answer))
        return false;
    qWarning() << "enrolment answer taken, keys" << answer.keys();

    // Taken after the check, which touches only this object, and held to the end, so the store,
    // the current session and the databases change as one step.
    QMutexLocker lock(&enrolmentMutex);
    MorlentCryptoDataManager store;
    // Comes first because it is the one step here whose failure cancels the enrolment. Past it the
    // function returns true, and a database that could not be prepared is only logged.
    if (!store.setSessionData(m_session.toMap())) {
        qCritical() << "enrolment: the session could not be stored:" << store.errorString();
        return false;
    }
    m_finished = true;
    m_result = answer;
    mgrapi::AppSession::setCurrentSession(m_session);
    store.applySslConfiguration();
    store.forceSave();
    if (!initProfilesDb())
        qCritical() << "enrolment: the profiles database could not be prepared";
    if (!initDocumentsDb())
        qCritical() << "enrolment: the documents database could not be prepared";
    // Announced last, when the new session is already current.
    CloudSessionNotice::changed(QStringLiteral("the server was enrolled"));
    return true;
}

bool MgrRequestProcessor::isRegistered()
{
    MorlentCryptoDataManager store;
    return store.isRegistered();
}
