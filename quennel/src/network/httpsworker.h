#pragma once

#include "quennel_global.h"

#include "workers/abstractworker.h"

#include <QVariantMap>

namespace mgrapi {

class HttpsAccessManager;

// Base of background workers that talk to the management cloud: holds the
// server's host, port and scheme, hands them to every access manager it
// prepares and logs the managers' errors.
class QUENNEL_EXPORT HttpsWorker : public brass::AbstractWorker
{
    Q_OBJECT
public:
    HttpsWorker();
    ~HttpsWorker() override;

    QString host() const { return host_; }
    void setHost(const QString &host) { host_ = host; }
    QString scheme() const { return scheme_; }
    void setScheme(const QString &scheme) { scheme_ = scheme; }
    quint16 port() const { return port_; }
    void setPort(const quint16 &port) { port_ = port; }

protected:
    // Logs "Server error: " and the map's "errorMessage" at critical level.
    virtual void prepareHttpsError(const QVariantMap &error);
    // Connects the manager's error() to httpsError() and gives it this
    // worker's host, port and scheme; nothing for a null manager.
    virtual void prepareAccessManager(mgrapi::HttpsAccessManager *manager);
    virtual void reloadSettings() = 0;

public slots:
    void onSettingsChanged();

protected slots:
    void httpsError(QVariantMap error);

private:
    QString host_;
    QString scheme_;
    quint16 port_ = 0;
};

} // namespace mgrapi
