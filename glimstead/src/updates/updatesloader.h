#pragma once

#include "updates/updateinfo.h"
#include "workers/abstractworker.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QNetworkProxy>
#include <QPointer>
#include <QSharedPointer>
#include <QTimer>
#include <QUrl>

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkReply;

// Every network step of the update feature, on a worker thread of its own:
// the update-information document, changelogs and packages, all over
// verified HTTPS. Packages are written to "<name>.part" and hashed as they
// arrive, and moved over the target only when complete and verified.
class UpdatesLoader : public brass::AbstractWorker
{
    Q_OBJECT
public:
    explicit UpdatesLoader(bool hourly);
    ~UpdatesLoader() override;

    // The package file for an address: the last segment of its decoded path
    // inside the download folder; empty when that segment is not a plain
    // file name.
    static QString packagePath(const QUrl &url);

    // A request that receives nothing for this long fails (a host that
    // accepts and then stays silent). Tests shorten it.
    static int transferTimeoutMs;

signals:
    void updatesLoaded();
    void changelogLoaded(QUrl url, QString content);
    void error(QString msg);
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void fileLoaded(QString fileName, UpdateInfo info);

public slots:
    void checkUpdate();
    void downloadChangeLog(QUrl url);
    void downloadUpdate(UpdateInfo info);

protected:
    bool doStart() override;
    bool doStop() override;

private slots:
    void authenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator);
    void finished(QNetworkReply *reply);
    void proxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);

private:
    enum class Kind { Info, Changelog, Package };
    struct Pending
    {
        Kind kind = Kind::Info;
        QUrl url;
        UpdateInfo info;
        QByteArray body;
        QSharedPointer<QFile> file;
        QString target;
        QSharedPointer<QCryptographicHash> digest;
        qint64 received = 0;
        // Why the request failed: the network's text, or the loader's own
        // reason when message holds the whole text to report.
        QString failure;
        QString message;
    };

    QNetworkReply *request(const QUrl &url, bool gzip, Pending pending);
    void readAvailable(QNetworkReply *reply);
    void prepareUpdateInfo(QNetworkReply *reply, Pending &pending);
    void prepareChangelog(QNetworkReply *reply, Pending &pending);
    void prepareFile(QNetworkReply *reply, Pending &pending);
    bool prepareFullZip(const UpdateInfo &info, QString &fileName);
    QByteArray inflated(QNetworkReply *reply, const QByteArray &body, QString &failure) const;
    void fail(const QString &message);

    QPointer<QTimer> hourlyTimer;
    QHash<QNetworkReply *, Pending> pending_;
};
