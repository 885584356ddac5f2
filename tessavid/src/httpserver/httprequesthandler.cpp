/*
 * Supplies the behaviour a request handler has where a subclass overrides nothing: no address is
 * proven, no request has priority, multipart bodies are taken, and nothing is refused or checked
 * before the body. An empty QByteArray from the two before-body hooks lets the request go on to
 * service(), which here answers 501.
 */
#include "httprequesthandler.h"

#include "httprequest.h"
#include "httpresponse.h"
#include "httpserverlog.h"

#include <QDebug>

HttpRequestHandler::HttpRequestHandler(QObject *parent)
    : QObject(parent)
{
}

HttpRequestHandler::~HttpRequestHandler() = default;

void HttpRequestHandler::setGiveBackMemory(std::function<void()> ask)
{
    // No lock guards this member, although askToGiveBackMemory() may read it from other threads,
    // so it has to be set before requests run.
    giveBackMemory = std::move(ask);
}

void HttpRequestHandler::askToGiveBackMemory() const
{
    // Calling an empty std::function throws std::bad_function_call, hence the test.
    if (giveBackMemory)
        giveBackMemory();
}

void HttpRequestHandler::service(HttpRequest &request, HttpResponse &response)
{
    qCritical("HttpRequestHandler: you need to override the dispatch() function");
    qCDebug(lcHttpServer, "HttpRequestHandler: request=%s %s %s", request.getMethod().constData(),
           request.getPath().constData(), request.getVersion().constData());
    // The status has to come first, because the write below sends the head.
    response.setStatus(501, "not implemented");
    response.write("501 not implemented", true);
}

bool HttpRequestHandler::provenAddress(const QHostAddress &) const
{
    return false;
}

bool HttpRequestHandler::isPriorityRequest(const QByteArray &, const QByteArray &) const
{
    return false;
}

bool HttpRequestHandler::takesUploads(const QByteArray &, const QByteArray &) const
{
    return true;
}

QByteArray HttpRequestHandler::refuseBeforeBody(HttpRequest &) const
{
    return QByteArray();
}

bool HttpRequestHandler::refusesOnceChecked(HttpRequest &) const
{
    return false;
}

QByteArray HttpRequestHandler::checkBeforeBody(HttpRequest &) const
{
    return QByteArray();
}

void HttpRequestHandler::refusedUnserved(const QHostAddress &, const QByteArray &method, const QByteArray &path,
                                         int status, const char *reason) const
{
    qCDebug(lcHttpServer, "HttpListener: %d %s %s: %s", status, method.left(32).constData(),
            path.left(256).constData(), reason);
}
