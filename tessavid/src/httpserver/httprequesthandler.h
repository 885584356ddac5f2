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

    // Whether a request with this method and path (without its query) comes
    // first: the listener keeps handlers free for such requests, which wait
    // briefly for a handler rather than being refused at once. Called in the
    // listener's thread as soon as the request line has arrived. None by
    // default.
    virtual bool isPriorityRequest(const QByteArray &method, const QByteArray &path) const;

    // Whether a request with this method and path takes a multipart/form-data
    // body (uploaded files): one that does not is refused (415) before its
    // body is read. All do by default.
    virtual bool takesUploads(const QByteArray &method, const QByteArray &path) const;
};
