#pragma once

#include "network/appsession.h"
#include "network/httpsaccessmanager.h"
#include "processing/fisctask.h"

#include <QByteArray>
#include <QObject>
#include <QVariantMap>

class HttpRequest;
class HttpResponse;

// The local manager endpoint on the server's own listener, one object per
// request: "/manager/morlentstatus" (GET) answers the manager status
// document; "/manager/registrate" (POST) enrols this server in the cloud
// account with the session the configurator sends.
//
// The enrolment exchange runs on a short-lived thread with its own event
// loop; the request thread waits for its answer on a semaphore (20 s at
// most), never processing events itself. Only after a valid answer does the
// request thread store the session, make it current and prepare the
// databases, under one process-wide lock; a timeout applies nothing.
class MgrRequestProcessor : public QObject
{
    Q_OBJECT
public:
    explicit MgrRequestProcessor(QObject *parent = nullptr);
    ~MgrRequestProcessor() override;

    virtual FiscTask createTask(const QString &frKey);

    // Dispatches and answers; true when the status is 200.
    bool service(HttpRequest &request, HttpResponse &response);
    // Request body in, answer body out; the HTTP status.
    qint32 registrateServer(QByteArray &body, QByteArray &statusText);
    // Always 200.
    qint32 statusAnswer(QByteArray &body, QByteArray &statusText);

    // How long the enrolment waits for the processing server.
    static const int RegistrationTimeoutMs = 20000;

protected:
    // True when the answer carries the module part with "serialNo" and
    // "guidHardware" equal to what was sent; otherwise the error answer is
    // set and false.
    bool prepareRegistrationAnswer(const QVariantMap &answer);
    void procServerError(const QVariantMap &error);
    void procServerError(mgrapi::HttpErrorCode code, const QString &text);
    // Validates the answer and applies the enrolment; false when nothing
    // was applied.
    bool procServerSuccessRegistration(const QVariantMap &answer);
    bool isRegistered();

private:
    bool m_finished = false;
    QVariantMap m_result;
    mgrapi::AppSession m_session;
};
