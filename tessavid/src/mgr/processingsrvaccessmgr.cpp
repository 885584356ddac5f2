/*
 * Turns the server's cloud exchanges into JSON packs posted to one path, and the replies back into
 * signals. The public calls choose the session, the change id, the payload keys and the slot for
 * the answer; post() builds the body and connects that slot to the reply handler. When data
 * arrives, the slot passes it through accepted(): a cloud error goes to prepareError() and stops
 * there, anything else is emitted as the call's own signal. During that emission m_replying holds
 * the handler that answered, so listeners have to ask for it inside their slot.
 */
#include "mgr/processingsrvaccessmgr.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcOrlith, "orlith")

const QString ProcessingSrvAccessMgr::DATA_PACK_PATH = QStringLiteral("/kestrune/api/WebDataPackPost");

ProcessingSrvAccessMgr::ProcessingSrvAccessMgr(QObject *parent)
    : mgrapi::HttpsAccessManager(parent)
{
}

ProcessingSrvAccessMgr::ProcessingSrvAccessMgr(const QSslConfiguration &configuration, QObject *parent)
    : mgrapi::HttpsAccessManager(configuration, parent)
{
}

ProcessingSrvAccessMgr::ProcessingSrvAccessMgr(const QString &host, quint16 port, QObject *parent)
    : mgrapi::HttpsAccessManager(host, port, parent)
{
}

ProcessingSrvAccessMgr::ProcessingSrvAccessMgr(const QString &host, quint16 port,
                                               const QSslConfiguration &configuration, QObject *parent)
    : mgrapi::HttpsAccessManager(host, port, configuration, parent)
{
}

ProcessingSrvAccessMgr::~ProcessingSrvAccessMgr() = default;

// Several types share a key: 3 and 4 both give docsCheck, 1 and 11 both give docsReg. An unlisted
// type such as 7 gives a null string, which hasDocumentKey() and uploadDocuments() read as no key.
QString ProcessingSrvAccessMgr::documentKey(int type)
{
    static const QMap<int, QString> keys{
        {1, QStringLiteral("docsReg")},        {11, QStringLiteral("docsReg")},
        {2, QStringLiteral("docsCicleOpen")},  {21, QStringLiteral("docsCurrentState")},
        {3, QStringLiteral("docsCheck")},      {4, QStringLiteral("docsCheck")},
        {31, QStringLiteral("docsCheckCor")},  {41, QStringLiteral("docsCheckCor")},
        {5, QStringLiteral("docsCicleClose")}, {6, QStringLiteral("docsFnClose")},
    };
    return keys.value(type);
}

mgrapi::HttpsReplyHandler *ProcessingSrvAccessMgr::post(const mgrapi::AppSession &session, qint64 afterChId,
                                                        const QVariantMap &methodKeys, const char *slot)
{
    QVariantMap params;
    // Sent as text: NO_CHANGES is 9223372036854775807, which a JSON number held as a double would
    // round to 9223372036854775808.
    params.insert(QStringLiteral("afterChId"), QString::number(afterChId));
    // The payload keys go into the same object as the device header, so a payload key named like a
    // header key replaces it.
    QVariantMap module = session.deviceHeader();
    for (auto it = methodKeys.cbegin(); it != methodKeys.cend(); ++it)
        module.insert(it.key(), it.value());
    params.insert(mgrapi::AppSession::moduleName(), module);
    QVariantMap body;
    body.insert(QStringLiteral("params"), params);
    body.insert(QStringLiteral("session"), session.sessionHeader());
    mgrapi::HttpsReplyHandler *handler = postData(DATA_PACK_PATH, body, QUrlQuery());
    // The slot is matched by its text at run time, so it has to come from SLOT() and name a slot
    // of this class that takes a QVariant; a misspelt one still compiles, but the answer is not
    // delivered.
    if (handler)
        connect(handler, SIGNAL(dataLoaded(QVariant)), this, slot);
    return handler;
}

mgrapi::HttpsReplyHandler *ProcessingSrvAccessMgr::downloadSettingsData(qint64 afterChId, const QVariantMap &extra)
{
    return post(sessionInfo(), afterChId, extra, SLOT(onSettingsDataLoaded(QVariant)));
}

mgrapi::HttpsReplyHandler *ProcessingSrvAccessMgr::registrateServer(const mgrapi::AppSession &session)
{
    return post(session, NO_CHANGES, {{QStringLiteral("genSertificate"), QVariantMap()}},
                SLOT(onRegistrationSuccess(QVariant)));
}

mgrapi::HttpsReplyHandler *ProcessingSrvAccessMgr::downloadCommandsStates(const QVariantList &ids)
{
    return post(sessionInfo(), NO_CHANGES, {{QStringLiteral("commandResync"), ids}},
                SLOT(onCmdStatueseLoaded(QVariant)));
}

mgrapi::HttpsReplyHandler *ProcessingSrvAccessMgr::uploadCommandResults(const QVariantList &rows)
{
    return post(sessionInfo(), NO_CHANGES, {{QStringLiteral("commandResults"), rows}},
                SLOT(onCmdResultsSended(QVariant)));
}

mgrapi::HttpsReplyHandler *ProcessingSrvAccessMgr::uploadStatus(const QVariantMap &status, const QVariantList &kkms,
                                                                qint64 afterChId)
{
    return post(sessionInfo(), afterChId, {{QStringLiteral("kkms"), kkms}, {QStringLiteral("status"), status}},
                SLOT(onStatusUploaded(QVariant)));
}

mgrapi::HttpsReplyHandler *ProcessingSrvAccessMgr::uploadDocuments(const QMap<int, QList<QVariant>> &documents)
{
    if (documents.isEmpty()) {
        qCWarning(lcOrlith) << "true";
        return nullptr;
    }
    // Types sharing a key travel in one array, in ascending order of type
    // (the map iterates that way).
    QVariantMap keys;
    for (auto it = documents.cbegin(); it != documents.cend(); ++it) {
        const QString key = documentKey(it.key());
        if (key.isEmpty()) {
            qCCritical(lcOrlith).noquote() << QStringLiteral("INVALID DOC TYPE %1 (%2 document(s) left unsent)")
                                                  .arg(it.key())
                                                  .arg(it.value().size());
            continue;
        }
        // Reads back what an earlier type put under this key and appends to it. With {3: [a], 4:
        // [b], 31: [c]} the pack holds docsCheck = [a, b] and docsCheckCor = [c].
        QVariantList list = keys.value(key).toList();
        list += it.value();
        keys.insert(key, list);
    }
    // The pack is logged by its counts only: bodies and session header stay
    // out of the log.
    QStringList counts;
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        counts << QStringLiteral("%1=%2").arg(it.key()).arg(it.value().toList().size());
    qCWarning(lcOrlith).noquote() << "DOCUMENTS" << counts.join(QLatin1Char(' '));
    return post(sessionInfo(), NO_CHANGES, keys, SLOT(onDocumentsUploaded(QVariant)));
}

bool ProcessingSrvAccessMgr::accepted(const QVariantMap &map)
{
    // A positive result is an error. A missing result, 0 or text that is no number passes, and so
    // does a reply that is no map, which reaches the signal as an empty map.
    if (map.contains(QStringLiteral("result")) && map.value(QStringLiteral("result")).toInt() > 0) {
        prepareError(map);
        return false;
    }
    return true;
}

void ProcessingSrvAccessMgr::onSettingsDataLoaded(QVariant data)
{
    relay(data, &ProcessingSrvAccessMgr::settingsDataLoaded);
}

void ProcessingSrvAccessMgr::onRegistrationSuccess(QVariant data)
{
    relay(data, &ProcessingSrvAccessMgr::serverRegistrated);
}

void ProcessingSrvAccessMgr::onCmdStatueseLoaded(QVariant data)
{
    relay(data, &ProcessingSrvAccessMgr::commandsStatusesLoaded);
}

void ProcessingSrvAccessMgr::onCmdResultsSended(QVariant data)
{
    relay(data, &ProcessingSrvAccessMgr::commandsResultsSended);
}

void ProcessingSrvAccessMgr::onStatusUploaded(QVariant data)
{
    relay(data, &ProcessingSrvAccessMgr::statusUploaded);
}

void ProcessingSrvAccessMgr::onDocumentsUploaded(QVariant data)
{
    // The ids come as comma-separated text from the docIds property of the handler that emitted,
    // so the property has to be set on the handler uploadDocuments() returned before the reply
    // arrives.
    QStringList ids;
    if (QObject *handler = sender())
        ids = handler->property("docIds").toString().split(QLatin1Char(','));
    const QVariantMap map = data.toMap();
    if (!accepted(map))
        return;
    // Set around the emission alone; being a QPointer, it turns null by itself if a listener
    // deletes the handler.
    m_replying = sender();
    emit documentsUploaded(map, ids);
    m_replying.clear();
}

void ProcessingSrvAccessMgr::abortRequests()
{
    // Replies are children of the network access manager that made them.
    const auto replies = newAccessMgr()->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies) {
        if (reply->isRunning())
            reply->abort();
    }
}
