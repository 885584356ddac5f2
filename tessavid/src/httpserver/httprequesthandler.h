#pragma once

#include <QObject>

class HttpRequest;
class HttpResponse;

// Base of every request handler. The connection handlers call service() for
// each complete request, from many threads at the same time, each with its
// own request and response.
class HttpRequestHandler : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpRequestHandler)
public:
    explicit HttpRequestHandler(QObject *parent = nullptr);
    ~HttpRequestHandler() override;

    virtual void service(HttpRequest &request, HttpResponse &response);
};
