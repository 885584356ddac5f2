#include "baserequestprocessor.h"

#include "apilinks.h"
#include "checkedtaskrun.h"
#include "httpserver/httpserverlog.h"
#include "processing/fisctask.h"
#include "processing/processingqueue.h"
#include "regdata.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QThread>
#include <QUuid>

namespace {

QAtomicInt waitCap(0);

// How long one blocking wait lasts before the thread checks whether it is
// asked to stop.
constexpr int WaitSliceMs = 250;

QByteArray text(const char *source)
{
    return QCoreApplication::translate("BaseRequestProcessor", source).toUtf8();
}

QByteArray text(const char *source, const QString &a)
{
    return QCoreApplication::translate("BaseRequestProcessor", source).arg(a).toUtf8();
}

QByteArray text(const char *source, const QString &a, const QString &b)
{
    return QCoreApplication::translate("BaseRequestProcessor", source).arg(a, b).toUtf8();
}

// The cashier a task runs under: the profile's name and INN (a profile
// without an INN keeps the default of a cashier without one).
Cashier cashierOf(const CashierData &data)
{
    Cashier cashier;
    cashier.setName(data.name());
    if (!data.inn().trimmed().isEmpty())
        cashier.setInn(data.inn().trimmed());
    return cashier;
}

bool refuse(int &code, QByteArray &statusText, const QByteArray &reason)
{
    code = 451;
    statusText = reason;
    return false;
}

} // namespace

BaseRequestProcessor::BaseRequestProcessor(QObject *parent) : QObject(parent) {}

BaseRequestProcessor::BaseRequestProcessor(const LoginData &loginData, QObject *parent)
    : QObject(parent), m_loginData(loginData)
{
}

BaseRequestProcessor::~BaseRequestProcessor() = default;

LoginData BaseRequestProcessor::loginData() const
{
    return m_loginData;
}

void BaseRequestProcessor::setWaitLimitCap(int ms)
{
    waitCap.storeRelease(qMax(0, ms));
}

int BaseRequestProcessor::effectiveWaitLimit(int limitMs)
{
    const int cap = waitCap.loadAcquire();
    return cap > 0 && limitMs > cap ? cap : limitMs;
}

bool BaseRequestProcessor::prepareLoginData(int &code, QByteArray &statusText)
{
    const std::unique_ptr<CashierProfiles> profiles = ApiLinks::profiles();
    const CashierData cashier = m_loginData.cashierData();
    qint64 terminalId = -1;
    // An id is taken without the blanks around it (LoginData); one that
    // still holds a control character names no terminal.
    if (LoginData::hasControlCharacter(m_loginData.clientId())) {
        RefusalLog::Line(QStringLiteral("client id with a control character")) << "Client id with a control character refused for cashier" << cashier.id() << cashier.name();
        return refuse(code, statusText, text("Unsupported client id"));
    }
    if (!profiles || !profiles->checkCashierClient(cashier, m_loginData.clientId(), terminalId)) {
        RefusalLog::Line(QStringLiteral("client refused")) << "Client refused for cashier" << cashier.id() << cashier.name() << "client id"
                   << m_loginData.clientId() << "terminal" << terminalId;
        return refuse(code, statusText, text("Unsupported client id"));
    }

    // A task runs in the cashier's cabinet; a request may name it, never
    // another one.
    const QString cabinet = m_loginData.requestedCabinetId();
    if (!cabinet.isEmpty() && cabinet != QString::number(cashier.idCabinet())) {
        RefusalLog::Line(QStringLiteral("cabinet refused")) << "Cabinet" << cabinet << "refused for cashier" << cashier.id() << cashier.name();
        return refuse(code, statusText, text("Unsupported cabinet %1", cabinet));
    }

    ProcessingQueue queue;
    const QString askedInn = m_loginData.inn().trimmed();
    QString model;
    QString serial;
    QString inn;
    pellan::RegData reg;
    if (!m_loginData.regNumber().isEmpty() && queue.regData(m_loginData.regNumber(), reg)) {
        model = reg.cashboxModel();
        serial = reg.cashBoxSerial();
        inn = reg.userInn();
        // A register named beside the registration number must be the one
        // the number registers: the request is made on one register.
        const QString named = regNumberDisagreement(QStringLiteral("the request"));
        if (!named.isEmpty()) {
            RefusalLog::Line(QStringLiteral("register named twice")).noquote() << "Register named twice for cashier" << cashier.id() << cashier.name() << ":" << named;
            return refuse(code, statusText,
                          text("Unsupported cashbox %1: %2", m_loginData.model().trimmed(),
                               m_loginData.serial().trimmed() + QStringLiteral(" (") + named + QLatin1Char(')')));
        }
    } else if (!m_loginData.regNumber().trimmed().isEmpty() && m_loginData.model().trimmed().isEmpty()
               && m_loginData.serial().trimmed().isEmpty()) {
        // No connected register has the number (its board is away, maybe
        // since the start): the register the documents store names under it
        // is the one meant, answered as when named by its serial (not
        // connected, or an earlier run's outcome unknown).
        const QString key = ApiLinks::registerOfNumber(m_loginData.regNumber());
        const int separator = key.indexOf(QStringLiteral("##"));
        if (separator > 0) {
            model = key.left(separator);
            serial = key.mid(separator + 2);
        }
    }
    if (model.isEmpty())
        model = m_loginData.model().trimmed();
    if (serial.isEmpty())
        serial = m_loginData.serial().trimmed();
    if (inn.isEmpty())
        inn = askedInn;

    // A register is named by both its model and its serial: half a name is
    // refused, naming the half that is missing, never taken as no name.
    if (model.isEmpty() != serial.isEmpty()) {
        RefusalLog::Line(QStringLiteral("register named by half")) << "Register named by half for cashier" << cashier.id() << cashier.name() << "model" << model
                   << "serial" << serial;
        return refuse(code, statusText,
                      text("Unsupported cashbox %1: %2", model.isEmpty() ? QStringLiteral("frmodel missing") : model,
                           serial.isEmpty() ? QStringLiteral("frserial missing") : serial));
    }
    m_registerChosen = model.isEmpty() || serial.isEmpty();
    if (!m_registerChosen) {
        m_loginData.setModel(model);
        m_loginData.setSerial(serial);
        QString registerInn;
        if (!profiles->checkCashierCashbox(cashier, model, serial, terminalId, registerInn))
            return refuse(code, statusText, text("Unsupported cashbox %1: %2", model, serial));
        // The taxpayer a request names is the one it is served for: a
        // register of another taxpayer is refused, never silently switched to.
        registerInn = registerInn.trimmed();
        if (!askedInn.isEmpty() && askedInn != registerInn)
            return refuse(code, statusText, text("Unsupported juristic %1", askedInn));
        m_loginData.setInn(registerInn);
        // The task carries the register's own registration number, as when
        // the register is chosen by INN: a receipt is made under it.
        pellan::RegData named;
        if (m_loginData.regNumber().isEmpty() && queue.regData(makeFrKey(model, serial), named))
            m_loginData.setRegNumber(named.regNumeber().trimmed());
        return true;
    }

    QList<ApiCashbox> candidates;
    if (!profiles->checkCashierInn(cashier, inn, terminalId, candidates))
        return refuse(code, statusText, text("Unsupported juristic %1", inn));

    const ApiCashbox *chosen = nullptr;
    int chosenLoad = 0;
    quint32 chosenLast = 0;
    bool chosenUnable = false;
    for (const ApiCashbox &box : candidates) {
        // The profiles may list registers of other taxpayers beside the
        // named one; only the named taxpayer's registers serve the request.
        if (box.inn.trimmed() != inn)
            continue;
        const QString key = makeFrKey(QString::number(box.officialModel), box.serialNo);
        // A register that refused this request for its state already.
        if (m_refusedBy.contains(key))
            continue;
        int load = 0;
        quint32 last = 0;
        bool away = false;
        bool notFiscal = false;
        if (!queue.frLoad(key, load, last, &away, &notFiscal))
            continue;
        // A register that cannot take the request now (its board away, pulled
        // out or not found again yet; for any request but a registration, its
        // storage module replaced and not registered yet, closed, or at the
        // end of its time of use) is chosen only when no register of the
        // taxpayer can: it would answer 233, 168 or 215, nothing made. A new
        // module's last document number (0) would otherwise win every time.
        const bool unable = away || (notFiscal && !m_routingRegistration);
        const bool better = !chosen || (chosenUnable && !unable)
                            || (chosenUnable == unable
                                && (load < chosenLoad || (load == chosenLoad && last < chosenLast)));
        if (better) {
            chosen = &box;
            chosenLoad = load;
            chosenLast = last;
            chosenUnable = unable;
        }
    }
    if (!chosen) {
        QStringList listed;
        for (const ApiCashbox &box : candidates)
            listed << box.serialNo + QStringLiteral("  ") + QString::number(box.officialModel);
        RefusalLog::Line(QStringLiteral("no connected register")) << "ERROR: no connected register for INN" << inn << "terminal" << terminalId << "login INN"
                   << m_loginData.inn() << "cashier" << cashier.id() << cashier.name() << "candidates" << listed;
        return refuse(code, statusText, text("Cashbox not found for %1", inn));
    }
    m_chosenUnable = chosenUnable;
    m_loginData.setInn(chosen->inn.trimmed());
    m_loginData.setCabinetId(QString::number(chosen->idCabinet));
    m_loginData.setModel(QString::number(chosen->officialModel));
    m_loginData.setSerial(chosen->serialNo);
    if (queue.regData(makeFrKey(m_loginData.model(), m_loginData.serial()), reg))
        m_loginData.setRegNumber(reg.regNumeber());
    return true;
}

FiscTask BaseRequestProcessor::prepareTask()
{
    FiscTask task;
    task.setCabinetId(m_loginData.cabinetId());
    task.setClientId(m_loginData.clientId());
    task.setCashier(cashierOf(m_loginData.cashierData()));
    task.setModel(m_loginData.model());
    task.setRegNumber(m_loginData.regNumber());
    task.setSerial(m_loginData.serial());
    task.setInn(m_loginData.inn());
    task.setBrief(m_loginData.brief() ? 1 : 0);
    return task;
}

bool BaseRequestProcessor::postTask(const FiscTask &task, int &code, QByteArray &statusText)
{
    ProcessingQueue queue;
    if (queue.enqueue(task))
        return true;
    code = 404;
    statusText = text("The %1 processor not found", task.frKey());
    return false;
}

bool BaseRequestProcessor::takeResultWithin(const QString &taskId, int limitMs, FiscTaskResult &result)
{
    ProcessingQueue queue;
    const QDeadlineTimer deadline(qMax(0, limitMs));
    QThread *thread = QThread::currentThread();
    for (;;) {
        bool found = false;
        const qint64 remaining = qMax<qint64>(0, deadline.remainingTime());
        result = queue.waitResult(taskId, QDeadlineTimer(qMin<qint64>(remaining, WaitSliceMs)), &found);
        if (found)
            return true;
        if (deadline.hasExpired() || (thread && thread->isInterruptionRequested()))
            return false;
    }
}

bool BaseRequestProcessor::waitForResult(const QString &taskId, int limitMs)
{
    FiscTaskResult result;
    if (!takeResultWithin(taskId, limitMs, result))
        return false;
    // Only waited for: the result stays for whoever takes it.
    ProcessingQueue().putResult(result);
    return true;
}

QVariantMap BaseRequestProcessor::runTask(quint8 type, int limitMs, const QVariantMap &params, int &code,
                                          QByteArray &statusText)
{
    if (!prepareLoginData(code, statusText))
        return QVariantMap();
    FiscTask task = prepareTask();
    task.setType(type);
    // A fresh session id gives the task an identity of its own, so that the
    // late result of an earlier, timed-out request never answers this one.
    task.setSessionId(QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (!params.isEmpty())
        task.setParams(params);
    if (!postTask(task, code, statusText))
        return QVariantMap();
    code = 200;
    statusText = "OK";
    FiscTaskResult result;
    if (!takeResultWithin(task.taskId(), effectiveWaitLimit(limitMs), result)) {
        // A status read nobody waits for any more would only hold its
        // register (a till's receipt behind it) and answer no one: one still
        // queued leaves the queue. Every other task runs as asked, its
        // result kept for a later look.
        if (type == FsStatusQuery || type == CashboxStatusQuery)
            ProcessingQueue().withdraw(task);
        code = 408;
        statusText = "Request Timeout";
        return QVariantMap();
    }
    if (CheckedTaskRun::filesRefused(result, code, statusText))
        return QVariantMap();
    return result.toMap();
}

QVariantMap BaseRequestProcessor::processFsStatus(int &code, QByteArray &statusText)
{
    return runTask(8, FsStatusWaitMs, QVariantMap(), code, statusText);
}

QVariantMap BaseRequestProcessor::processCashboxStatus(int &code, QByteArray &statusText)
{
    return runTask(9, CashboxStatusWaitMs, QVariantMap(), code, statusText);
}

QVariantMap BaseRequestProcessor::processFiscalDoc(int number, bool resend, int &code, QByteArray &statusText)
{
    QVariantMap params{{QStringLiteral("number"), number}};
    if (resend)
        params.insert(QStringLiteral("resend"), true);
    return runTask(7, DocumentWaitMs, params, code, statusText);
}

QVariantMap BaseRequestProcessor::processFiscalCheck(bool cache2ass, const QVariantMap &request, int &code,
                                                     QByteArray &statusText)
{
    const QVariantMap document = request.value(QStringLiteral("document")).toMap();
    // A register named twice (the query, the document, its data) must be
    // one register: refused before the request reaches any.
    const QString twice = registerDisagreement(QStringLiteral("the query"), m_loginData.model(), m_loginData.serial(),
                                               document, true);
    if (!twice.isEmpty())
        return prepareLoginData(code, statusText) ? formatRefusal(document, twice, code, statusText) : QVariantMap();
    const QString inn = documentText(document, "inn");
    takeDocumentIdentity(document);
    if (!inn.isEmpty())
        m_loginData.setInn(inn);

    // The register by its registration number; else tag 1037 names it and,
    // when the document names no taxpayer, tag 1018 the taxpayer.
    const QString regNumber = documentText(document, "frregnum");
    if (!regNumber.isEmpty()) {
        m_loginData.setRegNumber(regNumber);
    } else {
        bool numberFound = false;
        bool innFound = !inn.isEmpty();
        const QVariantList props =
            document.value(QStringLiteral("data")).toMap().value(QStringLiteral("fiscprops")).toList();
        for (const QVariant &item : props) {
            const QVariantMap prop = item.toMap();
            const uint tag = prop.value(QStringLiteral("tag")).toUInt();
            if (!numberFound && tag == 1037) {
                m_loginData.setRegNumber(prop.value(QStringLiteral("value")).toString().trimmed());
                numberFound = true;
            } else if (!innFound && tag == 1018) {
                m_loginData.setInn(prop.value(QStringLiteral("value")).toString().trimmed());
                innFound = true;
            }
        }
    }

    // The register a registration number reaches must be the one the query
    // or the document names (refused 19 as any register named twice).
    const bool inDocument =
            !documentText(document, "frmodel").isEmpty() || !documentText(document, "frserial").isEmpty();
    const QString numbered =
            regNumberDisagreement(inDocument ? QStringLiteral("document") : QStringLiteral("the query"));
    if (!numbered.isEmpty()) {
        // The login checks of the named register come first, as for any
        // register named twice.
        m_loginData.setRegNumber(QString());
        return prepareLoginData(code, statusText) ? formatRefusal(document, numbered, code, statusText)
                                                  : QVariantMap();
    }
    const LoginData asked = m_loginData;
    if (!prepareLoginData(code, statusText))
        return QVariantMap();
    // The register reached (by a registration number or a taxpayer) must be
    // the one the body names.
    const QString other = registerDisagreement(QStringLiteral("the register the request reaches"),
                                               m_loginData.model(), m_loginData.serial(), document, true);
    if (!other.isEmpty())
        return formatRefusal(document, other, code, statusText);
    CheckedTaskRun::Options options;
    options.cache2ass = cache2ass;
    options.checkBusy = true;
    // One wait for the request, however many registers it goes to.
    const QDeadlineTimer deadline(effectiveWaitLimit(FiscalCheckWaitMs));
    for (;;) {
        FiscTask task = prepareTask();
        task.setType(FiscalCheck);
        task.setSessionId(documentText(document, "sessionId"));
        task.setData(request);
        options.limitMs = int(qMax<qint64>(0, deadline.remainingTime()));
        CheckedTaskRun::Passing passing;
        const QVariantMap answer = runChecked(task, request, options, code, statusText, &passing);
        // A register chosen by taxpayer that refused for its own state, with
        // nothing of the request made or kept there: the request goes on to
        // the next register of the taxpayer, as its retry would, and the till
        // gets one answer. A register the body names is never switched to.
        if (deadline.hasExpired() || !chooseAnother(asked, passing, document))
            return answer;
        qWarning().noquote() << "Request" << task.cabinetId() << task.clientId() << task.sessionId() << "refused"
                             << passing.code << "by register" << passing.registerKey
                             << "for its state, nothing made or kept there: routed to register"
                             << makeFrKey(m_loginData.model(), m_loginData.serial());
    }
}

bool BaseRequestProcessor::refusedForItsState(TaskResult code)
{
    switch (code) {
    case 168: // not registered, or its storage module is not the registered one
    case 212: // its storage in a phase that makes no documents (closed)
    case 215: // its storage past its time of use
    case resultcode::NoFsConnection: // its storage not reached (the board away)
        return true;
    default:
        return false;
    }
}

bool BaseRequestProcessor::chooseAnother(const LoginData &asked, const CheckedTaskRun::Passing &passing,
                                         const QVariantMap &document)
{
    // Each register refuses once: a request sent back to one that refused
    // it (the register that began it) ends there.
    if (!m_registerChosen || !refusedForItsState(passing.code) || passing.registerKey.isEmpty()
        || m_refusedBy.contains(passing.registerKey))
        return false;
    m_refusedBy.append(passing.registerKey);
    const LoginData before = m_loginData;
    m_loginData = asked;
    int code = 0;
    QByteArray statusText;
    // Only a register that routing judges able, and one the body does not
    // name another register than.
    if (!prepareLoginData(code, statusText) || !m_registerChosen || m_chosenUnable
        || !registerDisagreement(QString(), m_loginData.model(), m_loginData.serial(), document, true).isEmpty()) {
        m_loginData = before;
        return false;
    }
    return true;
}

QVariantMap BaseRequestProcessor::processTestFiscalCheck(int &code, QByteArray &statusText)
{
    return runTask(14, DocumentWaitMs, QVariantMap(), code, statusText);
}

QVariantMap BaseRequestProcessor::processCycleOpen(int &code, QByteArray &statusText)
{
    return runTask(3, DocumentWaitMs, QVariantMap(), code, statusText);
}

QVariantMap BaseRequestProcessor::processCycleClose(int &code, QByteArray &statusText)
{
    return runTask(4, DocumentWaitMs, QVariantMap(), code, statusText);
}

QVariantMap BaseRequestProcessor::processCloseFs(int &code, QByteArray &statusText)
{
    return runTask(12, DocumentWaitMs, QVariantMap(), code, statusText);
}

QVariantMap BaseRequestProcessor::processXReport(int &code, QByteArray &statusText)
{
    return runTask(6, DocumentWaitMs, QVariantMap(), code, statusText);
}

QVariantMap BaseRequestProcessor::processCalcReport(int &code, QByteArray &statusText)
{
    return runTask(5, DocumentWaitMs, QVariantMap(), code, statusText);
}

// The login checks come first, and the task is built from the completed
// login data: a register named by INN is served, and no stored answer
// reaches a cashier who may not use the register.
QVariantMap BaseRequestProcessor::processFiscalization(const QVariantMap &request, int &code, QByteArray &statusText)
{
    m_routingRegistration = true;
    const QVariantMap document = request.value(QStringLiteral("document")).toMap();
    // The query and the document name one register (the data's name is held
    // against the board by the register: 165).
    const QString twice = registerDisagreement(QStringLiteral("the query"), m_loginData.model(), m_loginData.serial(),
                                               document, false);
    if (!twice.isEmpty())
        return prepareLoginData(code, statusText) ? formatRefusal(document, twice, code, statusText) : QVariantMap();
    takeDocumentIdentity(document);
    // The document's taxpayer and registration number replace the query's,
    // as in a receipt: held against the register named (451 when another).
    const QString inn = documentText(document, "inn");
    if (!inn.isEmpty())
        m_loginData.setInn(inn);
    const QString regNumber = documentText(document, "frregnum");
    if (!regNumber.isEmpty())
        m_loginData.setRegNumber(regNumber);
    if (!prepareLoginData(code, statusText))
        return QVariantMap();
    FiscTask task = prepareTask();
    task.setType(Activate);
    task.setSessionId(documentText(document, "sessionId"));
    task.setData(document.value(QStringLiteral("data")).toMap());
    CheckedTaskRun::Options options;
    options.limitMs = effectiveWaitLimit(FiscalizationWaitMs);
    options.checkBusy = false;
    const QVariantMap answer = runChecked(task, request, options, code, statusText);
    if (!answer.isEmpty())
        qWarning() << "Fiscalisation answer" << answer;
    return answer;
}

QVariantMap BaseRequestProcessor::formatRefusal(const QVariantMap &document, const QString &text, int &code,
                                                QByteArray &statusText)
{
    constexpr TaskResult FormatRefused = 19;
    FiscTaskResult result;
    result.setResult(FormatRefused);
    result.setResultDescription(resultCodeText(FormatRefused) + QLatin1Char(' ') + text);
    QVariantMap data;
    const QString sessionId = documentText(document, "sessionId");
    if (!sessionId.isEmpty())
        data.insert(QStringLiteral("sessionId"), sessionId);
    result.setData(data);
    code = 200;
    statusText = QByteArrayLiteral("OK");
    return result.toMap();
}

QString BaseRequestProcessor::registerDisagreement(const QString &where, const QString &model, const QString &serial,
                                                   const QVariantMap &document, bool withData,
                                                   const QString &documentWhere)
{
    struct Named
    {
        QString where;
        QString model;
        QString serial;
    };
    // A name as the body gives it: a text or a number, without the blanks
    // around it; a structure or a flag names no register.
    QString fault;
    const auto nameIn = [&fault](const QVariantMap &map, const QString &path, const char *key) {
        const QVariant value = map.value(QLatin1String(key));
        const int type = value.userType();
        if (value.isValid() && (type == QMetaType::QVariantMap || type == QMetaType::QVariantList
                                || type == QMetaType::Bool || type == QMetaType::Nullptr))
            fault = QStringLiteral("%1.%2 names no register").arg(path, QLatin1String(key));
        return value.toString().trimmed();
    };
    const QVariantMap data = document.value(QStringLiteral("data")).toMap();
    QList<Named> named{{where, model.trimmed(), serial.trimmed()},
                       {documentWhere, nameIn(document, QStringLiteral("document"), "frmodel"),
                        nameIn(document, QStringLiteral("document"), "frserial")}};
    if (withData)
        named.append({QStringLiteral("document.data"), nameIn(data, QStringLiteral("document.data"), "frmodel"),
                      nameIn(data, QStringLiteral("document.data"), "frserial")});
    if (!fault.isEmpty())
        return fault;
    // Model codes are numbers (5 and 05 are one model); serials are texts.
    const auto sameModel = [](const QString &a, const QString &b) {
        bool first = false, second = false;
        const qulonglong x = a.toULongLong(&first), y = b.toULongLong(&second);
        return a == b || (first && second && x == y);
    };
    const auto describe = [](const Named &n) {
        return QStringLiteral("%1 (frmodel %2, frserial %3)")
                .arg(n.where, n.model.isEmpty() ? QStringLiteral("-") : n.model,
                     n.serial.isEmpty() ? QStringLiteral("-") : n.serial);
    };
    for (int i = 0; i < named.size(); ++i)
        for (int j = i + 1; j < named.size(); ++j) {
            const Named &a = named.at(i), &b = named.at(j);
            const bool models = !a.model.isEmpty() && !b.model.isEmpty() && !sameModel(a.model, b.model);
            const bool serials = !a.serial.isEmpty() && !b.serial.isEmpty() && a.serial != b.serial;
            if (models || serials)
                return QStringLiteral("the register named in %1 is not the one named in %2: a request is made on "
                                      "one register")
                        .arg(describe(b), describe(a));
        }
    return QString();
}

QString BaseRequestProcessor::regNumberDisagreement(const QString &namedWhere) const
{
    pellan::RegData reg;
    const QString number = m_loginData.regNumber().trimmed();
    if (number.isEmpty() || !ProcessingQueue().regData(number, reg))
        return QString();
    return registerDisagreement(QStringLiteral("registration number %1").arg(number), reg.cashboxModel(),
                                reg.cashBoxSerial(),
                                QVariantMap{{QStringLiteral("frmodel"), m_loginData.model()},
                                            {QStringLiteral("frserial"), m_loginData.serial()}},
                                false, namedWhere);
}

QString BaseRequestProcessor::documentText(const QVariantMap &document, const char *key)
{
    return document.value(QLatin1String(key)).toString().trimmed();
}

void BaseRequestProcessor::takeDocumentIdentity(const QVariantMap &document)
{
    const QString cabinetId = documentText(document, "cabinetId");
    const QString clientId = documentText(document, "clientId");
    const QString model = documentText(document, "frmodel");
    const QString serial = documentText(document, "frserial");
    if (!cabinetId.isEmpty())
        m_loginData.setCabinetId(cabinetId);
    if (!clientId.isEmpty())
        m_loginData.setClientId(clientId);
    if (!model.isEmpty())
        m_loginData.setModel(model);
    if (!serial.isEmpty())
        m_loginData.setSerial(serial);
}

QVariantMap BaseRequestProcessor::runChecked(const FiscTask &task, const QVariantMap &request,
                                             const CheckedTaskRun::Options &options, int &code,
                                             QByteArray &statusText, CheckedTaskRun::Passing *passing)
{
    CheckedTaskRun::Options checked = options;
    checked.registerNamed = !m_registerChosen;
    return CheckedTaskRun::run(
        task, request, checked,
        [this](const FiscTask &posted, int &postCode, QByteArray &postText) {
            return postTask(posted, postCode, postText);
        },
        [this](const QString &taskId, int limitMs, FiscTaskResult &result) {
            return takeResultWithin(taskId, limitMs, result);
        },
        code, statusText, passing);
}

QString BaseRequestProcessor::errorDetail() const
{
    return m_errorDetail;
}

void BaseRequestProcessor::setBodyHeaders(const QByteArray &contentType, const QByteArray &contentEncoding)
{
    m_contentType = contentType;
    m_contentEncoding = contentEncoding;
}

QByteArray BaseRequestProcessor::bodyCharset() const
{
    // type/subtype *( ";" name "=" value ), the value a token or a quoted text.
    const QList<QByteArray> parts = m_contentType.split(';');
    for (int i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts.at(i).trimmed();
        const int equals = parameter.indexOf('=');
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset")
            continue;
        QByteArray value = parameter.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value.toLower();
    }
    return QByteArray();
}

bool BaseRequestProcessor::bodyCodingReadable(int &code, QByteArray &statusText)
{
    for (const QByteArray &coding : m_contentEncoding.split(',')) {
        const QByteArray name = coding.trimmed().toLower();
        if (!name.isEmpty() && name != "identity")
            return refuseMediaType(QStringLiteral("content coding \"%1\" is not read; send the body uncoded")
                                           .arg(QString::fromLatin1(coding.trimmed().left(40))),
                                   code, statusText);
    }
    return true;
}

bool BaseRequestProcessor::refuseMediaType(const QString &what, int &code, QByteArray &statusText)
{
    // The status line carries printable ASCII only (the names come from
    // the client's headers).
    QByteArray text = what.left(120).toLatin1();
    for (char &c : text)
        if (c < 0x20 || c > 0x7E)
            c = '?';
    RefusalLog::Line(QStringLiteral("body refused")).noquote() << "Request body refused:" << what;
    setErrorDetail(what);
    code = 415;
    statusText = "Unsupported Media Type: " + text;
    return false;
}

void BaseRequestProcessor::setErrorDetail(const QString &detail)
{
    m_errorDetail = detail;
}

int BaseRequestProcessor::formatAnswer(int code, const QVariantMap &answer, const QString &key, AnswerWriter write,
                                       QByteArray &body)
{
    body = answer.isEmpty() ? QByteArray() : write(key, answer);
    return code;
}

int BaseRequestProcessor::formatWork(WorkOperation work, const QString &key, AnswerWriter write, QByteArray &body,
                                     QByteArray &statusText)
{
    int code = 0;
    const QVariantMap answer = (this->*work)(code, statusText);
    return formatAnswer(code, answer, key, write, body);
}

QVariantMap BaseRequestProcessor::versionMap(const QVariantMap &status)
{
    QVariantMap version;
    for (const char *key : {"model", "ver", "subver", "modelstr"})
        version.insert(QLatin1String(key), status.value(QLatin1String(key)));
    return version;
}

QByteArray BaseRequestProcessor::errorPage(const QString &text)
{
    return QStringList{QStringLiteral("<!DOCTYPE HTML><html><head>"),
                       QStringLiteral("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"),
                       QStringLiteral("</head><body><H1 align=center>ERROR</H1><p>"), text.toHtmlEscaped(),
                       QStringLiteral("</p></body></html>")}
        .join(QLatin1Char('\n'))
        .toUtf8();
}
