/*
 * Passes connection settings to access managers and brings their errors back through a slot into
 * an overridable logging method.
 */
#include "network/httpsworker.h"

#include "network/httpsaccessmanager.h"

#include <QDebug>

namespace mgrapi {

HttpsWorker::HttpsWorker() = default;
HttpsWorker::~HttpsWorker() = default;

void HttpsWorker::prepareHttpsError(const QVariantMap &error)
{
    qCritical().noquote() << tr("Server error: ") + error.value(QStringLiteral("errorMessage")).toString();
}

void HttpsWorker::prepareAccessManager(HttpsAccessManager *manager)
{
    if (!manager)
        return;
    // Prepare a manager once: a second connect would log each of its errors twice. Later changes
    // to this worker's settings do not reach it.
    connect(manager, &HttpsAccessManager::error, this, &HttpsWorker::httpsError);
    manager->setHost(host_);
    manager->setPort(port_);
    manager->setScheme(scheme_);
}

void HttpsWorker::onSettingsChanged()
{
    reloadSettings();
}

void HttpsWorker::httpsError(QVariantMap error)
{
    prepareHttpsError(error);
}

} // namespace mgrapi
