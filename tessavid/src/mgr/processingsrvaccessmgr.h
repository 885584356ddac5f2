#pragma once

#include "network/appsession.h"
#include "network/httpsaccessmanager.h"
#include "network/httpsreplyhandler.h"

#include <QList>
#include <QLoggingCategory>
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QVariant>

// The category of the management cloud exchange ("orlith").
Q_DECLARE_LOGGING_CATEGORY(lcOrlith)

// The fiscal server's client of the processing server's data-pack interface:
// each call is one HTTPS POST of a JSON data pack (change id, the module
// object with the device header and the method's payload, the session
// header) to DATA_PACK_PATH; each kind of reply comes out of its own signal,
// failures out of the base's error(). Used only by the thread that made it.
class ProcessingSrvAccessMgr : public mgrapi::HttpsAccessManager
{
    Q_OBJECT
public:
    explicit ProcessingSrvAccessMgr(QObject *parent);
    ProcessingSrvAccessMgr(const QSslConfiguration &configuration, QObject *parent);
    ProcessingSrvAccessMgr(const QString &host, quint16 port, QObject *parent);
    ProcessingSrvAccessMgr(const QString &host, quint16 port, const QSslConfiguration &configuration, QObject *parent);
    ~ProcessingSrvAccessMgr() override;

    mgrapi::HttpsReplyHandler *downloadSettingsData(qint64 afterChId, const QVariantMap &extra);
    mgrapi::HttpsReplyHandler *registrateServer(const mgrapi::AppSession &session);
    mgrapi::HttpsReplyHandler *downloadCommandsStates(const QVariantList &ids);
    mgrapi::HttpsReplyHandler *uploadCommandResults(const QVariantList &rows);
    mgrapi::HttpsReplyHandler *uploadStatus(const QVariantMap &status, const QVariantList &kkms, qint64 afterChId);
    // Documents by type; the types of one key go into one array in
    // ascending order of type; a type without a key is left out (its rows
    // stay unsent: the caller lists in "docIds" only the ids of types that
    // hasDocumentKey accepts).
    mgrapi::HttpsReplyHandler *uploadDocuments(const QMap<int, QList<QVariant>> &documents);

    // The key under which documents of this type travel; empty when none.
    static QString documentKey(int type);
    static bool hasDocumentKey(int type) { return !documentKey(type).isEmpty(); }

    // While one of the signals above is being emitted: the reply handler of
    // the request it answers (null otherwise), so a caller can tell which of
    // its requests came back.
    QObject *replyHandler() const { return m_replying; }
    // Aborts every request in flight; each reports the cancellation through
    // its handler's error().
    void abortRequests();

    static const QString DATA_PACK_PATH;
    // The change id that asks for no profile changes.
    static const qint64 NO_CHANGES = 9223372036854775807LL;

signals:
    void settingsDataLoaded(QVariantMap data);
    void serverRegistrated(QVariantMap data);
    void commandsStatusesLoaded(QVariantMap data);
    void commandsResultsSended(QVariantMap data);
    void statusUploaded(QVariantMap data);
    void documentsUploaded(QVariantMap data, QStringList ids);

private slots:
    void onSettingsDataLoaded(QVariant data);
    void onRegistrationSuccess(QVariant data);
    void onCmdStatueseLoaded(QVariant data);
    void onCmdResultsSended(QVariant data);
    void onStatusUploaded(QVariant data);
    void onDocumentsUploaded(QVariant data);

private:
    mgrapi::HttpsReplyHandler *post(const mgrapi::AppSession &session, qint64 afterChId, const QVariantMap &methodKeys,
                                    const char *slot);
    // False (after handing the map to prepareError) for a cloud error.
    bool accepted(const QVariantMap &map);
    // Emits the call's signal with the reply map unless it is a cloud error.
    template<typename Signal>
    void relay(const QVariant &data, Signal signal)
    {
        const QVariantMap map = data.toMap();
        if (!accepted(map))
            return;
        m_replying = sender();
        emit(this->*signal)(map);
        m_replying.clear();
    }

    QPointer<QObject> m_replying;
};
